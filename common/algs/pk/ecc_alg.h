// ECDSA signing with session EC private keys and verification with EC public keys, raw
// and with SHA-1 or SHA-256 hashing, on P-256 and P-192.
#pragma once

#include <memory>

#include "common/algs/alg.h"
#include "common/algs/pk/ecdsa.h"
#include "common/algs/pk/pk_digest.h"

namespace qx {

// Raw CKM_ECDSA input: any digest length up to SHA-512's, truncated to the order's bits.
constexpr uint32_t kEcdsaMaxRawInput = 64;

// Do, Update and Final in this class only return QXR_NOT_SUPPORTED; the signing subclasses supply
// them. Init checks the key and then loads it through GetKeyParams.
class ECCPrvSoft : public AlgMultiPart {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // This loads the curve and private scalar into key_ and bs_ from the key object.
    virtual CK_RV GetKeyParams(const IObjPtr& key);
    // The block size is the coordinate size in bytes, 0 until a key is loaded.
    uint32_t GetBlockSize() const override { return bs_; }
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // The length rules of every signing call: 2*bs always, 0x10004 below it.
    CK_RV SignatureBuffer(const uint8_t* sig, uint32_t* sigLen, bool* proceed) const;
    // This needs key_ with a private scalar, and sig must hold 2*bs_ bytes.
    CK_RV SignDigest(const uint8_t* digest, uint32_t len, uint8_t* sig, uint32_t* sigLen) const;

    // This key is owned only by this operation and is rebuilt on each Init.
    std::unique_ptr<EcKey> key_;
    uint32_t bs_ = 0;
};

// Do, Update and Final in this class only return QXR_NOT_SUPPORTED; the verifying subclasses
// supply them. The loaded point may be shared with the key object.
class AlgECCPubSoft : public AlgMultiPart {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    virtual CK_RV GetKeyParams(const IObjPtr& key);
    uint32_t GetBlockSize() const override { return bs_; }
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // Returns CKR_SIGNATURE_INVALID for a mismatch or a badly sized signature.
    CK_RV VerifyDigest(const uint8_t* digest, uint32_t len, const uint8_t* sig, const uint32_t* sigLen) const;

    // Shared with the key object, which keeps it until its attributes change.
    std::shared_ptr<const EcKey> key_;
    uint32_t bs_ = 0;
};

// This signs caller-supplied digests under CKM_ECDSA, in one Do call.
class ECCECDSAPrvSoftSign : public ECCPrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

// This hashes the data, in one Do or in Update and Final, and then signs the digest.
class ECCECDSAHashPrvSoftSign : public ECCPrvSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // Only the fixed subclasses below can build this class, each with one mechanism and hash pair.
    ECCECDSAHashPrvSoftSign(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE hashMech) : mech_(mech), hashMech_(hashMech) {}

private:
    // Init refuses any mechanism other than this one.
    const CK_MECHANISM_TYPE mech_;
    const CK_MECHANISM_TYPE hashMech_;
    // digest_ is started in Init, fed by Update or Do, and finished in Final.
    PkDigest digest_;
};

class ECCECDSASHA1PrvSoftSign : public ECCECDSAHashPrvSoftSign {
public:
    ECCECDSASHA1PrvSoftSign() : ECCECDSAHashPrvSoftSign(CKM_ECDSA_SHA1, CKM_SHA_1) {}
};

class ECCECDSASHA256PrvSoftSign : public ECCECDSAHashPrvSoftSign {
public:
    ECCECDSASHA256PrvSoftSign() : ECCECDSAHashPrvSoftSign(CKM_ECDSA_SHA256, CKM_SHA256) {}
};

// This verifies a signature over a caller-supplied digest under CKM_ECDSA.
class ECCECDSAPubSoftVerify : public AlgECCPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

// This hashes the data and then verifies the signature over the digest.
class ECCECDSAHashPubSoftVerify : public AlgECCPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_VERIFY; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // Only the subclasses below can build this class, so mech_ and hashMech_ always come as a
    // pair.
    ECCECDSAHashPubSoftVerify(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE hashMech) : mech_(mech), hashMech_(hashMech) {}

private:
    const CK_MECHANISM_TYPE mech_;
    const CK_MECHANISM_TYPE hashMech_;
    PkDigest digest_;
};

class ECCECDSASHA1PubSoftVerify : public ECCECDSAHashPubSoftVerify {
public:
    ECCECDSASHA1PubSoftVerify() : ECCECDSAHashPubSoftVerify(CKM_ECDSA_SHA1, CKM_SHA_1) {}
};

class ECCECDSASHA256PubSoftVerify : public ECCECDSAHashPubSoftVerify {
public:
    ECCECDSASHA256PubSoftVerify() : ECCECDSAHashPubSoftVerify(CKM_ECDSA_SHA256, CKM_SHA256) {}
};

// The curve of a key's CKA_EC_PARAMS: its read code, or 7 for an unknown or short value.
CK_RV ReadCurve(const IObj& key, const EcCurve** curve);

}  // namespace qx
