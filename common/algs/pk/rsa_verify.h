// RSA signature verification in software: raw PKCS#1 v1.5, raw X.509, X9.31 (with or
// without SHA-1), PSS of a given digest, hash-and-verify leaves and verify-recover.
#pragma once

#include "common/algs/pk/pk_digest.h"
#include "common/algs/pk/rsa_pub.h"

namespace qx {

// data is the message expected inside the type-1 block, compared as given and never hashed here.
class RSAPKCSPubSoftVerify : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // sig points to exactly k bytes, and *sigLen must equal k.
    CK_RV Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen) override;
};

// Raw check: the value recovered from the signature must equal data once leading zero bytes are
// dropped from both.
class RSAX509PubSoftVerify : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen) override;
};

// Checks a raw X9.31 block whose content the caller supplies, accepting a signature block in
// either y or N - y.
class RSAX931PubSoftVerify : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen) override;

protected:
    // data is the block content between the padding and the trailer CC.
    CK_RV VerifyBlock(const uint8_t* data, uint32_t dataLen, const uint8_t* sig, const uint32_t* sigLen);
};

// Hashes the data with SHA-1 across Update calls, then checks the digest plus the SHA-1 identifier
// byte through the inherited VerifyBlock.
class RSAX931Sha1PubSoftVerify : public RSAX931PubSoftVerify {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen) override;
    CK_RV Update(const uint8_t* data, uint32_t dataLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* sig, uint32_t* sigLen) override;

private:
    CK_RV FinishAndVerify(const uint8_t* sig, const uint32_t* sigLen);
    PkDigest digest_;
};

// Do takes a digest already computed with hashAlg_, not the message.
class RSAPSSPubSoftVerify : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* hash, uint32_t hashLen, uint8_t* sig, uint32_t* sigLen) override;

    // EMSA-PSS verification of EM against mHash with MGF1 over hash's own digest;
    // sLen -1 means hLen, -2 any salt length. 1 verifies, 0 does not.
    static int RSA_verify_PKCS1_PSS_mgf1(int modBits, const unsigned char* mHash, CK_MECHANISM_TYPE hash,
                                         const unsigned char* EM, int emLen, int sLen);

private:
    // Set by Init from the PSS parameters. sLen_ stays as given until PssSaltArg maps it for each
    // check.
    CK_MECHANISM_TYPE hashAlg_ = 0;
    CK_RSA_PKCS_MGF_TYPE mgf_ = 0;
    CK_ULONG sLen_ = 0;
};

// Base of the hash-and-verify leaves (PKCS#1 v1.5 and PSS).
class RSAPubHashVerifySoft : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    // The key and mechanism checks always run; PSS leaves also need matching parameters.
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* data, uint32_t dataLen, uint8_t* sig, uint32_t* sigLen) override;
    CK_RV Update(const uint8_t* data, uint32_t dataLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* sig, uint32_t* sigLen) override;

protected:
    // mechanism, digest mechanism; pssMgf 0 for PKCS#1 v1.5.
    RSAPubHashVerifySoft(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE hashMech, CK_RSA_PKCS_MGF_TYPE pssMgf)
        : mech_(mech), hashMech_(hashMech), pssMgf_(pssMgf)
    {
    }

private:
    // Receives a finished digest and the k-byte signature; pssMech_ decides between DigestInfo
    // comparison and PSS.
    CK_RV Check(const uint8_t* hash, const uint8_t* sig);

    // mech_ and hashMech_ are const and set only by the leaf constructor, so each leaf verifies
    // one fixed mechanism and digest.
    const CK_MECHANISM_TYPE mech_;
    const CK_MECHANISM_TYPE hashMech_;
    const CK_RSA_PKCS_MGF_TYPE pssMgf_;  // 0 for the PKCS#1 v1.5 leaves
    PkDigest digest_;
    // Read only when pssMech_ is non-zero.
    CK_ULONG sLen_ = 0;
    // Non-zero only after Init has accepted PSS parameters; zero selects the PKCS#1 v1.5 path in
    // Check.
    CK_MECHANISM_TYPE pssMech_ = 0;
};

// The leaf constructor is public, unlike the base's, so the creators in rsa_verify.cpp can build
// each leaf directly.
#define QX_RSA_HASH_VERIFY_LEAF(cls, mech, hashMech, mgf)    \
    class cls : public RSAPubHashVerifySoft {                \
    public:                                                  \
        cls() : RSAPubHashVerifySoft(mech, hashMech, mgf) {} \
    }
QX_RSA_HASH_VERIFY_LEAF(RSAMD2PubSoftVerify, CKM_MD2_RSA_PKCS, CKM_MD2, 0);
QX_RSA_HASH_VERIFY_LEAF(RSAMD5PubSoftVerify, CKM_MD5_RSA_PKCS, CKM_MD5, 0);
QX_RSA_HASH_VERIFY_LEAF(RSASHA1PubSoftVerify, CKM_SHA1_RSA_PKCS, CKM_SHA_1, 0);
QX_RSA_HASH_VERIFY_LEAF(RSASHA224PubSoftVerify, CKM_SHA224_RSA_PKCS, CKM_SHA224, 0);
QX_RSA_HASH_VERIFY_LEAF(RSASHA256PubSoftVerify, CKM_SHA256_RSA_PKCS, CKM_SHA256, 0);
QX_RSA_HASH_VERIFY_LEAF(RSASHA384PubSoftVerify, CKM_SHA384_RSA_PKCS, CKM_SHA384, 0);
QX_RSA_HASH_VERIFY_LEAF(RSASHA512PubSoftVerify, CKM_SHA512_RSA_PKCS, CKM_SHA512, 0);
// The PSS leaves pair each digest with the MGF1 of the same digest, and Init refuses parameters
// naming any other pair.
QX_RSA_HASH_VERIFY_LEAF(RSASHA1PSSPubSoftVerify, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1);
QX_RSA_HASH_VERIFY_LEAF(RSASHA224PSSPubSoftVerify, CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224);
QX_RSA_HASH_VERIFY_LEAF(RSASHA256PSSPubSoftVerify, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256);
QX_RSA_HASH_VERIFY_LEAF(RSASHA384PSSPubSoftVerify, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384);
QX_RSA_HASH_VERIFY_LEAF(RSASHA512PSSPubSoftVerify, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512);
#undef QX_RSA_HASH_VERIFY_LEAF

// Returns the message inside a PKCS#1 v1.5 type-1 signature block instead of comparing it.
class RSAPKCSPubSoftVerifyRecover : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY_RECOVER; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* sig, uint32_t sigLen, uint8_t* out, uint32_t* outLen) override;
};

}  // namespace qx
