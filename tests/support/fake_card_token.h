// A token whose card holds its files in a directory: every process that
// opens the same directory sees the same card. Counts the file commands this
// process sends and can fail or die in the middle of a write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "token/itoken.h"

namespace qx {
namespace card_fake {

struct CardCommand {
    char kind;  // S select/size, R read, W write, C create, D delete, L list
    uint16_t fid;
    uint32_t offset;
    uint32_t length;
};

class FakeCardToken : public IToken {
public:
    explicit FakeCardToken(std::string cardDir) : dir_(std::move(cardDir)) {}

    // File commands over the directory.
    CK_RV ReadBinary(uint16_t fid, uint8_t* buffer, uint32_t offset, uint32_t length) override;
    CK_RV WriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length) override;
    CK_RV GetFileSize(uint16_t fid, uint32_t* size) override;
    CK_RV SelectFile(uint16_t fid) override;
    CK_RV CreateFile(uint16_t fid, uint32_t size, uint8_t a1, uint8_t a2, uint8_t a3) override;
    CK_RV DeleteFile(uint16_t fid) override;
    CK_RV GetFileList(std::vector<uint16_t>& fids) override;

    std::vector<CardCommand> log;
    // Access bytes of the last CREATE FILE.
    uint8_t lastAccess[3] = {};
    // Next write fails before touching the card; or fails after it.
    bool failNextWrite = false;
    bool tearNextWrite = false;
    // Next write reaches the card, then the process is killed.
    bool dieAfterNextWrite = false;
    // Next read of this FID fails.
    uint16_t failReadOf = 0;
    // Next deletion fails before touching the card.
    bool failNextDelete = false;
    // Every deletion fails before touching the card.
    bool refuseDeletes = false;
    // When not negative: that many writes succeed, then one fails before touching the card.
    int writesBeforeFailure = -1;
    // Power cut: when not negative, that many commands of any kind run, then
    // the next one is cut: it runs on the card or not (cutCommandRuns), its
    // answer is lost, and every command after it fails until powerCut is
    // cleared.
    int commandsBeforeCut = -1;
    bool cutCommandRuns = false;
    bool powerCut = false;

    std::string PathOf(uint16_t fid) const;
    // The log-in state the store asks about (none: nobody is logged in).
    IAuthManager* auth = nullptr;

    bool IsCorrectStore() override { return false; }
    // The directory's card has no device to exclude other users from: the
    // token lock the file cache and the store take first is always granted.
    CK_RV Lock() override { return CKR_OK; }
    CK_RV Unlock() override { return CKR_OK; }
    CK_RV ClearContainerMapFile() override { return QXR_NOT_SUPPORTED; }
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override { return QXR_NOT_SUPPORTED; }
    CK_RV GenerateRandom(uint8_t* buffer, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetSerialNumber(uint8_t serial[kSerialSize]) override { return QXR_NOT_SUPPORTED; }
    CK_RV LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetOEM_ID(uint8_t oemId[4]) override { return QXR_NOT_SUPPORTED; }
    CK_RV VerifyPIN(uint32_t reference, const uint8_t* data, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV VerifyFinger(CK_ULONG* finger) override { return QXR_NOT_SUPPORTED; }
    CK_RV ReloadUserPin(uint32_t reference, const uint8_t* hash, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV ChangePIN(uint32_t reference, const uint8_t* oldHash, CK_ULONG oldLength, const uint8_t* newHash, CK_ULONG newLength) override { return QXR_NOT_SUPPORTED; }
    CK_RV CreateRSAReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override { return QXR_NOT_SUPPORTED; }
    CK_RV RSAGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override { return QXR_NOT_SUPPORTED; }
    CK_RV RSAWritePubKey(uint16_t fid, const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) override { return QXR_NOT_SUPPORTED; }
    CK_RV RSAWritePrvKey(uint16_t fid, const std::vector<uint8_t>& modulus, std::vector<uint8_t>& privateExponent, const std::vector<uint8_t>& publicExponent, bool withPublic) override { return QXR_NOT_SUPPORTED; }
    CK_RV RSASign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature, CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism, CK_ULONG saltLength) override { return QXR_NOT_SUPPORTED; }
    CK_RV RSAPrvRawCipher(uint16_t fid, CK_ULONG saltLength, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) override { return QXR_NOT_SUPPORTED; }
    CK_RV RSAReadPubKey(uint16_t fid, uint8_t* modulus, CK_ULONG* modulusLength, uint8_t* exponent, CK_ULONG* exponentLength) override { return QXR_NOT_SUPPORTED; }
    CK_RV CreateECCReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override { return QXR_NOT_SUPPORTED; }
    CK_RV ECCGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override { return QXR_NOT_SUPPORTED; }
    CK_RV ECCWritePrvKey(uint16_t fid, const uint8_t* data, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV ECCWritePubKey(uint16_t fid, const uint8_t* data, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV ECCReadPubKey(uint16_t fid, uint8_t* x, CK_ULONG* xLength, uint8_t* y, CK_ULONG* yLength) override { return QXR_NOT_SUPPORTED; }
    CK_RV ECCSign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature, CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism) override { return QXR_NOT_SUPPORTED; }
    CK_RV ECCDecrypt(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) override { return QXR_NOT_SUPPORTED; }
    CK_RV AES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt) override { return QXR_NOT_SUPPORTED; }
    CK_RV AES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV AES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV DES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt) override { return QXR_NOT_SUPPORTED; }
    CK_RV DES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV DES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV UpdateKey(uint32_t keyId, const uint8_t* value, CK_ULONG length) override { return QXR_NOT_SUPPORTED; }
    CK_RV Sha1Hmac(const uint8_t* data, CK_ULONG length, uint8_t* out) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetAlgRSALen(uint8_t* rsaLenByte) override { return QXR_NOT_SUPPORTED; }
    uint8_t GetFipsCertification() override { return 0; }
    CK_RV GetMechanismHW(uint32_t* list, uint32_t* count) override { return QXR_NOT_SUPPORTED; }
    bool IsHardwareSupportAlg(CK_MECHANISM_TYPE type) override { return false; }
    IFileCache* GetFileCache() override { return nullptr; }
    IFileSystem* GetFileSystem() override { return nullptr; }
    IStore* GetStore() override { return nullptr; }
    IAuthManager* GetAuthManager() override { return auth; }
    AlgFactory* GetAlgFactory() override { return nullptr; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override { return QXR_NOT_SUPPORTED; }
    CK_RV SetTokenInfoLabel(const char* label) override { return QXR_NOT_SUPPORTED; }
    CK_RV SetTokenInfoFlag(uint32_t flags) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetTimeOut(uint32_t* timeout) override { return QXR_NOT_SUPPORTED; }
    CK_RV SetTimeOut(uint32_t timeout) override { return QXR_NOT_SUPPORTED; }
    CK_RV SetTries(uint32_t reference, uint8_t maximum, uint8_t remaining) override { return QXR_NOT_SUPPORTED; }
    void Logout(uint32_t reference) override {}
    CK_RV doGetFingerCount(uint8_t* buffer, CK_ULONG* length) override { return QXR_NOT_SUPPORTED; }
    CK_RV doVerifyFinger(CK_ULONG* finger) override { return QXR_NOT_SUPPORTED; }
    CK_RV doEnrollFinger(uint32_t finger, uint32_t step, uint8_t* done) override { return QXR_NOT_SUPPORTED; }
    CK_RV doDeleteFinger(uint32_t finger) override { return QXR_NOT_SUPPORTED; }
    CK_RV doClearFinger() override { return QXR_NOT_SUPPORTED; }
    bool isBioActive() override { return false; }

private:
    // The power knob's verdict on the command being sent: CKR_OK, or the
    // failure it answers with; `runs`: whether it acts on the card.
    CK_RV Power(bool& runs);

    std::string dir_;
};

// Card-file helpers for the test's own setup and checks.
std::vector<uint8_t> ReadCardFile(const std::string& dir, uint16_t fid);
void WriteCardFile(const std::string& dir, uint16_t fid, const std::vector<uint8_t>& bytes);
std::string MakeCardDir();
void RemoveCardDir(const std::string& dir);

}  // namespace card_fake
}  // namespace qx
