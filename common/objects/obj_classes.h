// The object classes: storage objects, data objects, certificates and keys,
// each completing its default attributes and checking its class and type.
#pragma once

#include "common/objects/iobj.h"

namespace qx {

class ObjStorage : public IObj {
public:
    using IObj::IObj;
    CK_RV CheckAttributes() override;
};

class ObjData : public ObjStorage {
public:
    using ObjStorage::ObjStorage;
    CK_RV CheckAttributes() override;
};

class ObjCert : public ObjStorage {
public:
    using ObjStorage::ObjStorage;
    CK_RV CheckAttributes() override;
};

class ObjCertX509pubk : public ObjCert {
public:
    using ObjCert::ObjCert;
    CK_RV CheckAttributes() override;
};

class ObjKey : public ObjStorage {
public:
    CK_RV CheckAttributes() override;
};

class ObjKeyPublic : public ObjKey {
public:
    CK_RV CheckAttributes() override;
};
class ObjKeyPublicRSA : public ObjKeyPublic {
public:
    CK_RV CheckAttributes() override;
};
class ObjKeyPublicDH : public ObjKeyPublic {
public:
    CK_RV CheckAttributes() override;
};
class ObjKeyPublicEC : public ObjKeyPublic {
public:
    CK_RV CheckAttributes() override;
};

class ObjKeyPrivate : public ObjKey {
public:
    CK_RV CheckAttributes() override;
};
class ObjKeyPrivateRSA : public ObjKeyPrivate {
public:
    CK_RV CheckAttributes() override;
};
class ObjKeyPrivateDH : public ObjKeyPrivate {
public:
    CK_RV CheckAttributes() override;
};
class ObjKeyPrivateEC : public ObjKeyPrivate {
public:
    CK_RV CheckAttributes() override;
};

class ObjKeySecret : public ObjKey {
public:
    CK_RV CheckAttributes() override;

protected:
    // The leaf's own test: CKA_KEY_TYPE readable as 4 bytes and equal to keyType.
    CK_RV CheckSecretType(CK_KEY_TYPE keyType);
};

// The secret-key leaves differ only in the key type they accept.
template <CK_KEY_TYPE KeyType>
class ObjKeySecretOf : public ObjKeySecret {
public:
    CK_RV CheckAttributes() override { return CheckSecretType(KeyType); }
};

constexpr CK_KEY_TYPE CKK_QX_SSF33 = 0x80000021UL;
constexpr CK_KEY_TYPE CKK_QX_SCB2 = 0x80000028UL;

class ObjKeySecretGeneric : public ObjKeySecretOf<CKK_GENERIC_SECRET> {};
class ObjKeySecretRC2 : public ObjKeySecretOf<CKK_RC2> {};
class ObjKeySecretRC4 : public ObjKeySecretOf<CKK_RC4> {};
class ObjKeySecretDES : public ObjKeySecretOf<CKK_DES> {};
class ObjKeySecret3DES : public ObjKeySecretOf<CKK_DES3> {};
class ObjKeySecretAES : public ObjKeySecretOf<CKK_AES> {};
class ObjKeySecretSSF33 : public ObjKeySecretOf<CKK_QX_SSF33> {};
class ObjKeySecretSCB2 : public ObjKeySecretOf<CKK_QX_SCB2> {};

// Vendor attribute every certificate carries, empty by default.
constexpr CK_ATTRIBUTE_TYPE CKA_QX_CERT_VENDOR = 0x804F5A55UL;

}  // namespace qx
