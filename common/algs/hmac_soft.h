// Software HMAC signing and verification over MD2, MD5, SHA-1 and SHA-2,
// single-part, full-length MACs only.
#pragma once

#include "common/algs/alg.h"

namespace qx {

// The MAC length of an HMAC mechanism, 0 for any other.
uint32_t HmacLength(CK_MECHANISM_TYPE mechanism);
// HMAC (RFC 2104) of the input under the key; writes HmacLength bytes. MD2
// uses 64-byte pads like the other 64-byte-block hashes. 0, or
// CKR_MECHANISM_INVALID for a mechanism that is not an HMAC.
CK_RV ComputeHmac(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen, const uint8_t* in, size_t inLen,
                  uint8_t* out);

// Common to both directions: Init keeps the key (any object with a
// CKA_VALUE, read again at every Do); Update and Final are not supported.
class HmacSoft : public AlgMultiPart {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;
    uint32_t GetBlockSize() const override { return HmacLength(Mechanism()); }

protected:
    virtual CK_MECHANISM_TYPE Mechanism() const = 0;
    // The MAC of the input under the key's current value.
    CK_RV Mac(const uint8_t* in, uint32_t inLen, uint8_t* out) const;

    IObjPtr key_;
};

class HmacSignSoft : public HmacSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

// Do(in, inLen, signature, signatureLen): 0 for the right MAC (compared in
// constant time), CKR_SIGNATURE_INVALID for another, CKR_SIGNATURE_LEN_RANGE
// for a MAC of the wrong length.
class HmacVerifySoft : public HmacSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* signature, uint32_t* signatureLen) override;
};

template <class Base, CK_MECHANISM_TYPE Mech>
class HmacSoftOf : public Base {
protected:
    CK_MECHANISM_TYPE Mechanism() const override { return Mech; }
};

class MD2HmacSignSoft : public HmacSoftOf<HmacSignSoft, CKM_MD2_HMAC> {};
class MD5HmacSignSoft : public HmacSoftOf<HmacSignSoft, CKM_MD5_HMAC> {};
class SHA1HmacSignSoft : public HmacSoftOf<HmacSignSoft, CKM_SHA_1_HMAC> {};
class SHA224HmacSignSoft : public HmacSoftOf<HmacSignSoft, CKM_SHA224_HMAC> {};
class SHA256HmacSignSoft : public HmacSoftOf<HmacSignSoft, CKM_SHA256_HMAC> {};
class SHA384HmacSignSoft : public HmacSoftOf<HmacSignSoft, CKM_SHA384_HMAC> {};
class SHA512HmacSignSoft : public HmacSoftOf<HmacSignSoft, CKM_SHA512_HMAC> {};
class MD2HmacVerifySoft : public HmacSoftOf<HmacVerifySoft, CKM_MD2_HMAC> {};
class MD5HmacVerifySoft : public HmacSoftOf<HmacVerifySoft, CKM_MD5_HMAC> {};
class SHA1HmacVerifySoft : public HmacSoftOf<HmacVerifySoft, CKM_SHA_1_HMAC> {};
class SHA224HmacVerifySoft : public HmacSoftOf<HmacVerifySoft, CKM_SHA224_HMAC> {};
class SHA256HmacVerifySoft : public HmacSoftOf<HmacVerifySoft, CKM_SHA256_HMAC> {};
class SHA384HmacVerifySoft : public HmacSoftOf<HmacVerifySoft, CKM_SHA384_HMAC> {};
class SHA512HmacVerifySoft : public HmacSoftOf<HmacVerifySoft, CKM_SHA512_HMAC> {};

}  // namespace qx
