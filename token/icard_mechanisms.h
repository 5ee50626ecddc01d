// The token as the card's mechanisms see it: the card's mechanism list, key
// files and key commands, the card hash and the symmetric ciphers of its key
// slots. The card algorithm factory and every card algorithm hold this.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cryptoki.h"
#include "platform/qx_result.h"
#include "token/icard_files.h"

namespace qx {

// Virtual inheritance from ICardFiles means a token that also takes other roles built on
// ICardFiles, such as IStoreCard, holds one shared file and lock base. A file command then reaches
// the same object from every role. In this interface only AllocKeyFID, the CRT form of
// RSAWritePrvKey and GetHash have bodies, each returning QXR_NOT_SUPPORTED; a token must implement
// every other member.
class ICardMechanisms : public virtual ICardFiles {
public:
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) = 0;
    virtual CK_RV GetAlgRSALen(uint8_t* rsaLenByte) = 0;
    virtual uint8_t GetFipsCertification() = 0;
    virtual bool IsHardwareSupportAlg(CK_MECHANISM_TYPE type) = 0;

    // A free key file identifier for a new key (the object store chooses it).
    virtual CK_RV AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t* fid)
    {
        // A token that does not override this reports QXR_NOT_SUPPORTED, so a caller asking for a
        // new key file identifier must accept that code.
        return QXR_NOT_SUPPORTED;
    }

    // Asymmetric key files and key commands.
    virtual CK_RV CreateRSAReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV RSAGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV RSAWritePubKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                 const std::vector<uint8_t>& exponent) = 0;
    // Writes a private key given as modulus and private exponent. The overload below takes the CRT
    // parts instead and returns QXR_NOT_SUPPORTED unless a token overrides it.
    virtual CK_RV RSAWritePrvKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                 std::vector<uint8_t>& privateExponent, const std::vector<uint8_t>& publicExponent,
                                 bool withPublic) = 0;
    virtual CK_RV RSAWritePrvKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                 const std::vector<uint8_t>& publicExponent, const std::vector<uint8_t>& prime1,
                                 const std::vector<uint8_t>& prime2, const std::vector<uint8_t>& exponent1,
                                 const std::vector<uint8_t>& exponent2, const std::vector<uint8_t>& coefficient,
                                 bool withPublic)
    {
        return QXR_NOT_SUPPORTED;
    }
    virtual CK_RV RSASign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                          CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism, CK_ULONG saltLength) = 0;
    virtual CK_RV RSAPrvRawCipher(uint16_t fid, CK_ULONG saltLength, const uint8_t* data, CK_ULONG length, uint8_t* out,
                                  CK_ULONG* outLength) = 0;
    virtual CK_RV RSAReadPubKey(uint16_t fid, uint8_t* modulus, CK_ULONG* modulusLength, uint8_t* exponent,
                                CK_ULONG* exponentLength) = 0;
    virtual CK_RV CreateECCReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV ECCGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) = 0;
    virtual CK_RV ECCWritePrvKey(uint16_t fid, const uint8_t* data, CK_ULONG length) = 0;
    virtual CK_RV ECCWritePubKey(uint16_t fid, const uint8_t* data, CK_ULONG length) = 0;
    virtual CK_RV ECCReadPubKey(uint16_t fid, uint8_t* x, CK_ULONG* xLength, uint8_t* y, CK_ULONG* yLength) = 0;
    virtual CK_RV ECCSign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                          CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism) = 0;

    // Symmetric ciphers with keys kept in the card's key slots.
    virtual CK_RV AES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt) = 0;
    // keyId names a key slot on the card, not a file. The CBC forms take the IV as a writable
    // pointer, while AES_ECB_OP and DES_ECB_OP choose direction with their encrypt flag.
    virtual CK_RV AES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) = 0;
    virtual CK_RV AES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) = 0;
    virtual CK_RV DES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt) = 0;
    virtual CK_RV DES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) = 0;
    virtual CK_RV DES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) = 0;
    // Replaces the value held in the key slot keyId, which the cipher calls above then use.
    virtual CK_RV UpdateKey(uint32_t keyId, const uint8_t* value, CK_ULONG length) = 0;

    // Card hash.
    virtual CK_RV GetHash(CK_MECHANISM_TYPE mechanism, const uint8_t* data, CK_ULONG length, uint8_t* out)
    {
        // Without an override the token offers no card hash, and callers get QXR_NOT_SUPPORTED.
        return QXR_NOT_SUPPORTED;
    }
};

}  // namespace qx
