// Module calls the window tests make beside the window: the slot holding the
// emulated token, and PIN steps on sessions of their own.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

namespace guitest {

// The first slot with a token (a test failure when there is none).
unsigned long TokenSlot();

// Logs `user` in on a session of its own with `pin`; the status, the session
// logged out and closed again.
CK_RV TryLogin(unsigned long slot, CK_USER_TYPE user, const std::string& pin);

// Changes a PIN with the module itself, failing the test when it cannot.
void SetPin(unsigned long slot, CK_USER_TYPE user, const std::string& from, const std::string& to);

}  // namespace guitest
