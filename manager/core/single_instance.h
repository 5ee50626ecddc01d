// One manager per machine: a write lock on a file in /tmp held for the life
// of the process. Both editions and every running manager use the same path.
#pragma once

namespace mgr {

constexpr const char kSingleInstanceLockPath[] = "/tmp/quarnix.so";

}  // namespace mgr

// 0 when this process now holds the lock (its pid is in the file), 1 when
// another process holds it. Any other outcome reports the failing step on
// stderr and ends the process with status 1.
int check_single_on(const char* path = mgr::kSingleInstanceLockPath);
