// A card for the card mechanism tests: every key, cipher and file command
// fails as a card without the key would, so a test overrides only the
// commands it watches. The lock is always granted.
#pragma once

#include <cstdint>
#include <vector>

#include "token/icard_mechanisms.h"

namespace qxtest {

// Each override gives the answer of a card that does nothing: CKR_DEVICE_ERROR from commands, 0
// from GetFipsCertification and false from IsHardwareSupportAlg. A derived test class, such as
// RecordingToken or ListingToken, overrides only what it records or scripts, and any other command
// the code under test reaches returns an error instead of a made-up success.
class FakeMechToken : public qx::ICardMechanisms {
public:
    // Lock and Unlock succeed so that code which brackets its card work with them gets as far as
    // the command under test.
    CK_RV Lock() override { return CKR_OK; }
    CK_RV Unlock() override { return CKR_OK; }

    // File commands fail; RecordingToken overrides only DeleteFile, to log the cleanup after a
    // refused key write.
    CK_RV ReadBinary(uint16_t, uint8_t*, uint32_t, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV WriteBinary(uint16_t, uint32_t, const uint8_t*, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV GetFileSize(uint16_t, uint32_t*) override { return CKR_DEVICE_ERROR; }
    CK_RV SelectFile(uint16_t) override { return CKR_DEVICE_ERROR; }
    CK_RV CreateFile(uint16_t, uint32_t, uint8_t, uint8_t, uint8_t) override { return CKR_DEVICE_ERROR; }
    CK_RV DeleteFile(uint16_t) override { return CKR_DEVICE_ERROR; }

    // With IsHardwareSupportAlg false and the mechanism queries failing, a factory built on this
    // fake sees no card mechanisms unless a subclass lists one.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG*) override { return CKR_DEVICE_ERROR; }
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) override { return CKR_DEVICE_ERROR; }
    CK_RV GetAlgRSALen(uint8_t*) override { return CKR_DEVICE_ERROR; }
    uint8_t GetFipsCertification() override { return 0; }
    bool IsHardwareSupportAlg(CK_MECHANISM_TYPE) override { return false; }

    CK_RV CreateRSAReference(uint16_t, uint16_t, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV RSAGenerateKeyPair(uint16_t, uint16_t, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV RSAWritePubKey(uint16_t, const std::vector<uint8_t>&, const std::vector<uint8_t>&) override
    {
        return CKR_DEVICE_ERROR;
    }
    // Overriding this overload hides the base's other RSAWritePrvKey overloads from name lookup;
    // the using-declaration after it brings them back into scope.
    CK_RV RSAWritePrvKey(uint16_t, const std::vector<uint8_t>&, std::vector<uint8_t>&, const std::vector<uint8_t>&,
                         bool) override
    {
        return CKR_DEVICE_ERROR;
    }
    using qx::ICardMechanisms::RSAWritePrvKey;
    CK_RV RSASign(uint16_t, const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*, CK_MECHANISM_TYPE, CK_ULONG) override
    {
        return CKR_DEVICE_ERROR;
    }
    CK_RV RSAPrvRawCipher(uint16_t, CK_ULONG, const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*) override
    {
        return CKR_DEVICE_ERROR;
    }
    CK_RV RSAReadPubKey(uint16_t, uint8_t*, CK_ULONG*, uint8_t*, CK_ULONG*) override { return CKR_DEVICE_ERROR; }
    CK_RV CreateECCReference(uint16_t, uint16_t, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV ECCGenerateKeyPair(uint16_t, uint16_t, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV ECCWritePrvKey(uint16_t, const uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV ECCWritePubKey(uint16_t, const uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV ECCReadPubKey(uint16_t, uint8_t*, CK_ULONG*, uint8_t*, CK_ULONG*) override { return CKR_DEVICE_ERROR; }
    CK_RV ECCSign(uint16_t, const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*, CK_MECHANISM_TYPE) override
    {
        return CKR_DEVICE_ERROR;
    }

    // UpdateKey is the command that writes a secret key into a numbered card slot; the cipher
    // commands here take the same slot number as their first argument.
    CK_RV AES_ECB_OP(uint32_t, const uint8_t*, uint8_t*, CK_ULONG, bool) override { return CKR_DEVICE_ERROR; }
    CK_RV AES_Encrypt_CBC(uint32_t, uint8_t*, const uint8_t*, uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV AES_Decrypt_CBC(uint32_t, uint8_t*, const uint8_t*, uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV DES_ECB_OP(uint32_t, const uint8_t*, uint8_t*, CK_ULONG, bool) override { return CKR_DEVICE_ERROR; }
    CK_RV DES_Encrypt_CBC(uint32_t, uint8_t*, const uint8_t*, uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV DES_Decrypt_CBC(uint32_t, uint8_t*, const uint8_t*, uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV UpdateKey(uint32_t, const uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
};

}  // namespace qxtest
