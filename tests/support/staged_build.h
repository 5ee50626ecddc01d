// Build files for programs a test starts as another user or under a /tmp of
// its own: the build tree may lie where those cannot reach (a home only its
// owner may enter, a /tmp a private mount covers), so they run from copies in
// one folder of the test process's own under /var/tmp, which every user may
// read and no private /tmp hides. Every such program is started through it.
//
//   argv = {harness::Staged("tests/common/p11/p11_emu_client"), harness::Staged("quarnix.so")};
//   env = emu.StagedClientEnv();  // the stand-in libusb staged too
#pragma once

#include <string>

namespace harness {

// The copy of the build tree's file `relative` (of what it leads to, for a
// link), made on the first call with the folders on its way: a program any
// user may run, another file any user may read. The build tree is held open
// from the first call on, so a copy first asked for after a private /tmp was
// mounted over it is still made. The folder goes when the process that made
// it ends, however it is stopped (stage_folder.h). Throws std::runtime_error
// when the copy cannot be made.
std::string Staged(const std::string& relative);

}  // namespace harness
