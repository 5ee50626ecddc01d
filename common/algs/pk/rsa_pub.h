// RSA with a public key in software: the key-loading base AlgRSAPubSoft and the
// PKCS#1 v1.5, raw and OAEP encryption classes.
#pragma once

#include <cstdint>

#include "common/algs/alg.h"
#include "common/algs/pk/rsa_key.h"

namespace qx {

class AlgRSAPubSoft : public AlgMultiPart {
public:
    // Key loading only; the leaves add their mechanism checks.
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    virtual CK_RV GetKeyParams(const IObjPtr& key);
    uint32_t GetBlockSize() const override { return static_cast<uint32_t>(rsa_.Len()); }
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // y = s^e mod N of k bytes; false when s is not below N or the library fails.
    bool PublicOp(const uint8_t* in, uint8_t* out);

    RsaKey rsa_;
    int modBits_ = 0;
};

class RSAPKCSPubSoftEncrypt : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_ENCRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // Data longer than k - 11 bytes is encrypted in chunks, one k-byte block each.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAX509PubSoftEncrypt : public AlgRSAPubSoft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_ENCRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAOAEPPubSoftEncrypt : public AlgRSAPubSoft {
public:
    static constexpr size_t kLabelMax = 512;

    uint32_t GetFunc() const override { return QX_MECH_FUNC_ENCRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

    // The module's MGF1 (also used for PSS and by the card layer).
    static CK_RV MGF1(CK_MECHANISM_TYPE hash, unsigned char* mask, size_t maskLen, const unsigned char* seed,
                      size_t seedLen);
    static CK_RV PKCS1_MGF1(CK_MECHANISM_TYPE hash, unsigned char* mask, size_t maskLen, const unsigned char* seed,
                            size_t seedLen)
    {
        return MGF1(hash, mask, maskLen, seed, seedLen);
    }
    // EME-OAEP with the object's hashAlg, MGF1 over the digest its mgf names.
    CK_RV RSA_padding_add_PKCS1_OAEP(unsigned char* to, size_t tlen, const unsigned char* from, size_t flen,
                                     const unsigned char* label, size_t labelLen) const;

private:
    CK_MECHANISM_TYPE hashAlg_ = 0;
    CK_RSA_PKCS_MGF_TYPE mgf_ = 0;
    unsigned char label_[kLabelMax] = {};
    size_t labelLen_ = 0;
};

}  // namespace qx
