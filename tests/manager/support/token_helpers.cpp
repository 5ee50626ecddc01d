/*
 * Test-side module calls made straight through p11Func, beside the window: finding the token's
 * slot, and logging in or changing a PIN on sessions of the test's own. Each session is opened
 * read-write, logged out first so an earlier login does not decide the status, used, then logged
 * out and closed again.
 */
#include "tests/manager/support/token_helpers.h"

#include <gtest/gtest.h>

#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"

namespace guitest {

namespace {
// The PIN strings are copied by callers because the module's prototypes take non-const byte
// pointers.
CK_UTF8CHAR* Bytes(std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(s.data()); }
}  // namespace

// After reporting the failure, 0 is returned, so the test keeps running on slot 0.
unsigned long TokenSlot()
{
    for (CK_SLOT_ID id : GetMgr_SlotMgr().SlotIds())
        if (GetMgr_SlotMgr().GetSlot(id)->TokenPresent()) return id;
    ADD_FAILURE() << "no token";
    return 0;
}

CK_RV TryLogin(unsigned long slot, CK_USER_TYPE user, const std::string& pin)
{
    CK_SESSION_HANDLE h = 0;
    CK_RV rv = p11Func->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    if (rv != CKR_OK) return rv;
    p11Func->C_Logout(h);
    std::string bytes = pin;
    rv = p11Func->C_Login(h, user, Bytes(bytes), bytes.size());
    p11Func->C_Logout(h);
    p11Func->C_CloseSession(h);
    return rv;
}

void SetPin(unsigned long slot, CK_USER_TYPE user, const std::string& from, const std::string& to)
{
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(p11Func->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    p11Func->C_Logout(h);
    std::string a = from, b = to;
    ASSERT_EQ(p11Func->C_Login(h, user, Bytes(a), a.size()), CKR_OK);
    EXPECT_EQ(p11Func->C_SetPIN(h, Bytes(a), a.size(), Bytes(b), b.size()), CKR_OK);
    p11Func->C_Logout(h);
    p11Func->C_CloseSession(h);
}

}  // namespace guitest
