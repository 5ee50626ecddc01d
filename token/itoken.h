// The abstract token through which every upper layer reaches a token's card,
// and the factory that turns a newly found reader device into a token. Each
// layer holds only its role of the token (token/i*.h: the lock, the card's
// files, the store's, the card mechanisms' and the slot's); IToken is their
// union and adds what only the token's own commands use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stack>
#include <string>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "platform/cryptoki.h"
#include "platform/qx_result.h"
#include "token/iauth_manager.h"
#include "token/icard_mechanisms.h"
#include "token/islot_token.h"
#include "token/istore_card.h"

namespace qx {

class IFileCache;
class IFileSystem;
class IStore;
class AlgFactory;

// One record of the card's mechanism list (GET DATA 85).
struct CardMechRecord {
    uint32_t type;
    uint16_t minSize;
    uint16_t maxSize;
    uint32_t flags;
};

// Length of the cached PIN hash.
constexpr size_t kPinHashSize = 24;

class IToken : public virtual ISlotToken, public virtual ICardMechanisms, public IDevMatcher {
public:
    IToken();
    virtual ~IToken();
    IToken(const IToken&) = delete;
    IToken& operator=(const IToken&) = delete;

    // Double dispatch from the device: a token kind accepts or refuses a device.
    bool Init(const libusb_dev_t* dev) override { return false; }
    virtual bool IsCorrectStore() = 0;
    virtual CK_RV ClearContainerMapFile() = 0;

    // Card data.
    virtual CK_RV GetOEM_ID(uint8_t oemId[4]) = 0;
    virtual CK_RV GetTokenInfoFlag(uint32_t* flags) { return QXR_NOT_SUPPORTED; }

    // PIN and fingerprint log-in.
    virtual CK_RV VerifyPIN(uint32_t reference, const uint8_t* data, CK_ULONG length) = 0;
    virtual CK_RV VerifyFinger(CK_ULONG* finger) = 0;
    virtual CK_RV ReloadUserPin(uint32_t reference, const uint8_t* hash, CK_ULONG length) = 0;
    virtual CK_RV ChangePIN(uint32_t reference, const uint8_t* oldHash, CK_ULONG oldLength, const uint8_t* newHash,
                            CK_ULONG newLength) = 0;
    virtual CK_RV GetCachedPin(uint8_t* buffer, uint32_t* length);
    virtual CK_RV GetCacheUPinSha1(uint8_t* buffer, uint32_t* length);
    virtual CK_RV CacheUPin(const uint8_t* hash, uint32_t length);

    // Asymmetric decryption on the card.
    virtual CK_RV ECCDecrypt(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength) = 0;

    virtual CK_RV Sha1Hmac(const uint8_t* data, CK_ULONG length, uint8_t* out) = 0;
    virtual CK_RV GetMechanismHW(uint32_t* list, uint32_t* count) = 0;

    // Collaborators, created on first use and owned by the token; null when
    // they cannot be made yet (callers report CKR_GENERAL_ERROR).
    virtual IFileCache* GetFileCache() = 0;

    // Token information file.
    virtual CK_RV SetTokenInfoFlag(uint32_t flags) = 0;
    virtual CK_RV SetTries(uint32_t reference, uint8_t maximum, uint8_t remaining) = 0;
    virtual void Logout(uint32_t reference) = 0;

    // Card HMAC.
    virtual CK_RV SetHmacKeyValue(const uint8_t* key, CK_ULONG length) { return QXR_NOT_SUPPORTED; }
    virtual CK_RV GetHmacResult(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength)
    {
        return QXR_NOT_SUPPORTED;
    }

    // Device handling. The top of the temporary stack wins.
    qx_dev_t* GetDev() const;
    void SetDev(qx_dev_t* dev);
    CK_RV PushTempDev(qx_dev_t* dev);
    qx_dev_t* PopTempDev();
    bool HasTempDev() const { return !tempDevs.empty(); }
    std::string GetSymbolLink() const override;
    bool IsSame(qx_dev_t* other) const override;
    bool IsDeviceGone() const override { return dev != nullptr && dev->IsGone(); }
    static int ComPareAtr(const uint8_t* atr1, const uint8_t* atr2, size_t length, const uint8_t* mask);

protected:
    uint8_t pinHash[kPinHashSize] = {};
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms;
    uint32_t pinHashLen = 0;
    std::stack<qx_dev_t*> tempDevs;
    qx_dev_t* dev = nullptr;
};

// Token kinds register a creator at load time; the slot manager asks the
// factory for a token when a new reader device appears.
class TokenFactory {
public:
    using Creator = ISlotToken* (*)(qx_dev_t* dev);
    static constexpr size_t kMaxCreators = 128;
    // A null creator is ignored; a registration beyond the table is refused (false).
    static bool RegisterTokenCallback(Creator creator);
    // The first token a creator makes; the caller then owns it and its device.
    static ISlotToken* CreateToken(qx_dev_t* dev);
};

// Upward seam: the layers above the token register how to build the token's
// collaborators (file cache, file system, object store, card algorithm
// factory). Each maker returns an owning pointer whose deleter it chose, so
// the token can destroy objects whose types it never sees. A missing maker
// makes the matching getter return null.
struct TokenCollaboratorMakers {
    // File cache named after the serial: table file, record count, heap units.
    std::function<std::shared_ptr<IFileCache>(ICardFiles* token, const std::string& serialHex, uint16_t tableFid,
                                              uint32_t records, uint32_t heapUnits)>
        fileCache;
    std::function<std::shared_ptr<IFileSystem>(IFileCache* cache, ICardFiles* token, uint16_t tableFid,
                                               const std::string& serialHex)>
        fileSystem;
    std::function<std::shared_ptr<IStore>(IFileSystem* fs, IStoreCard* token, const std::string& serialHex)> store;
    // The authentication manager (built with the PIN log-in; until then the
    // token has none and a lost log-in is not restored).
    std::function<std::unique_ptr<IAuthManager>(IToken* token)> authManager;
    // The card algorithm factory (RegHardAlg).
    std::function<std::shared_ptr<AlgFactory>(ICardMechanisms* token)> algFactory;
    // Builds the token's mechanism map from the card's records (the built-in
    // tables of the card mechanism layer). Without it the map holds the
    // card's records as sent.
    std::function<void(const std::vector<CardMechRecord>& records,
                       std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>& mechanisms)>
        mechanismMap;
    // Forwards AllocKeyFID to an existing store.
    std::function<CK_RV(IStore* store, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t* fid)> allocKeyFid;
    // The file cache's change count (IFileCache::ChangeCount); without it the
    // token keeps no value read from the card's files.
    std::function<uint32_t(IFileCache* cache)> cacheChangeCount;
    // Forwards CheckUpdate to an existing store: refreshes it from the card,
    // or with `full` forgets everything and reloads the file table.
    std::function<CK_RV(IStore* store, bool full)> refreshStore;
};

// Registration happens during static initialisation; a second call for the
// same member replaces the first.
TokenCollaboratorMakers& GetTokenCollaboratorMakers();

}  // namespace qx
