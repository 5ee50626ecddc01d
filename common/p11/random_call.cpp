// C_GenerateRandom: random bytes from the card of the session's token; no
// log-in is needed.
#include "common/p11/object_frame.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"

namespace qx {

CK_RV _C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    // A length beyond 32 bits is no real request: the card would take hours
    // and the bytes would land far past any buffer a caller really has.
    if ((pRandomData == nullptr && ulRandomLen != 0) || ulRandomLen > 0xFFFFFFFFul) return CKR_ARGUMENTS_BAD;
    P11Frame f;
    CK_RV rv = OpenSession(f, hSession);
    if (rv != CKR_OK) return rv;
    // Nothing asked, nothing sent to the card.
    if (ulRandomLen == 0) return CKR_OK;
    if ((rv = f.SlotFrame(0)) != CKR_OK) return rv;
    if ((rv = f.SessionTokenPresent()) != CKR_OK) return rv;
    if ((rv = f.DataCurrent()) != CKR_OK) return rv;
    return ToCkr(f.slot->GenerateRandom(pRandomData, ulRandomLen));
}

}  // namespace qx
