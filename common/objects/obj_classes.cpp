// Class checks of the object classes: each tests its class or type, writes
// its defaults where the template left them out, tests what it requires,
// then hands over to its parent.
#include "common/objects/obj_classes.h"

#include "common/objects/obj_factory.h"

namespace qx {
namespace {

void DefaultBool(IObj& obj, uint32_t type, bool value)
{
    // The default is written only when the attribute is absent, so a template value of any size is
    // kept. A written default is one byte, 1 or 0.
    if (!obj.AttrExist(type)) obj.DoSetAttr(type, static_cast<unsigned char>(value ? 1 : 0));
}

void DefaultEmpty(IObj& obj, uint32_t type)
{
    // The attribute then exists with an empty value, which a later Require accepts.
    if (!obj.AttrExist(type)) obj.SetAttr(type, nullptr, 0);
}

void DefaultZero(IObj& obj, uint32_t type)
{
    // The zero is the 4-byte unsigned int form.
    if (!obj.AttrExist(type)) obj.DoSetAttr(type, 0u);
}

// The class or type read as 4 bytes: unreadable is an incomplete template,
// another value an inconsistent one.
CK_RV ExpectValue(const IObj& obj, uint32_t type, CK_ULONG expected)
{
    unsigned int value = 0;
    if (obj.DoGetAttr(type, value) != CKR_OK) return CKR_TEMPLATE_INCOMPLETE;
    return value == expected ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// Require tests only presence; an empty value passes.
CK_RV Require(const IObj& obj, std::initializer_list<uint32_t> types)
{
    for (uint32_t type : types)
        if (!obj.AttrExist(type)) return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

}  // namespace

CK_RV ObjStorage::CheckAttributes()
{
    // This runs last in each chain, after the class and type checks, and ends with the base
    // CKA_CLASS test.
    DefaultBool(*this, CKA_TOKEN, false);
    DefaultBool(*this, CKA_PRIVATE, false);
    DefaultBool(*this, CKA_MODIFIABLE, true);
    DefaultEmpty(*this, CKA_LABEL);
    DefaultBool(*this, CKA_DESTROYABLE, true);
    DefaultBool(*this, CKA_COPYABLE, true);
    return IObj::CheckAttributes();
}

CK_RV ObjData::CheckAttributes()
{
    // A wrong class returns before any default is written. Init has already applied the template
    // by then.
    CK_RV rv = ExpectValue(*this, CKA_CLASS, CKO_DATA);
    if (rv != CKR_OK) return rv;
    DefaultEmpty(*this, CKA_APPLICATION);
    DefaultEmpty(*this, CKA_OBJECT_ID);
    DefaultEmpty(*this, CKA_VALUE);
    return ObjStorage::CheckAttributes();
}

CK_RV ObjCert::CheckAttributes()
{
    // The certificate type is not tested here; ObjCertX509pubk tests it before calling this.
    CK_RV rv = ExpectValue(*this, CKA_CLASS, CKO_CERTIFICATE);
    if (rv != CKR_OK) return rv;
    DefaultBool(*this, CKA_TRUSTED, true);
    DefaultEmpty(*this, CKA_QX_CERT_VENDOR);
    DefaultZero(*this, CKA_CERTIFICATE_CATEGORY);
    DefaultEmpty(*this, CKA_CHECK_VALUE);
    DefaultEmpty(*this, CKA_START_DATE);
    DefaultEmpty(*this, CKA_END_DATE);
    return ObjStorage::CheckAttributes();
}

CK_RV ObjCertX509pubk::CheckAttributes()
{
    // For an X.509 certificate the type is tested before the class. A missing CKA_CERTIFICATE_TYPE
    // therefore gives CKR_TEMPLATE_INCOMPLETE even when the class is wrong.
    CK_RV rv = ExpectValue(*this, CKA_CERTIFICATE_TYPE, CKC_X_509);
    if (rv != CKR_OK) return rv;
    DefaultEmpty(*this, CKA_ID);
    DefaultEmpty(*this, CKA_VALUE);
    return ObjCert::CheckAttributes();
}

CK_RV ObjKey::CheckAttributes()
{
    CK_RV rv = Require(*this, {CKA_KEY_TYPE});
    if (rv != CKR_OK) return rv;
    DefaultEmpty(*this, CKA_ID);
    DefaultEmpty(*this, CKA_START_DATE);
    DefaultEmpty(*this, CKA_END_DATE);
    // Leaves that default CKA_DERIVE earlier keep their value. The DH keys set it to 1 before
    // reaching here, so only the other keys get 0.
    DefaultBool(*this, CKA_DERIVE, false);
    DefaultBool(*this, CKA_LOCAL, false);
    return ObjStorage::CheckAttributes();
}

CK_RV ObjKeyPublic::CheckAttributes()
{
    CK_RV rv = ExpectValue(*this, CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv != CKR_OK) return rv;
    DefaultEmpty(*this, CKA_SUBJECT);
    // The public RSA, EC and DH leaves all default these four flags before calling, so for them
    // this test always passes.
    rv = Require(*this, {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP});
    if (rv != CKR_OK) return rv;
    DefaultBool(*this, CKA_TRUSTED, true);
    return ObjKey::CheckAttributes();
}

namespace {

// Public RSA and EC keys share their defaults.
void PublicSigningDefaults(IObj& obj)
{
    DefaultBool(obj, CKA_ENCRYPT, true);
    DefaultBool(obj, CKA_VERIFY, true);
    DefaultBool(obj, CKA_VERIFY_RECOVER, true);
    DefaultBool(obj, CKA_WRAP, true);
    // An EC public key also receives the empty RSA fields and a 4-byte zero CKA_MODULUS_BITS. No
    // CKA_EC_POINT default is written here.
    DefaultEmpty(obj, CKA_MODULUS);
    DefaultZero(obj, CKA_MODULUS_BITS);
    DefaultEmpty(obj, CKA_PUBLIC_EXPONENT);
}

// The eight flags every private key must carry, with the class's defaults.
void PrivateFlagDefaults(IObj& obj, bool decrypt, bool sign, bool signRecover, bool unwrap)
{
    // These are exactly the eight flags ObjKeyPrivate requires, so every private leaf that calls
    // this passes that test.
    DefaultBool(obj, CKA_SENSITIVE, true);
    DefaultBool(obj, CKA_DECRYPT, decrypt);
    DefaultBool(obj, CKA_SIGN, sign);
    DefaultBool(obj, CKA_SIGN_RECOVER, signRecover);
    DefaultBool(obj, CKA_UNWRAP, unwrap);
    DefaultBool(obj, CKA_EXTRACTABLE, false);
    DefaultBool(obj, CKA_ALWAYS_SENSITIVE, true);
    DefaultBool(obj, CKA_NEVER_EXTRACTABLE, true);
}

}  // namespace

CK_RV ObjKeyPublicRSA::CheckAttributes()
{
    CK_RV rv = ExpectValue(*this, CKA_KEY_TYPE, CKK_RSA);
    if (rv != CKR_OK) return rv;
    PublicSigningDefaults(*this);
    return ObjKeyPublic::CheckAttributes();
}

CK_RV ObjKeyPublicEC::CheckAttributes()
{
    CK_RV rv = ExpectValue(*this, CKA_KEY_TYPE, CKK_EC);
    if (rv != CKR_OK) return rv;
    PublicSigningDefaults(*this);
    return ObjKeyPublic::CheckAttributes();
}

CK_RV ObjKeyPublicDH::CheckAttributes()
{
    CK_RV rv = ExpectValue(*this, CKA_KEY_TYPE, CKK_DH);
    if (rv != CKR_OK) return rv;
    DefaultBool(*this, CKA_ENCRYPT, false);
    DefaultBool(*this, CKA_VERIFY, false);
    DefaultBool(*this, CKA_VERIFY_RECOVER, false);
    DefaultBool(*this, CKA_WRAP, false);
    DefaultBool(*this, CKA_DERIVE, true);
    DefaultEmpty(*this, CKA_PRIME);
    DefaultEmpty(*this, CKA_BASE);
    DefaultEmpty(*this, CKA_VALUE);
    return ObjKeyPublic::CheckAttributes();
}

CK_RV ObjKeyPrivate::CheckAttributes()
{
    // Unlike the other classes, the key check runs first here.
    CK_RV rv = ObjKey::CheckAttributes();
    if (rv != CKR_OK) return rv;
    unsigned int objectClass = 0;
    // CKA_CLASS is read only after the key chain has checked that it exists. A read failure here
    // is therefore a value of the wrong size, and it returns the read's own code.
    rv = DoGetAttr(CKA_CLASS, objectClass);
    if (rv != CKR_OK) return rv;
    if (objectClass != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
    DefaultEmpty(*this, CKA_SUBJECT);
    rv = Require(*this, {CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_EXTRACTABLE,
                         CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});
    if (rv != CKR_OK) return rv;
    DefaultBool(*this, CKA_WRAP_WITH_TRUSTED, false);
    DefaultBool(*this, CKA_ALWAYS_AUTHENTICATE, false);
    // No parent call follows, since ObjKey::CheckAttributes already ran above.
    return CKR_OK;
}

CK_RV ObjKeyPrivateRSA::CheckAttributes()
{
    CK_RV rv = ExpectValue(*this, CKA_KEY_TYPE, CKK_RSA);
    if (rv != CKR_OK) return rv;
    // An RSA private key defaults to decrypt, sign, sign-recover and unwrap.
    PrivateFlagDefaults(*this, true, true, true, true);
    for (uint32_t type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                          CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        DefaultEmpty(*this, type);
    return ObjKeyPrivate::CheckAttributes();
}

CK_RV ObjKeyPrivateEC::CheckAttributes()
{
    CK_RV rv = ExpectValue(*this, CKA_KEY_TYPE, CKK_EC);
    if (rv != CKR_OK) return rv;
    // An EC private key defaults only CKA_SIGN to 1. The other three usage flags default to 0.
    PrivateFlagDefaults(*this, false, true, false, false);
    DefaultEmpty(*this, CKA_EC_PARAMS);
    DefaultEmpty(*this, CKA_EC_POINT);
    return ObjKeyPrivate::CheckAttributes();
}

CK_RV ObjKeyPrivateDH::CheckAttributes()
{
    CK_RV rv = ExpectValue(*this, CKA_KEY_TYPE, CKK_DH);
    if (rv != CKR_OK) return rv;
    // All four usage flags default to 0. CKA_DERIVE is set to 1 before ObjKey could default it to
    // 0.
    PrivateFlagDefaults(*this, false, false, false, false);
    DefaultBool(*this, CKA_DERIVE, true);
    DefaultEmpty(*this, CKA_PRIME);
    DefaultEmpty(*this, CKA_BASE);
    DefaultEmpty(*this, CKA_VALUE);
    DefaultEmpty(*this, CKA_VALUE_BITS);  // empty, not a 4-byte 0
    return ObjKeyPrivate::CheckAttributes();
}

CK_RV ObjKeySecret::CheckAttributes()
{
    // The key type is not tested here; CheckSecretType tests it first.
    CK_RV rv = ExpectValue(*this, CKA_CLASS, CKO_SECRET_KEY);
    if (rv != CKR_OK) return rv;
    DefaultBool(*this, CKA_SENSITIVE, false);
    DefaultBool(*this, CKA_ENCRYPT, true);
    DefaultBool(*this, CKA_DECRYPT, true);
    DefaultBool(*this, CKA_SIGN, false);
    DefaultBool(*this, CKA_VERIFY, false);
    DefaultBool(*this, CKA_WRAP, false);
    DefaultBool(*this, CKA_UNWRAP, false);
    DefaultBool(*this, CKA_EXTRACTABLE, true);
    DefaultBool(*this, CKA_ALWAYS_SENSITIVE, false);
    DefaultBool(*this, CKA_NEVER_EXTRACTABLE, false);
    DefaultEmpty(*this, CKA_VALUE);
    DefaultBool(*this, CKA_WRAP_WITH_TRUSTED, false);
    DefaultBool(*this, CKA_TRUSTED, true);
    // The chain skips ObjKeyPublic and ObjKeyPrivate: ObjKey requires CKA_KEY_TYPE and defaults
    // CKA_DERIVE to 0, then ObjStorage adds the storage defaults.
    return ObjKey::CheckAttributes();
}

CK_RV ObjKeySecret::CheckSecretType(CK_KEY_TYPE keyType)
{
    // A secret key's type is tested before its class. A wrong CKA_KEY_TYPE gives
    // CKR_TEMPLATE_INCONSISTENT without any default being written.
    CK_RV rv = ExpectValue(*this, CKA_KEY_TYPE, keyType);
    if (rv != CKR_OK) return rv;
    return ObjKeySecret::CheckAttributes();
}

// Creators, one per leaf, registered when the module is loaded.
#define QX_OBJ_CREATOR(cls, objectClass, subtype)                \
    IObjPtr CreateObj##cls() { return std::make_shared<cls>(); } \
    [[maybe_unused]] static const int g_obj_registered_##cls =   \
        ObjFactory::RegistObjCreator((objectClass), (subtype), &CreateObj##cls)

// Each line defines a creator for one leaf class and a static int whose initializer registers it
// with the factory by class and subtype. Registration therefore happens during static
// initialization of this module. Data objects are registered with subtype 0.
QX_OBJ_CREATOR(ObjData, CKO_DATA, 0);
QX_OBJ_CREATOR(ObjCertX509pubk, CKO_CERTIFICATE, CKC_X_509);
QX_OBJ_CREATOR(ObjKeyPublicRSA, CKO_PUBLIC_KEY, CKK_RSA);
QX_OBJ_CREATOR(ObjKeyPublicDH, CKO_PUBLIC_KEY, CKK_DH);
QX_OBJ_CREATOR(ObjKeyPublicEC, CKO_PUBLIC_KEY, CKK_EC);
QX_OBJ_CREATOR(ObjKeyPrivateRSA, CKO_PRIVATE_KEY, CKK_RSA);
QX_OBJ_CREATOR(ObjKeyPrivateDH, CKO_PRIVATE_KEY, CKK_DH);
QX_OBJ_CREATOR(ObjKeyPrivateEC, CKO_PRIVATE_KEY, CKK_EC);
QX_OBJ_CREATOR(ObjKeySecretGeneric, CKO_SECRET_KEY, CKK_GENERIC_SECRET);
QX_OBJ_CREATOR(ObjKeySecretRC2, CKO_SECRET_KEY, CKK_RC2);
QX_OBJ_CREATOR(ObjKeySecretRC4, CKO_SECRET_KEY, CKK_RC4);
QX_OBJ_CREATOR(ObjKeySecretDES, CKO_SECRET_KEY, CKK_DES);
QX_OBJ_CREATOR(ObjKeySecret3DES, CKO_SECRET_KEY, CKK_DES3);
QX_OBJ_CREATOR(ObjKeySecretAES, CKO_SECRET_KEY, CKK_AES);
QX_OBJ_CREATOR(ObjKeySecretSSF33, CKO_SECRET_KEY, CKK_QX_SSF33);
QX_OBJ_CREATOR(ObjKeySecretSCB2, CKO_SECRET_KEY, CKK_QX_SCB2);

}  // namespace qx
