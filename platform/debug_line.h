// The module's only diagnostics: one debug line on a failure path that a user
// must be able to see (an IPC object of another user, a refused segment).
// Never used for secrets or configuration values.
#pragma once

namespace qx {

// printf-style; writes "quarnix: <text>\n" to standard error.
void DebugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qx
