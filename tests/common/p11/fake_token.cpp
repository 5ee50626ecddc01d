// The card-less token of the slot tests.
#include "fake_token.h"

#include "token/itoken.h"

namespace qxtest {
namespace {

// Read each time a token is created, so a later RegisterFakeTokens call changes only the tokens
// made after it, never those already made.
std::atomic<bool> g_crossProcess{false};

qx::ISlotToken* CreateFakeToken(qx::qx_dev_t* dev)
{
    // Any device that is not a FakeDev is declined with null, so this creator builds tokens for
    // fake readers only.
    if (dynamic_cast<FakeDev*>(dev) == nullptr) return nullptr;
    return new FakeToken(dev, g_crossProcess.load());
}

}  // namespace

CK_RV FakeAuth::GetRefByP11Type(CK_USER_TYPE type, uint32_t* ref)
{
    if (type == CKU_SO) {
        *ref = qx::kSoPinRef;
        return CKR_OK;
    }
    if (type == CKU_USER || type == CKU_CONTEXT_SPECIFIC) {
        *ref = qx::kUserPinRef;
        return CKR_OK;
    }
    return qx::QXR_NOT_SUPPORTED;
}

CK_RV FakeAuth::GetAuthInfo(uint32_t ref, qx::AuthInfo* info)
{
    *info = {2, 0, 8, 255};
    // The SO reference reads the SO flag; every other reference, including kUserPinRef, reads the
    // user flag.
    const bool in = ref == qx::kSoPinRef ? token_->so.load() : token_->user.load();
    info->flags = in ? 1 : 0;
    return CKR_OK;
}

CK_RV FakeAuth::Deauthenticate(uint32_t ref)
{
    if (ref == qx::kSoPinRef) {
        // exchange clears the flag and returns its old value, so a counter grows only when a
        // logged-in role is logged off; a second Deauthenticate of the same role adds nothing.
        if (token_->so.exchange(false)) ++soLogoffs;
    } else if (token_->user.exchange(false)) {
        ++userLogoffs;
    }
    return CKR_OK;
}

FakeToken::FakeToken(qx::qx_dev_t* dev, bool crossProcessLock) : dev_(dev)
{
    if (crossProcessLock) {
        crossLock_.reset(new qx::CProcessMutex);
        const std::string name = "qx_test_token_" + dev->GetName();
        // When the mutex of this reader's name already exists, it is opened instead, so every
        // token made for the same reader name shares one lock.
        if (crossLock_->Create(name) == qx::QX_IPC_EXISTS) crossLock_->Open(name);
    }
}

FakeToken::~FakeToken() = default;

CK_RV FakeToken::Lock()
{
    // A failed cross-process lock answers CKR_CANT_LOCK and is not counted, so locks counts only
    // the locks taken.
    if (crossLock_ && crossLock_->Lock() != 0) return CKR_CANT_LOCK;
    ++locks;
    return CKR_OK;
}

CK_RV FakeToken::Unlock()
{
    if (crossLock_) crossLock_->Unlock();
    return CKR_OK;
}

void RegisterFakeTokens(bool crossProcessLock)
{
    g_crossProcess = crossProcessLock;
    // The function-local static makes the registration run once per process; later calls only
    // change g_crossProcess.
    static const bool registered = qx::TokenFactory::RegisterTokenCallback(&CreateFakeToken);
    (void)registered;
}

}  // namespace qxtest
