// A token and reader device without a card, for the slot manager, slot lock,
// idle time-out and notification tests: log-in state, time-out, an optional
// cross-process lock named after the reader, and counters of what was done.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/monitor/qx_dev.h"
#include "platform/process_mutex.h"
#include "token/iauth_manager.h"
#include "token/islot_token.h"

namespace qxtest {

// A reader that only the fake token accepts.
class FakeDev : public qx::qx_dev_t {
public:
    explicit FakeDev(const std::string& name) : qx::qx_dev_t(name) {}
    // Reports no match for any matcher; the fake token creator recognises a FakeDev by its type
    // instead.
    bool Match(qx::IDevMatcher*) const override { return false; }
    bool IsSameAs(const qx::qx_dev_t* other) const override
    {
        // Two readers are the same when their names are equal; null is never the same.
        return other != nullptr && other->GetName() == GetName();
    }
    uint32_t getReaderCardStatus() override { return 0; }
    uint32_t Lock() override { return 0; }
    uint32_t Unlock() override { return 0; }
    // Returns 5, not the 0 its Lock and Unlock return, and writes nothing to the output buffers,
    // so no exchange through this reader yields a response.
    uint32_t Transmit(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint8_t*, uint8_t*) override { return 5; }
};

class FakeToken;

// Log-in state is not kept here: it reads and clears the user and so flags of its FakeToken and
// counts what it did.
class FakeAuth : public qx::IAuthManager {
public:
    explicit FakeAuth(FakeToken* token) : token_(token) {}
    CK_RV GetRefByP11Type(CK_USER_TYPE type, uint32_t* ref) override;
    CK_RV GetAuthInfo(uint32_t ref, qx::AuthInfo* info) override;
    CK_RV Deauthenticate(uint32_t ref) override;
    CK_RV CancelAuthenticate() override
    {
        ++cancels;
        return CKR_OK;
    }
    CK_RV GetRefByMiniDriverID(uint32_t, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetChallenge(uint8_t*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV ForgetChallenge() override { return CKR_OK; }
    CK_RV ReAuthenticate() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Authentication and PIN changes are not supported, so log-in state changes only by writing
    // the token's user and so fields or through Deauthenticate.
    CK_RV Authenticate(uint32_t, const uint8_t*, CK_ULONG, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV AuthenticateChallenge(uint32_t, const uint8_t*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SetLoginFlag(uint8_t) override { return CKR_OK; }
    CK_RV ChangeAuthenticator(uint32_t, const uint8_t*, CK_ULONG, const uint8_t*, CK_ULONG) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV UnblockAuthenticator(uint32_t, const uint8_t*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Fixed counts: 6 tries at most and 5 left, whatever the reference.
    CK_RV GetAuthMaxTries(uint32_t, uint32_t* count) override
    {
        *count = 6;
        return CKR_OK;
    }
    CK_RV GetAuthLeftTries(uint32_t, uint32_t* count) override
    {
        *count = 5;
        return CKR_OK;
    }
    CK_RV GetCacheUPinSha1(uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV GetCachedPin(uint8_t*, uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV SetTries(uint32_t, uint8_t, uint8_t) override { return CKR_OK; }

    // These grow only when Deauthenticate cleared a flag that was set; cancels grows on each
    // CancelAuthenticate.
    std::atomic<int> userLogoffs{0};
    std::atomic<int> soLogoffs{0};
    std::atomic<int> cancels{0};

private:
    // Not owned: the FakeAuth is a member of this very token, so the pointer is valid for the
    // FakeAuth's whole life.
    FakeToken* token_;
};

class FakeToken : public qx::ISlotToken {
public:
    // crossProcessLock: Lock() also takes a cross-process mutex named after the reader.
    FakeToken(qx::qx_dev_t* dev, bool crossProcessLock);
    ~FakeToken() override;

    // Atomic because IsLogIn, GetAuthInfo and Deauthenticate may read and clear them from
    // different threads.
    std::atomic<bool> user{false};
    std::atomic<bool> so{false};
    // Kept only for GetTimeOut to return; the fake token itself never acts on it.
    std::atomic<uint32_t> timeoutMs{0};
    // Counts successful Lock calls; Unlock does not lower it.
    std::atomic<int> locks{0};
    // Built with this while the token is still being constructed; the FakeAuth constructor only
    // stores the pointer, so nothing of the token is read yet.
    FakeAuth auth{this};

    // Logged in when either role is.
    bool IsLogIn() override { return user || so; }
    CK_RV Lock() override;
    CK_RV Unlock() override;
    CK_RV GetTimeOut(uint32_t* ms) override
    {
        *ms = timeoutMs;
        return CKR_OK;
    }
    CK_RV GetSerialNumber(uint8_t serial[qx::kSerialSize]) override
    {
        // Bytes 1, 2, … up to kSerialSize, the same for every fake token.
        for (size_t i = 0; i < qx::kSerialSize; ++i) serial[i] = uint8_t(i + 1);
        return CKR_OK;
    }
    CK_RV SetTimeOut(uint32_t ms) override
    {
        timeoutMs = ms;
        return CKR_OK;
    }
    qx::IAuthManager* GetAuthManager() override { return &auth; }

    std::string GetSymbolLink() const override { return dev_->GetName(); }
    // Delegates to the other device's IsSameAs with this token's reader, so for a FakeDev the
    // match is by reader name.
    bool IsSame(qx::qx_dev_t* other) const override { return other != nullptr && other->IsSameAs(dev_.get()); }
    // Card operations all answer CKR_DEVICE_ERROR and the file system, store and algorithm factory
    // are null: only locking, log-in state and time-out are usable.
    CK_RV GetFreePublicSize(uint32_t*) override { return CKR_DEVICE_ERROR; }
    CK_RV GenerateRandom(uint8_t*, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV LowLevelPKIInit(const qx::_AUX_INIT_TOKEN_LOWLEVL_PKI*) override { return CKR_DEVICE_ERROR; }
    CK_RV ReadBinary(uint16_t, uint8_t*, uint32_t, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV WriteBinary(uint16_t, uint32_t, const uint8_t*, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV GetFileSize(uint16_t, uint32_t*) override { return CKR_DEVICE_ERROR; }
    CK_RV SelectFile(uint16_t) override { return CKR_DEVICE_ERROR; }
    CK_RV CreateFile(uint16_t, uint32_t, uint8_t, uint8_t, uint8_t) override { return CKR_DEVICE_ERROR; }
    CK_RV DeleteFile(uint16_t) override { return CKR_DEVICE_ERROR; }
    qx::IFileSystem* GetFileSystem() override { return nullptr; }
    qx::IStore* GetStore() override { return nullptr; }
    qx::AlgFactory* GetAlgFactory() override { return nullptr; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO*) override { return CKR_DEVICE_ERROR; }
    CK_RV SetTokenInfoLabel(const char*) override { return CKR_DEVICE_ERROR; }
    CK_RV doGetFingerCount(uint8_t*, CK_ULONG*) override { return CKR_DEVICE_ERROR; }
    CK_RV doVerifyFinger(CK_ULONG*) override { return CKR_DEVICE_ERROR; }
    CK_RV doEnrollFinger(uint32_t, uint32_t, uint8_t*) override { return CKR_DEVICE_ERROR; }
    CK_RV doDeleteFinger(uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV doClearFinger() override { return CKR_DEVICE_ERROR; }
    bool isBioActive() override { return false; }

private:
    // The token owns the device passed to its constructor and deletes it with itself.
    std::unique_ptr<qx::qx_dev_t> dev_;
    // Null unless the token was made with crossProcessLock; Lock and Unlock then touch no mutex.
    std::unique_ptr<qx::CProcessMutex> crossLock_;
};

// Registers (once) the token factory creator that turns a FakeDev into a
// FakeToken; with crossProcessLock the tokens made from then on lock across
// processes.
void RegisterFakeTokens(bool crossProcessLock = false);

}  // namespace qxtest
