// RSA hash-and-sign with a card key: the card hashes and pads when it lists the
// mechanism; otherwise the host hashes and pads (PKCS#1 v1.5 or PSS) and the card runs
// the private-key operation.
#pragma once

#include <vector>

#include "token/mech/rsa_prv_hard.h"

namespace qx {

class RSAHashPrvHardSign : public RSAPrvHard {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_SIGN; }
    // The leaf's mechanism (and for PSS its exact hashAlg and mgf); the path, card or
    // host, is chosen here once for the whole operation.
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;

protected:
    // mgf 0: a PKCS#1 v1.5 leaf.
    RSAHashPrvHardSign(ICardMechanisms* token, CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE hashMech,
                       CK_RSA_PKCS_MGF_TYPE mgf)
        : RSAPrvHard(token), mech_(mech), hashMech_(hashMech), mgf_(mgf)
    {
    }

private:
    CK_RV Sign(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
    CK_RV SignOnHost(uint16_t fid, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);

    const CK_MECHANISM_TYPE mech_;
    const CK_MECHANISM_TYPE hashMech_;
    const CK_RSA_PKCS_MGF_TYPE mgf_;
    bool cardHashes_ = false;
    CK_ULONG sLen_ = 0;
    PkDigest digest_;
    std::vector<uint8_t> message_;
};

#define QX_RSA_HASH_PRV_HARD_LEAF(cls, mech, hashMech, mgf)                                      \
    class cls : public RSAHashPrvHardSign {                                                      \
    public:                                                                                      \
        explicit cls(ICardMechanisms* token) : RSAHashPrvHardSign(token, mech, hashMech, mgf) {} \
    }
QX_RSA_HASH_PRV_HARD_LEAF(RSAMD2PrvHardSign, CKM_MD2_RSA_PKCS, CKM_MD2, 0);
QX_RSA_HASH_PRV_HARD_LEAF(RSAMD5PrvHardSign, CKM_MD5_RSA_PKCS, CKM_MD5, 0);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA1PrvHardSign, CKM_SHA1_RSA_PKCS, CKM_SHA_1, 0);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA224PrvHardSign, CKM_SHA224_RSA_PKCS, CKM_SHA224, 0);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA256PrvHardSign, CKM_SHA256_RSA_PKCS, CKM_SHA256, 0);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA384PrvHardSign, CKM_SHA384_RSA_PKCS, CKM_SHA384, 0);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA512PrvHardSign, CKM_SHA512_RSA_PKCS, CKM_SHA512, 0);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA1PSSPrvHardSign, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA224PSSPrvHardSign, CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224, CKG_MGF1_SHA224);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA256PSSPrvHardSign, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA384PSSPrvHardSign, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384);
QX_RSA_HASH_PRV_HARD_LEAF(RSASHA512PSSPrvHardSign, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512);
#undef QX_RSA_HASH_PRV_HARD_LEAF

}  // namespace qx
