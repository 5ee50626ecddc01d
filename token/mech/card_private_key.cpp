// The opening check of the card private-key classes.
#include "token/mech/card_private_key.h"

namespace qx {

CK_RV CheckCardPrivateKey(const IObjPtr& key, unsigned int keyType)
{
    unsigned int value = 0;
    // The class, key type and token flag are checked in that order; the first attribute read that
    // fails returns its own code.
    CK_RV rv = key->GetAttr<CKA_CLASS>(value);
    if (rv != CKR_OK) return rv;
    if (value != CKO_PRIVATE_KEY) return CKR_GENERAL_ERROR;
    rv = key->GetAttr<CKA_KEY_TYPE>(value);
    if (rv != CKR_OK) return rv;
    if (value != keyType) return CKR_GENERAL_ERROR;
    unsigned char onToken = 0;
    rv = key->GetAttr<CKA_TOKEN>(onToken);
    if (rv != CKR_OK) return rv;
    // A key that is not on the token is refused, since the card can only act on its own keys.
    return onToken == 0 ? CKR_GENERAL_ERROR : CKR_OK;
}

}  // namespace qx
