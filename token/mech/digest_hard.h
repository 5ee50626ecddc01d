// Digests computed by the card (chosen only when the card lists them) and
// HMAC-SHA-1 signing with token keys.
#pragma once

#include "common/algs/alg.h"
#include "common/algs/hmac_soft.h"

namespace qx {

class ICardMechanisms;

// The data is gathered on the host and handed to the card in one piece when
// the digest is asked for; a card failure of any kind is CKR_DEVICE_ERROR.
class HashHard : public AlgMultiPart {
public:
    HashHard(ICardMechanisms* token, CK_MECHANISM_TYPE mechanism) : token_(token), mechanism_(mechanism) {}
    ~HashHard() override;
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DIGEST; }
    // The key is ignored; a card that does not list the digest is refused.
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

private:
    CK_RV Digest(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);

    ICardMechanisms* token_;
    CK_MECHANISM_TYPE mechanism_;
    ByteVector message_;
};

class SHA1Hard : public HashHard {
public:
    explicit SHA1Hard(ICardMechanisms* token) : HashHard(token, CKM_SHA_1) {}
    uint32_t GetBlockSize() const override { return 20; }
};

class SHA256Hard : public HashHard {
public:
    explicit SHA256Hard(ICardMechanisms* token) : HashHard(token, CKM_SHA256) {}
    uint32_t GetBlockSize() const override { return 32; }
};

// Single-part HMAC-SHA-1 from the key's CKA_VALUE, computed on the host like
// the software class; the card factory holds it so token keys reach it.
class SHA1HmacSignHard : public SHA1HmacSignSoft {
public:
    explicit SHA1HmacSignHard(ICardMechanisms*) {}
};

}  // namespace qx
