// Token information: the "tkinfdir"/"tokeninfo" file (label, flags, log-in
// time-out), GetTokenInfo, the model text, free space and the PIN status rules.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/oem_config.h"
#include "token/auth_defs.h"
#include "token/token_file_access.h"
#include "token/token_zarq.h"

namespace qx {
namespace {

// The info record keeps a 32-byte label at offset 0, the flags at 32 and the log-in time-out at
// 36, each number as 4 little-endian bytes.
constexpr uint32_t kFlagsOffset = 32;
constexpr uint32_t kTimeOutOffset = 36;
constexpr size_t kLabelSize = 32;
// Always OR-ed into what GetTokenInfo reports, whatever the file's flags hold.
constexpr CK_FLAGS kFixedFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
constexpr const char kManufacturer[] = "Varnstone";
constexpr const char kFingerprintModel[] = "FingrelZarq";

uint32_t LoadLe32(const uint8_t* p)
{
    // Lowest byte first: 10 00 00 00 loads as 16.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void Blank(CK_UTF8CHAR* field, size_t size, const char* text)
{
    // Space-fills the whole field, then copies at most size bytes of text with no terminator:
    // "Varnstone" in a 32-byte field leaves 23 trailing spaces.
    std::memset(field, ' ', size);
    const size_t n = std::min(std::strlen(text), size);
    std::memcpy(field, text, n);
}

// The four PIN status flags of one user type.
struct PinFlags {
    // initialised may hold several flags; it is OR-ed in, and toBeChanged cleared, only on success
    // with changed set.
    uint32_t countLow, finalTry, locked, toBeChanged, initialised;
};
constexpr PinFlags kUserFlags = {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
                                 CKF_USER_PIN_TO_BE_CHANGED,
                                 CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED};
constexpr PinFlags kSoFlags = {CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED, CKF_SO_PIN_TO_BE_CHANGED,
                               CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED};

// The rule's result and the flags it leaves; false for a status word the
// rules do not cover: no PIN was refused then, so the flags stay and the
// result is the card's failure.
bool ApplyPinRule(uint16_t sw, bool changed, const PinFlags& f, uint32_t* flags, CK_RV* result)
{
    uint32_t v = *flags;
    // Tried in this order: blocked or 63C0 set locked and clear countLow and finalTry; 63C1 sets
    // countLow and finalTry; any other 63Cx, such as 63C3, sets only countLow; these answer
    // CKR_PIN_LOCKED or CKR_PIN_INCORRECT.
    if (sw == SW_PIN_BLOCKED || sw == 0x63C0) {
        v = (v & ~(f.countLow | f.finalTry)) | f.locked;
        *result = CKR_PIN_LOCKED;
    } else if (sw == 0x63C1) {
        v = (v & ~f.locked) | f.countLow | f.finalTry;
        *result = CKR_PIN_INCORRECT;
    } else if ((sw & 0xFFF0) == 0x63C0) {
        v = (v & ~(f.locked | f.finalTry)) | f.countLow;
        *result = CKR_PIN_INCORRECT;
    } else if (sw == SW_OK) {
        // Success clears countLow, finalTry and locked even when changed is false.
        v &= ~(f.countLow | f.finalTry | f.locked);
        if (changed) v = (v & ~f.toBeChanged) | f.initialised;
        *result = CKR_OK;
    } else {
        *result = CKR_DEVICE_ERROR;
        return false;
    }
    *flags = v;
    return true;
}

}  // namespace

namespace {

// The file cache may fetch from the card while it holds its segment lock:
// the token lock comes first, as everywhere, or two processes can each hold
// the lock the other waits for.
CK_RV ReadInfoFile(CTokenZarq* token, std::vector<uint8_t>& bytes)
{
    auto& access = GetTokenFileAccess();
    IFileSystem* fs = token->GetFileSystem();
    if (fs == nullptr || !access.read) return CKR_GENERAL_ERROR;
    CK_RV rv = token->Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(token);
    // Emptied first so the caller sees only what this read returns.
    bytes.clear();
    return access.read(fs, kTokenInfoDir, kTokenInfoFile, bytes);
}

CK_RV WriteInfoFile(CTokenZarq* token, uint32_t offset, const uint8_t* data, uint32_t length)
{
    auto& access = GetTokenFileAccess();
    IFileSystem* fs = token->GetFileSystem();
    if (fs == nullptr || !access.write) return CKR_GENERAL_ERROR;
    CK_RV rv = token->Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(token);
    return access.write(fs, kTokenInfoDir, kTokenInfoFile, offset, data, length);
}

CK_RV SetPinFlags(CTokenZarq* token, uint16_t sw, bool changed, const PinFlags& f)
{
    uint32_t flags = 0;
    CK_RV rv = token->GetTokenInfoFlag(&flags);
    if (rv != CKR_OK) return rv;
    uint32_t updated = flags;
    CK_RV result = CKR_OK;
    // An unmatched status word leaves updated equal to flags, so nothing is written and
    // CKR_DEVICE_ERROR is returned.
    ApplyPinRule(sw, changed, f, &updated, &result);
    // The file is written only when a flag changed; a failed write's error replaces the rule's
    // result.
    if (updated != flags) {
        rv = token->SetTokenInfoFlag(updated);
        if (rv != CKR_OK) return rv;
    }
    return result;
}

}  // namespace

TokenFileAccess& GetTokenFileAccess()
{
    // One process-wide instance; until its read and write hooks are set, every info-file read or
    // write answers CKR_GENERAL_ERROR.
    static TokenFileAccess access;
    return access;
}

CK_RV CTokenZarq::GetTokenInfoFlag(uint32_t* flags)
{
    if (flags == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<uint8_t> bytes;
    // A read failure is reported, never taken as "no flags": the caller would
    // write the cleared value back over the real flags.
    CK_RV rv = ReadInfoFile(this, bytes);
    if (rv != CKR_OK) return rv;
    // The flags need the file to reach byte 36; a shorter file is an error.
    if (bytes.size() < kFlagsOffset + 4) return CKR_GENERAL_ERROR;
    *flags = LoadLe32(&bytes[kFlagsOffset]);
    return CKR_OK;
}

CK_RV CTokenZarq::SetTokenInfoFlag(uint32_t flags)
{
    uint8_t v[4];
    StoreLe32(v, flags);
    // Only the 4 flag bytes at offset 32 are written; label and time-out stay as they are.
    return WriteInfoFile(this, kFlagsOffset, v, 4);
}

// Read at every slot lock: the value read last is kept for as long as the
// file cache's change count stays, since until then the file reads the same.
// The count is taken under the token lock, which every cache change holds.
CK_RV CTokenZarq::GetTimeOut(uint32_t* timeout)
{
    if (timeout == nullptr) return CKR_ARGUMENTS_BAD;
    if (GetFileSystem() == nullptr) return CKR_GENERAL_ERROR;  // as the info file's read answers
    CK_RV rv = CKR_OK;
    // The token lock spans the memo check, the file read and the memo update.
    LockTokenHolder holder(this, rv);
    if (rv != CKR_OK) return rv;
    IFileCache* cache = GetFileCache();
    auto& changeCount = GetTokenCollaboratorMakers().cacheChangeCount;
    // Without a change-count hook the memo is bypassed and every call reads the file.
    if (!changeCount) cache = nullptr;
    if (cache != nullptr && timeOutMemo.Get(changeCount(cache), timeout)) return CKR_OK;
    std::vector<uint8_t> bytes;
    rv = ReadInfoFile(this, bytes);
    if (rv != CKR_OK) return rv;
    *timeout = bytes.size() >= kTimeOutOffset + 4 ? LoadLe32(&bytes[kTimeOutOffset]) : 0;
    if (cache != nullptr) timeOutMemo.Keep(changeCount(cache), *timeout);
    return CKR_OK;
}

CK_RV CTokenZarq::SetTimeOut(uint32_t timeout)
{
    uint8_t v[4];
    StoreLe32(v, timeout);
    return WriteInfoFile(this, kTimeOutOffset, v, 4);
}

CK_RV CTokenZarq::SetTokenInfo(const uint8_t* record, uint32_t length)
{
    // Only a whole record of kTokenInfoSize bytes is taken, written from offset 0.
    if (record == nullptr || length != kTokenInfoSize) return CKR_ARGUMENTS_BAD;
    return WriteInfoFile(this, 0, record, length);
}

CK_RV CTokenZarq::SetTokenInfoLabel(const char* label)
{
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t field[kLabelSize];
    // The label is space-padded to 32 bytes and cut at 32, so the write never reaches the flags at
    // offset 32.
    std::memset(field, ' ', sizeof(field));
    std::memcpy(field, label, std::min(std::strlen(label), kLabelSize));
    return WriteInfoFile(this, 0, field, sizeof(field));
}

CK_RV CTokenZarq::GetTokenModel(uint8_t* buffer, uint32_t size)
{
    // One byte more than the configured field, so a model that fills the field without a
    // terminator still ends in a NUL; %.*s stops at the field's size.
    char model[sizeof(g_Config->tokenModel) + 1] = {};
    if (IsFingerprintToken())
        std::snprintf(model, sizeof(model), "%s", kFingerprintModel);
    else
        std::snprintf(model, sizeof(model), "%.*s", int(sizeof(g_Config->tokenModel)), g_Config->tokenModel);
    const size_t n = std::strlen(model);
    // The buffer must hold the model's characters without a terminator; the rest is space-filled,
    // so the 11-character fingerprint model in a 16-byte field leaves 5 spaces.
    if (buffer == nullptr || size < n) return QXR_BUFFER_TOO_SMALL;
    std::memset(buffer, ' ', size);
    std::memcpy(buffer, model, n);
    return CKR_OK;
}

CK_RV CTokenZarq::GetFreePublicSize(uint32_t* size)
{
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    LockTokenHolder holder(this, rv);
    if (rv != CKR_OK) return rv;
    IFileCache* cache = GetFileCache();
    auto& changeCount = GetTokenCollaboratorMakers().cacheChangeCount;
    if (!changeCount) cache = nullptr;
    // The memo is keyed by the cache's change count; without a cache the count is 0 and the memo
    // is not used.
    const uint32_t count = cache != nullptr ? changeCount(cache) : 0;
    if (cache != nullptr && freeMemoryMemo.Get(count, size)) return CKR_OK;
    uint8_t memory[64] = {};
    uint32_t length = sizeof(memory);
    if (cmdGetData(kTagMemory, memory, &length) != CKR_OK || length < 5) return CKR_DEVICE_ERROR;
    *size = uint32_t(memory[4]) * 1024;
    if (cache != nullptr) freeMemoryMemo.Keep(count, *size);
    return CKR_OK;
}

CK_RV CTokenZarq::GetTokenInfo(CK_TOKEN_INFO* info)
{
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    CK_TOKEN_INFO out;
    std::memset(&out, 0, sizeof(out));

    std::vector<uint8_t> file;
    CK_RV rv = ReadInfoFile(this, file);
    if (rv != CKR_OK) return rv;
    if (file.size() < kFlagsOffset + 4) return CKR_GENERAL_ERROR;
    // The label goes out exactly as stored, with no padding applied here.
    std::memcpy(out.label, file.data(), kLabelSize);
    Blank(out.manufacturerID, sizeof(out.manufacturerID), kManufacturer);
    rv = GetTokenModel(out.model, sizeof(out.model));
    if (rv != CKR_OK) return rv;

    uint8_t serial[kSerialSize];
    if (GetSerialNumber(serial) != CKR_OK) return CKR_DEVICE_ERROR;
    static const char kHex[] = "0123456789ABCDEF";
    // Each serial byte becomes two uppercase hex digits, high nibble first: 0x3A gives "3A".
    for (size_t i = 0; i < kSerialSize; ++i) {
        out.serialNumber[2 * i] = CK_UTF8CHAR(kHex[serial[i] >> 4]);
        out.serialNumber[2 * i + 1] = CK_UTF8CHAR(kHex[serial[i] & 15]);
    }

    out.flags = LoadLe32(&file[kFlagsOffset]) | kFixedFlags;
    out.ulMaxPinLen = g_Config->userPinMaxLen;
    out.ulMinPinLen = g_Config->userPinMinLen;

    uint8_t reply[64] = {};
    uint32_t length = sizeof(reply);
    if (cmdGetData(kTagMemory, reply, &length) != CKR_OK || length < 5) return CKR_DEVICE_ERROR;
    // Bytes 3 and 4 of the memory reply, each times 1024, give total and free public memory.
    out.ulTotalPublicMemory = CK_ULONG(reply[3]) * 1024;
    out.ulFreePublicMemory = CK_ULONG(reply[4]) * 1024;

    length = sizeof(reply);
    std::memset(reply, 0, sizeof(reply));
    if (cmdGetData(kTagVersion, reply, &length) != CKR_OK || length < 14) return CKR_DEVICE_ERROR;
    const uint8_t v = reply[12], w = reply[13];
    CK_VERSION version;
    // Otherwise byte 12's nibbles are major and minor, so 0x23 gives 2.3; bytes 1 and 0 at 12 and
    // 13 map to 1.0 instead of 0.1. Hardware and firmware report the same value.
    if (v == 1 && w == 0) {
        version.major = 1;
        version.minor = 0;
    } else {
        version.major = v >> 4;
        version.minor = v & 0x0F;
    }
    out.hardwareVersion = version;
    out.firmwareVersion = version;

    // With an enrolled finger, log-in goes by fingerprint: the protected path flag is set and both
    // PIN lengths are reported as 0.
    if (isBioActive()) {
        out.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
        out.ulMaxPinLen = 0;
        out.ulMinPinLen = 0;
    }
    *info = out;
    return CKR_OK;
}

// User and SO share the status rules and differ only in the flag set they change.
CK_RV CTokenZarq::SetUserTokenInfoFlag(uint16_t sw, bool changed) { return SetPinFlags(this, sw, changed, kUserFlags); }

CK_RV CTokenZarq::SetSoTokenInfoFlag(uint16_t sw, bool changed) { return SetPinFlags(this, sw, changed, kSoFlags); }

}  // namespace qx
