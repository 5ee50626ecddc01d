// Which attributes C_SetAttributeValue may change, by object class, as the
// Cryptoki attribute tables mark them: one rule, the same whoever asks.
#pragma once

#include "platform/cryptoki.h"

namespace qx {

enum class AttributeChange {
    Fixed,        // set when the object was made: CKR_ATTRIBUTE_READ_ONLY
    Open,         // any well-formed value
    OnlyToTrue,   // a flag that cannot go back once true
    OnlyToFalse,  // a flag that cannot go back once false
};

// What an application may do with the attribute of an object of that class
// (certType: its CKA_CERTIFICATE_TYPE, for certificates). Everything the
// tables do not open is fixed: the class and types (they decide which class
// the store reloads), the key material of every key type, the key's history
// (CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE,
// CKA_NEVER_EXTRACTABLE), its wrap, unwrap and derive templates, CKA_TOKEN,
// CKA_PRIVATE, CKA_MODIFIABLE, CKA_TRUSTED (the security officer's to give),
// and what this module keeps for itself (CKA_VENDOR_KEY_FID names the card
// key file the card operations use).
AttributeChange AttributeChangeRule(CK_OBJECT_CLASS objectClass, CK_CERTIFICATE_TYPE certType, CK_ATTRIBUTE_TYPE type);

}  // namespace qx
