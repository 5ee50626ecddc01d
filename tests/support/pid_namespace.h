// Starting a program in a pid namespace of its own that shares the caller's
// IPC namespace and user, as a sandbox does (unshare --pid, bubblewrap's
// --unshare-pid, systemd's PrivatePIDs=).
#pragma once

#include <string>
#include <vector>

namespace harness {

// The command to put before a program's path and arguments: unshare, directly
// where the caller may make the namespace, else inside a user namespace that
// maps the caller's user to itself. The program is pid 1 there and ends with
// the launcher. Empty, with the reason in *why, where neither can be made.
std::vector<std::string> PidNamespaceLauncher(std::string* why);

}  // namespace harness
