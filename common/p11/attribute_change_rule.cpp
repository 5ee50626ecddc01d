// The attributes each class opens to C_SetAttributeValue. A key's material
// stays as it was made: a changed modulus, curve or value would no longer be
// the key the card holds, and a public key changed by anyone who can open a
// session would make its pair another's. So do its wrap, unwrap and derive
// templates: they are the policy its owner made it with, and a public key's
// is open to every session.
#include "common/p11/attribute_change_rule.h"

namespace qx {
namespace {

AttributeChange OpenIf(bool open) { return open ? AttributeChange::Open : AttributeChange::Fixed; }

// What names and dates every key, and whether keys may be derived from it.
bool KeyAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
        case CKA_LABEL:
        case CKA_ID:
        case CKA_START_DATE:
        case CKA_END_DATE:
        case CKA_DERIVE:
            return true;
        default:
            return false;
    }
}

// The protection flags of private and secret keys only ever tighten.
bool ProtectionFlag(CK_ATTRIBUTE_TYPE type, AttributeChange* change)
{
    switch (type) {
        case CKA_SENSITIVE:
        case CKA_WRAP_WITH_TRUSTED:
            *change = AttributeChange::OnlyToTrue;
            return true;
        case CKA_EXTRACTABLE:
            *change = AttributeChange::OnlyToFalse;
            return true;
        default:
            return false;
    }
}

AttributeChange PublicKeyRule(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
        case CKA_SUBJECT:
        case CKA_ENCRYPT:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_WRAP:
            return AttributeChange::Open;
        default:
            return OpenIf(KeyAttribute(type));
    }
}

AttributeChange PrivateKeyRule(CK_ATTRIBUTE_TYPE type)
{
    AttributeChange change;
    if (ProtectionFlag(type, &change)) return change;
    switch (type) {
        case CKA_SUBJECT:
        case CKA_DECRYPT:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_UNWRAP:
        case CKA_ALWAYS_AUTHENTICATE:
            return AttributeChange::Open;
        default:
            return OpenIf(KeyAttribute(type));
    }
}

AttributeChange SecretKeyRule(CK_ATTRIBUTE_TYPE type)
{
    AttributeChange change;
    if (ProtectionFlag(type, &change)) return change;
    switch (type) {
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_SIGN:
        case CKA_VERIFY:
        case CKA_WRAP:
        case CKA_UNWRAP:
            return AttributeChange::Open;
        default:
            return OpenIf(KeyAttribute(type));
    }
}

// A certificate keeps even its label: only what locates it may change.
AttributeChange CertificateRule(CK_CERTIFICATE_TYPE certType, CK_ATTRIBUTE_TYPE type)
{
    switch (certType) {
        case CKC_X_509:
            return OpenIf(type == CKA_ID || type == CKA_ISSUER || type == CKA_SERIAL_NUMBER);
        case CKC_X_509_ATTR_CERT:
            return OpenIf(type == CKA_AC_ISSUER || type == CKA_SERIAL_NUMBER || type == CKA_ATTR_TYPES);
        case CKC_WTLS:
            return OpenIf(type == CKA_ISSUER);
        default:
            return AttributeChange::Fixed;
    }
}

}  // namespace

AttributeChange AttributeChangeRule(CK_OBJECT_CLASS objectClass, CK_CERTIFICATE_TYPE certType, CK_ATTRIBUTE_TYPE type)
{
    switch (objectClass) {
        case CKO_DATA:
            return OpenIf(type == CKA_LABEL || type == CKA_APPLICATION || type == CKA_OBJECT_ID || type == CKA_VALUE);
        case CKO_CERTIFICATE:
            return CertificateRule(certType, type);
        case CKO_PUBLIC_KEY:
            return PublicKeyRule(type);
        case CKO_PRIVATE_KEY:
            return PrivateKeyRule(type);
        case CKO_SECRET_KEY:
            return SecretKeyRule(type);
        default:
            return OpenIf(type == CKA_LABEL);
    }
}

}  // namespace qx
