// RSA with a session private key in software: PKCS#1 v1.5 decryption and signing, raw
// decryption and signing, X9.31 signing (with or without SHA-1) and hash-and-sign leaves.
#pragma once

#include "common/algs/alg.h"
#include "common/algs/pk/pk_digest.h"
#include "common/algs/pk/rsa_key.h"

namespace qx {

// Base of every private-key class in this header. Each leaf overrides Init to add its own
// mechanism check and GetFunc to report whether it decrypts or signs, while the loaded key they
// all read lives in rsa_.
class RSAPrvSoft : public AlgMultiPart {
public:
    // Key loading only: a private RSA key that is not a token object.
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // Virtual, so a subclass can change how the key material is read from the key object while
    // Init keeps its class and type checks.
    virtual CK_RV GetKeyParams(const IObjPtr& key);
    // The block size is k, the modulus length in bytes, so it stays zero until a key has been
    // loaded into rsa_.
    uint32_t GetBlockSize() const override { return static_cast<uint32_t>(rsa_.Len()); }
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // Filled during Init and read by the Do of every subclass; GetBlockSize reports its length.
    RsaKey rsa_;
};

class RSAPKCSPrvSoftDecrypt : public RSAPrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DECRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // Every block must decode as 00 02, at least 8 non-zero bytes, 00, message; any
    // failure gives CKR_ENCRYPTED_DATA_INVALID with the output cleared.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAPKCSPrvSoftSign : public RSAPrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

// Shared base of raw X.509 decryption and signing, so both can bound their input against the
// modulus with the same VerifyFormula.
class RSAX509PrvSoft : public RSAPrvSoft {
public:
    // 0 when the len bytes are below N; 7 for len > k; else 0x20 signing, 0x40 decrypting.
    CK_RV VerifyFormula(const uint8_t* data, uint32_t len, bool isSign) const;
};

class RSAX509PrvSoftDecrypt : public RSAX509PrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DECRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // k bytes out, leading zero bytes kept.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAX509PrvSoftSign : public RSAX509PrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAX931PrvSoftSign : public RSAPrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

protected:
    // Protected, so RSAX931Sha1PrvSoftSign can pass its own hashed block through the same signing
    // path as the raw X9.31 leaf.
    CK_RV SignBlock(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen);
};

// Puts SHA-1 hashing in front of the X9.31 signing it inherits; GetFunc comes unchanged from the
// parent.
class RSAX931Sha1PrvSoftSign : public RSAX931PrvSoftSign {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAPrvHashSignSoft : public RSAPrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    // Update and Final are overridden so data can be fed through digest_ in several parts before a
    // single signature is made in Final.
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // Protected, so only the leaves made by the macro below can be built, each fixing one
    // mechanism and its digest.
    RSAPrvHashSignSoft(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE hashMech) : mech_(mech), hashMech_(hashMech) {}

private:
    CK_RV Sign(const uint8_t* hash, uint8_t* sig);

    // mech_ and hashMech_ are const and set only by the constructor, so one object always signs
    // with the same mechanism and digest; digest_ holds the running hash.
    const CK_MECHANISM_TYPE mech_;
    const CK_MECHANISM_TYPE hashMech_;
    PkDigest digest_;
};

// Each use declares a leaf whose public default constructor passes one mechanism and its digest to
// the base. The macro is undefined right after the list, so it never reaches files that include
// this header.
#define QX_RSA_HASH_SIGN_LEAF(cls, mech, hashMech)    \
    class cls : public RSAPrvHashSignSoft {           \
    public:                                           \
        cls() : RSAPrvHashSignSoft(mech, hashMech) {} \
    }
// Seven leaves, one per digest from MD2 to SHA-512, each pairing a CKM_*_RSA_PKCS mechanism with
// the digest mechanism it hashes with.
QX_RSA_HASH_SIGN_LEAF(RSAMD2PrvSoftSign, CKM_MD2_RSA_PKCS, CKM_MD2);
QX_RSA_HASH_SIGN_LEAF(RSAMD5PrvSoftSign, CKM_MD5_RSA_PKCS, CKM_MD5);
QX_RSA_HASH_SIGN_LEAF(RSASHA1PrvSoftSign, CKM_SHA1_RSA_PKCS, CKM_SHA_1);
QX_RSA_HASH_SIGN_LEAF(RSASHA224PrvSoftSign, CKM_SHA224_RSA_PKCS, CKM_SHA224);
QX_RSA_HASH_SIGN_LEAF(RSASHA256PrvSoftSign, CKM_SHA256_RSA_PKCS, CKM_SHA256);
QX_RSA_HASH_SIGN_LEAF(RSASHA384PrvSoftSign, CKM_SHA384_RSA_PKCS, CKM_SHA384);
QX_RSA_HASH_SIGN_LEAF(RSASHA512PrvSoftSign, CKM_SHA512_RSA_PKCS, CKM_SHA512);
#undef QX_RSA_HASH_SIGN_LEAF

}  // namespace qx
