// The token as a slot sees it: the reader it sits in, its lock and log-in
// state, its collaborators, the token-information file, random numbers,
// initialisation and the fingerprint sensor. A slot owns its token through
// this role, and the token factory hands tokens out as it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/monitor/qx_dev.h"
#include "platform/cryptoki.h"
#include "platform/qx_result.h"
#include "token/istore_card.h"

namespace qx {

class IFileSystem;
class IStore;
class AlgFactory;

// The packed low-level initialisation record handed to LowLevelPKIInit.
struct _AUX_INIT_TOKEN_LOWLEVL_PKI;

// Length of a token serial number.
constexpr size_t kSerialSize = 8;

class ISlotToken : public virtual IStoreCard {
public:
    // The card's serial number; a card that cannot tell it does not answer.
    virtual CK_RV GetSerialNumber(uint8_t serial[kSerialSize]) = 0;
    // The reader's symbolic link, and whether `other` is this token's reader.
    virtual std::string GetSymbolLink() const = 0;
    virtual bool IsSame(qx_dev_t* other) const = 0;
    // The reader left the bus, as a call found: the token never answers again.
    virtual bool IsDeviceGone() const { return false; }

    virtual bool IsLogIn() { return false; }
    virtual CK_RV GetTimeOut(uint32_t* timeout) = 0;
    virtual CK_RV SetTimeOut(uint32_t timeout) = 0;

    // Collaborators, created on first use and owned by the token; null when
    // they cannot be made yet (callers report CKR_GENERAL_ERROR).
    virtual IFileSystem* GetFileSystem() = 0;
    virtual IStore* GetStore() = 0;
    virtual AlgFactory* GetAlgFactory() = 0;

    // Token information file.
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info) = 0;
    virtual CK_RV SetTokenInfoLabel(const char* label) = 0;
    virtual CK_RV GetFreePublicSize(uint32_t* size) { return QXR_NOT_SUPPORTED; }

    virtual CK_RV GenerateRandom(uint8_t* buffer, CK_ULONG length) = 0;
    virtual CK_RV LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record) = 0;

    // Fingerprint sensor.
    virtual CK_RV doGetFingerCount(uint8_t* buffer, CK_ULONG* length) = 0;
    virtual CK_RV doVerifyFinger(CK_ULONG* finger) = 0;
    virtual CK_RV doEnrollFinger(uint32_t finger, uint32_t step, uint8_t* done) = 0;
    virtual CK_RV doDeleteFinger(uint32_t finger) = 0;
    virtual CK_RV doClearFinger() = 0;
    virtual bool isBioActive() = 0;
};

}  // namespace qx
