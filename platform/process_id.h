// This process's id without a system call per question: read once at load and
// refreshed in the child of every fork by a fork handler.
#pragma once

#include <sys/types.h>

namespace qx {

// The calling process's id. A child made by a raw clone system call (which
// runs no fork handlers) still answers its parent's id until it execs.
pid_t CurrentProcessId();

}  // namespace qx
