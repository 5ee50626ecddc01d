// Whether a slot still holds its token, asked of the module at the moment.
// The slot model learns of a removal from the watcher's event, which a window
// busy on the card takes in only after its work; a card pulled amid that work
// fails the command first.
#pragma once

#include <p11-kit/pkcs11.h>

namespace mgr {

// False when the module no longer knows the slot, says it holds no token, or
// answers for the token that it is not present or was removed. A token that
// does not answer at all is given the time the module's monitor takes to look
// at the bus (a few seconds at most), so a pulled one is told as gone.
bool ModuleSeesToken(CK_FUNCTION_LIST* f, CK_SLOT_ID slot);

}  // namespace mgr
