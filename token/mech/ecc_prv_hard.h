// ECDSA with a private key held in a card key file (P-256 and P-192): the card signs a
// hash, or hashes the message itself for the SHA-1 and SHA-256 mechanisms.
#pragma once

#include <cstdint>
#include <vector>

#include "common/algs/alg.h"
#include "token/icard_mechanisms.h"

namespace qx {

class ECCPrvHard : public AlgMultiPart {
public:
    explicit ECCPrvHard(ICardMechanisms* token) : token_(token) {}

    // A private EC token key on P-256 or P-192 (other curves: CKR_ARGUMENTS_BAD).
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    virtual CK_RV GetKeyParams(const IObjPtr& key);
    uint32_t GetBlockSize() const override { return coordinate_; }
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // r || s of the card over data (the hash for CKM_ECDSA, else the message).
    CK_RV CardSign(const uint8_t* data, uint32_t dataLen, uint8_t* out, uint32_t* outLen);
    // Records the mechanism and requires the leaf's own.
    CK_RV InitAs(CK_MECHANISM_TYPE own, const CK_MECHANISM* mechanism, const IObjPtr& key);

    ICardMechanisms* token_;
    IObjPtr key_;
    CK_MECHANISM_TYPE mech_ = 0;
    uint32_t coordinate_ = 0;
};

class ECCECDSAPrvHardSign : public ECCPrvHard {
public:
    using ECCPrvHard::ECCPrvHard;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // 20 or 32 bytes; a longer hash is cut to its leftmost 32 bytes.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
};

// The whole message goes to the card, which hashes it.
class ECCHashPrvHardSign : public ECCPrvHard {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    ECCHashPrvHardSign(ICardMechanisms* token, CK_MECHANISM_TYPE own) : ECCPrvHard(token), own_(own) {}

private:
    const CK_MECHANISM_TYPE own_;
    std::vector<uint8_t> message_;
};

class ECCECDSASHA1PrvHardSign : public ECCHashPrvHardSign {
public:
    explicit ECCECDSASHA1PrvHardSign(ICardMechanisms* token) : ECCHashPrvHardSign(token, CKM_ECDSA_SHA1) {}
};

class ECCECDSASHA256PrvHardSign : public ECCHashPrvHardSign {
public:
    explicit ECCECDSASHA256PrvHardSign(ICardMechanisms* token) : ECCHashPrvHardSign(token, CKM_ECDSA_SHA256) {}
};

}  // namespace qx
