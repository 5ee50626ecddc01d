// The aRune Zarq token: one object per inserted reader, owning the device,
// the token's cross-process mutex, the secure-channel state and the lazily
// built collaborators. Card command families live in token_*.cpp files.
//
// Lock order, written once: slot mutex -> tokenMutex -> device mutex -> store
// write mutex -> file cache lock (the process's, then the segment's). Lock()
// takes tokenMutex and the device mutex; every card command runs under them
// (im_TransmitAPDU). The store and the file cache may reach the card while
// they hold their own locks, so each of their entry points takes Lock() first
// (recursive within a thread): no process then holds a later lock while it
// waits for tokenMutex.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "token/apdu.h"
#include "token/counted_memo.h"
#include "token/itoken.h"
#include "token/secure_messaging.h"

namespace qx {

class CProcessMutex;

constexpr uint16_t kZarqVendorId = 0x3A7D;
constexpr uint16_t kFidMF = 0x3F00;
constexpr uint16_t kFidADF = 0x5D17;
constexpr uint16_t kFidTokenTable = 0x6F01;
constexpr uint16_t kFidContainerMap = 0x2400;

// The token's cross-process mutex is this prefix and the reader's symbolic link.
constexpr char kTokenMutexPrefix[] = "aRuneZarq_pcsc_mutex_";

// GET DATA tags (00 CA 01 tag).
constexpr uint8_t kTagCardId = 0x81;  // OEM id 0..3, serial 4..11
constexpr uint8_t kTagMemory = 0x82;
constexpr uint8_t kTagVersion = 0x83;
constexpr uint8_t kTagBufferSize = 0x84;  // byte 0: buffer size in KB
constexpr uint8_t kTagMechanisms = 0x85;
constexpr uint8_t kTagChannel = 0x86;

// Status of the key agreed with the card for key material sent without
// secure messaging.
enum class ShareKeyState : uint8_t { None, Ready, Refused, Tampered };

class CTokenZarq : public IToken {
public:
    CTokenZarq();
    ~CTokenZarq() override;

    // Creator registered with the token factory.
    static IToken* CreateCTokenZarq(qx_dev_t* dev);

    bool Init(const libusb_dev_t* dev) override;
    // Binds a device of any kind (tests use scripted devices): vendor and
    // product identifiers as the reader reports them.
    bool InitWithDevice(qx_dev_t* dev, uint16_t vendorId, uint16_t productId);

    bool IsCorrectStore() override;
    CK_RV Lock() override;
    CK_RV Unlock() override;

    // ---- card command exchange ----
    // Returns the card's status word, kExchangeFailed, kExchangeBadCommand or kExchangeNoAnswer.
    // `resp`/`respLen` may both be null; *respLen is the capacity on entry.
    uint16_t im_TransmitAPDU(const APDU& apdu, uint8_t* resp, uint32_t* respLen, bool expectData);
    // Encodes a command plainly or under secure messaging; 0 or 7.
    CK_RV im_BuildSafeAPDU(const APDU& apdu, uint8_t* out, uint32_t* length, bool expectData);

    // ---- connection and secure channel ----
    CK_RV ConnectAndSetenv();
    CK_RV GetInitKey(const uint8_t encKey[16], const uint8_t macKey[16]);
    CK_RV cmdGenerateInitKey(const uint8_t encKey[16], const uint8_t macKey[16], uint8_t* response,
                             uint32_t* responseLength, uint8_t cipherKind);
    CK_RV cmdGetICV_Auth(const uint8_t cardChallenge[8], uint8_t cipherKind);
    CK_RV ReSelectADF();
    CK_RV ConnectToken() { return CKR_OK; }
    // Opens the connection (and channel) now, as a command would; 0 or 0x30.
    CK_RV EnsureConnected();
    // After an exchange that got no answer: the reader brings the card up
    // again if it lost power, and the next command opens the connection anew.
    void DropConnection();

    // ---- card data ----
    CK_RV cmdGetData(uint8_t tag, uint8_t* buffer, uint32_t capacity);
    // Same command; *length is the capacity in and the reply length out.
    CK_RV cmdGetData(uint8_t tag, uint8_t* buffer, uint32_t* length);
    CK_RV GetSerialNumber(uint8_t serial[kSerialSize]) override;
    CK_RV GetOEM_ID(uint8_t oemId[4]) override;
    CK_RV SetOEM_ID(const uint8_t oemId[4]);
    CK_RV GenerateRandom(uint8_t* buffer, CK_ULONG length) override;

    // ---- key agreement for key material sent without secure messaging ----
    // 0 when the random generator cannot be seeded, else 1.
    int _GenerateShareKey();
    // 1 when encrypted in place, 0 when no key exists (data unchanged).
    int _EncryptSensitiveData(uint8_t* data, uint32_t length);
    // What key writers call before sending key material: nothing under secure
    // messaging; else agree a key and encrypt. CKR_OK means send the buffer as
    // it now is; CKR_DEVICE_ERROR (wrong key confirmation: the exchange was
    // tampered with; or no answer to the agreement) or CKR_DATA_LEN_RANGE (agreed key, length not whole
    // blocks) mean the write must not happen.
    // Callers hold the token's lock (Lock) across this and the write, so no
    // other process can power the card up in between.
    CK_RV PrepareSensitiveData(uint8_t* data, uint32_t length);
    ShareKeyState GetShareKeyState() const { return shareKeyState; }
    // The card loses its half on every power-up: a new connection, a seen
    // reset or a failed exchange forget the host's half too.
    void ForgetShareKey();

    // ---- security environment and key commands (token_key_commands.cpp) ----
    // One MANAGE SECURITY ENVIRONMENT; one PERFORM SECURITY OPERATION whose
    // reply goes to `out` (*outLength: capacity in, length out; both may be null).
    CK_RV cmdSetMSE(uint8_t p1, uint8_t p2, uint32_t length, const uint8_t* data);
    CK_RV cmdSetPSO(uint8_t p1, uint8_t p2, uint32_t length, const uint8_t* data, uint8_t* out, uint32_t* outLength,
                    uint32_t le);
    // One entry of the current directory's key file; the value is sent as given.
    CK_RV cmdInstallSecretKey(uint8_t kind, uint8_t keyId, uint8_t a1, uint8_t a2, const uint8_t* value,
                              uint32_t length, uint8_t tries, uint8_t p1);

    // ---- card hash, HMAC and symmetric ciphers (token_card_crypto.cpp) ----
    // Raw compression state of whole blocks (no padding), words big-endian.
    CK_RV GetMiddleHashValue(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t capacity);
    // kind 1 RSA, 2 EC. `out` (null or at least the digest length) gets the card's hash.
    CK_RV cmdSetHash(uint16_t fid, const uint8_t* data, uint32_t length, CK_MECHANISM_TYPE mechanism, uint8_t kind,
                     CK_ULONG saltLength, uint8_t* out);
    CK_RV GetHash(CK_MECHANISM_TYPE mechanism, const uint8_t* data, CK_ULONG length, uint8_t* out) override;
    CK_RV SetHmacKeyValue(const uint8_t* key, CK_ULONG length) override;
    CK_RV GetHmacResult(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) override;
    CK_RV cmd_Symmetric_Alg_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, uint32_t length, uint8_t alg,
                               uint32_t block, bool encrypt);
    CK_RV ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, uint8_t alg, uint32_t block,
                 bool encrypt);
    CK_RV Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length, uint8_t alg,
                      uint32_t block);
    CK_RV Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length, uint8_t alg,
                      uint32_t block);
    // Data bytes per hash or cipher command: the card buffer less room for the
    // command around them, never below one 64-byte block.
    uint32_t CardCryptoChunk() const;

    // ---- files ----
    CK_RV ClearContainerMapFile() override;
    CK_RV ReadBinary(uint16_t fid, uint8_t* buffer, uint32_t offset, uint32_t length) override;
    CK_RV WriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length) override;
    CK_RV GetFileSize(uint16_t fid, uint32_t* size) override;
    CK_RV SelectFile(uint16_t fid) override;
    CK_RV CreateFile(uint16_t fid, uint32_t size, uint8_t a1, uint8_t a2, uint8_t a3) override;
    CK_RV DeleteFile(uint16_t fid) override;
    CK_RV GetFileList(std::vector<uint16_t>& fids) override;
    CK_RV cmdCreateDF(uint16_t fid, const uint8_t name[16], uint16_t size, uint8_t a1, uint8_t a2, uint8_t a3);
    CK_RV cmdCreateSecretFile(uint16_t fid, uint8_t kind, uint8_t a1, uint8_t a2);
    // algorithm 1 RSA, 2 EC.
    CK_RV cmdCreateAsymKeyPubFile(uint16_t fid, uint8_t algorithm, uint16_t bits);
    CK_RV cmdCreateAsymKeyPriFile(uint16_t fid, uint8_t algorithm, uint16_t bits);
    CK_RV cmdCreateAsymKeyPriFile(uint16_t fid, uint8_t algorithm, uint16_t bits, uint8_t a1, uint8_t a2, uint8_t a3);
    // Bytes moved per READ/UPDATE BINARY.
    uint32_t ChunkSize() const;

    // ---- mechanisms ----
    CK_RV RegHardAlg();
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    CK_RV GetMechanismHW(uint32_t* list, uint32_t* count) override;
    bool IsHardwareSupportAlg(CK_MECHANISM_TYPE type) override;
    CK_RV GetAlgRSALen(uint8_t* rsaLenByte) override;
    uint8_t GetFipsCertification() override { return sm.fipsKdf; }

    // ---- collaborators ----
    IFileCache* GetFileCache() override;
    IFileSystem* GetFileSystem() override;
    IStore* GetStore() override;
    IAuthManager* GetAuthManager() override;
    AlgFactory* GetAlgFactory() override { return algFactory.get(); }
    CK_RV AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t* fid) override;
    const std::string& GetSerialHex() const { return serialHex; }

    // ---- log-in state ----
    bool IsLogIn() override { return userLoggedIn || soLoggedIn; }
    void Logout(uint32_t reference) override;

    // ---- state read by the other command families and by tests ----
    bool SmOn() const { return smOn != 0; }
    uint8_t CipherKind() const { return sm.cipherKind; }
    bool FipsKdf() const { return sm.fipsKdf != 0; }
    bool IsFingerprintToken() const { return isFingerprintToken != 0; }
    bool IsConnected() const { return connected != 0; }
    uint32_t BufSize() const { return bufSize; }
    bool ShortChunks() const { return shortChunks != 0; }
    void SetInPkiInit(bool on) { inPkiInit = on ? 1 : 0; }
    void SetUserLoggedIn(bool on) { userLoggedIn = on ? 1 : 0; }
    void SetSoLoggedIn(bool on) { soLoggedIn = on ? 1 : 0; }

    // ---- operations of the command families built with later features ----
    CK_RV LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record) override;
    CK_RV VerifyPIN(uint32_t reference, const uint8_t* data, CK_ULONG length) override;
    CK_RV VerifyFinger(CK_ULONG* finger) override;
    CK_RV ReloadUserPin(uint32_t reference, const uint8_t* hash, CK_ULONG length) override;
    CK_RV ChangePIN(uint32_t reference, const uint8_t* oldHash, CK_ULONG oldLength, const uint8_t* newHash,
                    CK_ULONG newLength) override;
    CK_RV CreateRSAReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV RSAGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV RSAWritePubKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                         const std::vector<uint8_t>& exponent) override;
    CK_RV RSAWritePrvKey(uint16_t fid, const std::vector<uint8_t>& modulus, std::vector<uint8_t>& privateExponent,
                         const std::vector<uint8_t>& publicExponent, bool withPublic) override;
    using IToken::RSAWritePrvKey;
    CK_RV RSASign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature, CK_ULONG* signatureLength,
                  CK_MECHANISM_TYPE mechanism, CK_ULONG saltLength) override;
    CK_RV RSAPrvRawCipher(uint16_t fid, CK_ULONG saltLength, const uint8_t* data, CK_ULONG length, uint8_t* out,
                          CK_ULONG* outLength) override;
    CK_RV RSAReadPubKey(uint16_t fid, uint8_t* modulus, CK_ULONG* modulusLength, uint8_t* exponent,
                        CK_ULONG* exponentLength) override;
    CK_RV CreateECCReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV ECCGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) override;
    CK_RV ECCWritePrvKey(uint16_t fid, const uint8_t* data, CK_ULONG length) override;
    CK_RV ECCWritePubKey(uint16_t fid, const uint8_t* data, CK_ULONG length) override;
    CK_RV ECCReadPubKey(uint16_t fid, uint8_t* x, CK_ULONG* xLength, uint8_t* y, CK_ULONG* yLength) override;
    CK_RV ECCSign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature, CK_ULONG* signatureLength,
                  CK_MECHANISM_TYPE mechanism) override;
    CK_RV ECCDecrypt(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) override;
    CK_RV AES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt) override;
    CK_RV AES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override;
    CK_RV AES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override;
    CK_RV DES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt) override;
    CK_RV DES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override;
    CK_RV DES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length) override;
    CK_RV UpdateKey(uint32_t keyId, const uint8_t* value, CK_ULONG length) override;
    CK_RV Sha1Hmac(const uint8_t* data, CK_ULONG length, uint8_t* out) override;
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_RV SetTokenInfoLabel(const char* label) override;
    CK_RV SetTokenInfoFlag(uint32_t flags) override;
    CK_RV GetTimeOut(uint32_t* timeout) override;
    CK_RV SetTimeOut(uint32_t timeout) override;
    CK_RV SetTries(uint32_t reference, uint8_t maximum, uint8_t remaining) override;
    CK_RV doGetFingerCount(uint8_t* buffer, CK_ULONG* length) override;
    CK_RV doVerifyFinger(CK_ULONG* finger) override;
    CK_RV doEnrollFinger(uint32_t finger, uint32_t step, uint8_t* done) override;
    CK_RV doDeleteFinger(uint32_t finger) override;
    CK_RV doClearFinger() override;
    bool isBioActive() override;

    // ---- token information, PIN commands (token_info.cpp, token_pin.cpp) ----
    CK_RV GetTokenInfoFlag(uint32_t* flags) override;
    CK_RV GetFreePublicSize(uint32_t* size) override;
    // The whole 48-byte token-information record.
    CK_RV SetTokenInfo(const uint8_t* record, uint32_t length);
    CK_RV GetTokenModel(uint8_t* buffer, uint32_t size);
    // PIN status flags after a verification answered `sw`; 0, 0xA0, 0xA4 or
    // the token-information file's failure.
    CK_RV SetUserTokenInfoFlag(uint16_t sw, bool changed);
    CK_RV SetSoTokenInfoFlag(uint16_t sw, bool changed);
    // Status word of an empty VERIFY (tries left in *tries for 63Cx).
    uint16_t cmdGetPinErrCount(uint8_t p2, uint8_t* tries);
    // VERIFY with the cryptogram of a fresh challenge under `hash`.
    uint16_t cmdExternalAuth(uint8_t p2, const uint8_t* hash, uint32_t length);
    CK_RV cmdUpdateExternalAuthKey(uint8_t keyId, const uint8_t* hash, uint32_t length, uint8_t maximum,
                                   uint8_t remaining);
    CK_RV GetPinMaxTries(uint32_t reference, uint8_t* count);
    CK_RV GetPinLeftTries(uint32_t reference, uint8_t* count);
    // Re-authentication inside a command: VERIFY with the cached hash only,
    // never a file access (the interrupted command's file stays selected).
    CK_RV ReVerifyCachedPin(uint32_t reference);
    // The reference whose hash is cached (0: none), kept by the auth manager.
    void SetCachedPinReference(uint32_t reference) { cachedPinRef = reference; }
    uint32_t CachedPinReference() const { return pinHashLen != 0 ? cachedPinRef : 0; }
    bool UserLoggedIn() const { return userLoggedIn != 0; }
    bool SoLoggedIn() const { return soLoggedIn != 0; }

protected:
    uint32_t cachedPinRef = 0;
    // CREATE FILE with one template; `data` is the template.
    CK_RV SendCreateFile(const std::vector<uint8_t>& data);
    // Builds the mechanism tables on first use, once, under the token lock;
    // a failed build is tried again by the next query.
    CK_RV EnsureMechanisms();
    // Reads the card's mechanism list into the tables (EnsureMechanisms only).
    CK_RV InitMechanism();
    // The serial text that names the collaborators; false when unreadable.
    bool EnsureSerialHex();
    // The host challenge of the next channel opening, fresh for each one so a
    // recorded card answer cannot be replayed; false without random bytes.
    virtual bool NextHostChallenge(uint8_t challenge[8]);

    SmState sm;  // sessionEncKey, sessionMacKey, icv, cipherKind, fipsKdf
    uint8_t smOn = 1;
    uint8_t isFingerprintToken = 0;
    uint8_t rsaLenByte = 0;
    uint32_t hwMechs[128] = {};
    uint32_t hwMechCount = 0;
    uint32_t bufSize = 1024;
    std::shared_ptr<IFileCache> fileCache;
    // The idle time-out, read at every slot lock.
    CountedMemo timeOutMemo;
    // The card's free memory. It changes only with the card's files, and
    // every command of this process but GET DATA drops it.
    CountedMemo freeMemoryMemo;
    std::shared_ptr<IFileSystem> fileSystem;
    std::shared_ptr<IStore> store;
    std::unique_ptr<IAuthManager> authManager;
    std::shared_ptr<AlgFactory> algFactory;
    uint8_t connected = 0;
    uint8_t userLoggedIn = 0;
    uint8_t soLoggedIn = 0;
    // Set once the tables are complete; they never change after that.
    std::atomic<bool> mechInitialised{false};
    uint8_t adfSelected = 0;
    uint8_t inPkiInit = 0;
    uint8_t oemChecked = 0;
    // The device lock reported a power-up since this process's last exchange;
    // the next exchange repairs first.
    uint8_t powerUpSeen = 0;
    std::string serialHex;
    std::unique_ptr<CProcessMutex> tokenMutex;
    uint8_t shareKey[16] = {};
    ShareKeyState shareKeyState = ShareKeyState::None;
    uint8_t shortChunks = 1;
    // Host challenge of the channel opening in progress.
    uint8_t hostChallenge[8] = {};
};

}  // namespace qx
