// The attribute types of the standard, listed once: a type missing here is
// answered as unknown by C_SetAttributeValue, so the list is the standard's whole.
#include "common/p11/standard_attribute.h"

namespace qx {

// The result comes from the switch alone. Every label falls through to the single return true, and
// any value not listed, including the whole vendor-defined range, reaches default.
bool IsStandardAttributeType(CK_ATTRIBUTE_TYPE type)
{
    // Labels match the whole type value, array flag included. So the template attributes and
    // CKA_ALLOWED_MECHANISMS are recognised only by their full constants, never by a base number
    // with that flag cleared.
    switch (type) {
        // Every object, data objects and certificates.
        case CKA_CLASS:
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_LABEL:
        case CKA_APPLICATION:
        case CKA_VALUE:
        case CKA_OBJECT_ID:
        case CKA_CERTIFICATE_TYPE:
        case CKA_ISSUER:
        case CKA_SERIAL_NUMBER:
        case CKA_AC_ISSUER:
        case CKA_OWNER:
        case CKA_ATTR_TYPES:
        case CKA_TRUSTED:
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_JAVA_MIDP_SECURITY_DOMAIN:
        case CKA_URL:
        case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
        case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
        case CKA_NAME_HASH_ALGORITHM:
        // CKA_CHECK_VALUE closes the first group but also applies to keys. The groups are only for
        // reading, and where a label sits changes no result.
        case CKA_CHECK_VALUE:
        // Keys: common attributes, usage flags and key material.
        case CKA_KEY_TYPE:
        case CKA_SUBJECT:
        case CKA_ID:
        case CKA_SENSITIVE:
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_START_DATE:
        case CKA_END_DATE:
        case CKA_MODULUS:
        case CKA_MODULUS_BITS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
        case CKA_PUBLIC_KEY_INFO:
        case CKA_PRIME:
        case CKA_SUBPRIME:
        case CKA_BASE:
        case CKA_PRIME_BITS:
        case CKA_SUB_PRIME_BITS:
        case CKA_VALUE_BITS:
        case CKA_VALUE_LEN:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_KEY_GEN_MECHANISM:
        case CKA_MODIFIABLE:
        case CKA_COPYABLE:
        case CKA_DESTROYABLE:
        case CKA_EC_PARAMS:
        case CKA_EC_POINT:
        case CKA_SECONDARY_AUTH:
        case CKA_AUTH_PIN_FLAGS:
        case CKA_ALWAYS_AUTHENTICATE:
        case CKA_WRAP_WITH_TRUSTED:
        case CKA_WRAP_TEMPLATE:
        case CKA_UNWRAP_TEMPLATE:
        case CKA_DERIVE_TEMPLATE:
        case CKA_ALLOWED_MECHANISMS:
        case CKA_GOSTR3410_PARAMS:
        case CKA_GOSTR3411_PARAMS:
        case CKA_GOST28147_PARAMS:
        // One-time-password keys.
        case CKA_OTP_FORMAT:
        case CKA_OTP_LENGTH:
        case CKA_OTP_TIME_INTERVAL:
        case CKA_OTP_USER_FRIENDLY_MODE:
        case CKA_OTP_CHALLENGE_REQUIREMENT:
        case CKA_OTP_TIME_REQUIREMENT:
        case CKA_OTP_COUNTER_REQUIREMENT:
        case CKA_OTP_PIN_REQUIREMENT:
        case CKA_OTP_COUNTER:
        case CKA_OTP_TIME:
        case CKA_OTP_USER_IDENTIFIER:
        case CKA_OTP_SERVICE_IDENTIFIER:
        case CKA_OTP_SERVICE_LOGO:
        case CKA_OTP_SERVICE_LOGO_TYPE:
        // Hardware features and mechanism objects.
        case CKA_HW_FEATURE_TYPE:
        case CKA_RESET_ON_INIT:
        case CKA_HAS_RESET:
        case CKA_PIXEL_X:
        case CKA_PIXEL_Y:
        case CKA_RESOLUTION:
        case CKA_CHAR_ROWS:
        case CKA_CHAR_COLUMNS:
        case CKA_COLOR:
        case CKA_BITS_PER_PIXEL:
        case CKA_CHAR_SETS:
        case CKA_ENCODING_METHODS:
        case CKA_MIME_TYPES:
        case CKA_MECHANISM_TYPE:
        case CKA_REQUIRED_CMS_ATTRIBUTES:
        case CKA_DEFAULT_CMS_ATTRIBUTES:
        case CKA_SUPPORTED_CMS_ATTRIBUTES:
            // Adding a standard type takes one more label anywhere above. Dropping one makes
            // C_SetAttributeValue answer that type as unknown, even though the standard defines
            // it.
            return true;
        default:
            return false;
    }
}

}  // namespace qx
