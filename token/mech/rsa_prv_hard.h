// RSA signing and decryption with a private key held in a card key file: the host pads,
// hashes and checks lengths, the card runs only the private-key operation (or, for the
// hash-and-sign mechanisms it lists, the whole signature).
#pragma once

#include <cstdint>
#include <vector>

#include "common/algs/alg.h"
#include "common/algs/pk/pk_digest.h"
#include "token/icard_mechanisms.h"

namespace qx {

class RSAPrvHard : public AlgMultiPart {
public:
    explicit RSAPrvHard(ICardMechanisms* token) : token_(token) {}

    // A private RSA token key whose modulus is 64 to 256 bytes, a multiple of 64.
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    virtual CK_RV GetKeyParams(const IObjPtr& key);
    uint32_t GetBlockSize() const override { return k_; }
    // Single-part unless a leaf says otherwise.
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    bool Fips() const { return token_->GetFipsCertification() != 0; }
    CK_RV KeyFile(uint16_t* fid) const;
    // The card's private-key operation on one k-byte block; every card failure is
    // CKR_DEVICE_ERROR. *outLen is the capacity in, the reply length out.
    CK_RV RawCipher(uint16_t fid, CK_ULONG salt, const uint8_t* block, uint32_t blockLen, uint8_t* out,
                    uint32_t* outLen);
    // RawCipher of a ciphertext block, the result left-padded back to k bytes.
    CK_RV DecryptBlock(uint16_t fid, const uint8_t* in, uint8_t* block);
    // RawCipher of a padded k-byte block straight into the caller's output.
    CK_RV SignBlock(const uint8_t* block, uint8_t* out, uint32_t* outLen);
    // Init, then requires the leaf's own mechanism.
    CK_RV InitAs(CK_MECHANISM_TYPE own, const CK_MECHANISM* mechanism, const IObjPtr& key);

    ICardMechanisms* token_;
    IObjPtr key_;
    uint32_t modBits_ = 0;
    uint32_t k_ = 0;
};

class RSAPKCSPrvHardDecrypt : public RSAPrvHard {
public:
    using RSAPrvHard::RSAPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DECRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // Concatenated k-byte blocks; the output capacity asked is the input length.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAPKCSPrvHardSign : public RSAPrvHard {
public:
    using RSAPrvHard::RSAPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAX509PrvHardDecrypt : public RSAPrvHard {
public:
    using RSAPrvHard::RSAPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DECRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // All k bytes, leading zeros kept.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAX509PrvHardSign : public RSAPrvHard {
public:
    using RSAPrvHard::RSAPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAX931PrvHardSign : public RSAPrvHard {
public:
    using RSAPrvHard::RSAPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

class RSAX931Sha1PrvHardSign : public RSAX931PrvHardSign {
public:
    using RSAX931PrvHardSign::RSAX931PrvHardSign;
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // A length query or a short buffer leaves the digest untouched.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

private:
    CK_RV SignDigest(uint8_t* out, uint32_t* outLen);
    PkDigest digest_;
};

class RSAOAEPPrvHardDecrypt : public RSAPrvHard {
public:
    using RSAPrvHard::RSAPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DECRYPT; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // One k-byte block; the capacity asked is k whatever the message length.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    CK_MECHANISM_TYPE hashAlg_ = 0;
    CK_MECHANISM_TYPE mgfHash_ = 0;
    std::vector<uint8_t> label_;
};

class RSAPSSPrvHardSign : public RSAPrvHard {
public:
    using RSAPrvHard::RSAPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // The input is the hash of hashAlg.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    CK_MECHANISM_TYPE hashAlg_ = 0;
    CK_RSA_PKCS_MGF_TYPE mgf_ = 0;
    CK_ULONG sLen_ = 0;
};

// The salt length the card and the encoder get for the parameters' sLen: 0 asks for the
// largest salt that fits (-2); other values are read as signed 32-bit (-1: the hash length).
long PssSaltLength(CK_ULONG sLen);

}  // namespace qx
