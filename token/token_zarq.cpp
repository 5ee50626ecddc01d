// The token object: creation, locking, collaborators, card data (GET DATA,
// serial, OEM id, random), mechanism queries and the log-in state.
#include "token/token_zarq.h"

#include <algorithm>
#include <cstring>

#include "common/monitor/libusb_dev.h"
#include "platform/process_mutex.h"
#include "token/channel_ciphers.h"

namespace qx {
namespace {

constexpr uint32_t kShmRecords = 50;
constexpr uint32_t kShmHeapUnits = 0x10000;
constexpr uint32_t kGetDataBuffer = 32;
constexpr uint32_t kMechListBuffer = 2048;
constexpr size_t kMechRecordSize = 12;
constexpr size_t kSerialOffset = 4;
// A card-id record must hold the OEM id and the serial.
constexpr uint32_t kCardIdMinLength = kSerialOffset + kSerialSize;
constexpr uint8_t kChallengeChunk = 16;

bool IsLongChunkReader(uint16_t productId) { return productId == 0x5101 || productId == 0x5104 || productId == 0x5109; }

const bool registered =
    TokenFactory::RegisterTokenCallback([](qx_dev_t* dev) -> ISlotToken* { return CTokenZarq::CreateCTokenZarq(dev); });

}  // namespace

CTokenZarq::CTokenZarq() : tokenMutex(new CProcessMutex) {}

CTokenZarq::~CTokenZarq()
{
    // Collaborators first, in the order that lets each outlive its users.
    fileCache.reset();
    fileSystem.reset();
    store.reset();
    authManager.reset();
    algFactory.reset();
    tokenMutex.reset();
    sm.Wipe();
    SecureZero(shareKey, sizeof(shareKey));
}

IToken* CTokenZarq::CreateCTokenZarq(qx_dev_t* device)
{
    (void)registered;
    if (device == nullptr) return nullptr;
    auto* token = new CTokenZarq;
    if (device->Match(token)) return token;
    // The token may already hold the device: hand it back to the caller.
    if (token->GetDev() == device) token->dev = nullptr;
    delete token;
    return nullptr;
}

bool CTokenZarq::Init(const libusb_dev_t* device)
{
    if (device == nullptr) return false;
    return InitWithDevice(const_cast<libusb_dev_t*>(device), device->GetVID(), device->GetPID());
}

bool CTokenZarq::InitWithDevice(qx_dev_t* device, uint16_t vendorId, uint16_t productId)
{
    if (device == nullptr || vendorId != kZarqVendorId) return false;
    shortChunks = IsLongChunkReader(productId) ? 0 : 1;
    SetDev(device);
    const std::string name = kTokenMutexPrefix + GetSymbolLink();
    if (tokenMutex->Create(name) == QX_IPC_EXISTS) tokenMutex->Open(name);
    if (RegHardAlg() != CKR_OK) {
        // The device goes back to the caller with the refusal.
        dev = nullptr;
        return false;
    }
    return true;
}

CK_RV CTokenZarq::Lock()
{
    const bool takeMutex = !HasTempDev();
    if (takeMutex && tokenMutex->Lock() != 0) return CKR_CANT_LOCK;
    qx_dev_t* device = GetDev();
    CK_RV rv = CKR_GENERAL_ERROR;
    bool deviceLocked = false;
    if (device != nullptr) {
        rv = device->Lock();
        deviceLocked = rv == CKR_OK;
        // A device that saw the card powered up keeps its lock; the next
        // exchange repairs what the card forgot.
        if (rv == QXR_CARD_RESET) {
            deviceLocked = true;
            powerUpSeen = 1;
            rv = CKR_OK;
        }
    }
    if (rv != CKR_OK) {
        if (deviceLocked) device->Unlock();
        if (takeMutex) tokenMutex->Unlock();
    }
    return rv;
}

CK_RV CTokenZarq::Unlock()
{
    qx_dev_t* device = GetDev();
    CK_RV rv = device != nullptr ? device->Unlock() : CKR_OK;
    if (!HasTempDev()) tokenMutex->Unlock();
    return rv;
}

bool CTokenZarq::IsCorrectStore() { return SelectFile(kFidADF) == CKR_OK; }

// ---- card data ----

CK_RV CTokenZarq::cmdGetData(uint8_t tag, uint8_t* buffer, uint32_t* length)
{
    if (buffer == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
    APDU apdu(0x00, 0xCA, 0x01, tag, 0, nullptr, 0);
    uint8_t reply[kMaxResponseSize];
    uint32_t replyLength = sizeof(reply);
    const uint16_t sw = im_TransmitAPDU(apdu, reply, &replyLength, true);
    if (sw != SW_OK) return CardResult(sw);
    // A longer reply is cut to the caller's buffer.
    const uint32_t n = std::min(replyLength, *length);
    std::memcpy(buffer, reply, n);
    *length = n;
    return CKR_OK;
}

CK_RV CTokenZarq::cmdGetData(uint8_t tag, uint8_t* buffer, uint32_t capacity)
{
    return cmdGetData(tag, buffer, &capacity);
}

CK_RV CTokenZarq::GetSerialNumber(uint8_t serial[kSerialSize])
{
    uint8_t record[kGetDataBuffer] = {};
    uint32_t length = sizeof(record);
    CK_RV rv = cmdGetData(kTagCardId, record, &length);
    if (rv != CKR_OK) return rv;
    // A short record would give every such token the same all-zero serial,
    // and with it the same cache and store names.
    if (length < kCardIdMinLength) return CKR_DEVICE_ERROR;
    std::memcpy(serial, record + kSerialOffset, kSerialSize);
    return CKR_OK;
}

CK_RV CTokenZarq::GetOEM_ID(uint8_t oemId[4])
{
    uint8_t record[kGetDataBuffer] = {};
    uint32_t length = sizeof(record);
    CK_RV rv = cmdGetData(kTagCardId, record, &length);
    if (rv != CKR_OK) return rv;
    if (length < 4) return CKR_DEVICE_ERROR;
    std::memcpy(oemId, record, 4);
    return CKR_OK;
}

CK_RV CTokenZarq::SetOEM_ID(const uint8_t oemId[4])
{
    uint8_t record[kGetDataBuffer] = {};
    CK_RV rv = cmdGetData(kTagCardId, record, kGetDataBuffer);
    if (rv != CKR_OK) return rv;
    std::memcpy(record, oemId, 4);
    APDU apdu(0x00, 0xDA, 0x01, kTagCardId, kGetDataBuffer, record, 0);
    return CardResult(im_TransmitAPDU(apdu, nullptr, nullptr, false));
}

CK_RV CTokenZarq::GenerateRandom(uint8_t* buffer, CK_ULONG length)
{
    if (buffer == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG whole = length / kChallengeChunk;
    const CK_ULONG rest = length % kChallengeChunk;
    for (CK_ULONG i = 0; i < whole; ++i) {
        APDU apdu(0x00, 0x84, 0x00, 0x00, 0, nullptr, kChallengeChunk);
        uint32_t got = kChallengeChunk;
        const uint16_t sw = im_TransmitAPDU(apdu, buffer + i * kChallengeChunk, &got, false);
        if (sw != SW_OK) return CardResult(sw);
        // A short answer would leave old bytes in the caller's buffer looking
        // like fresh random ones.
        if (got != kChallengeChunk) return CKR_DEVICE_ERROR;
    }
    if (rest != 0) {
        const uint8_t asked = rest == 8 ? 8 : kChallengeChunk;
        APDU apdu(0x00, 0x84, 0x00, 0x00, 0, nullptr, asked);
        uint8_t tail[256] = {};
        uint32_t got = sizeof(tail);
        const uint16_t sw = im_TransmitAPDU(apdu, tail, &got, false);
        if (sw != SW_OK) return CardResult(sw);
        if (got < asked) return CKR_DEVICE_ERROR;
        std::memcpy(buffer + whole * kChallengeChunk, tail, rest);
    }
    return CKR_OK;
}

// ---- collaborators ----

bool CTokenZarq::EnsureSerialHex()
{
    if (!serialHex.empty()) return true;
    uint8_t serial[kSerialSize];
    if (GetSerialNumber(serial) != CKR_OK) return false;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : serial) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    serialHex = text;
    return true;
}

IFileCache* CTokenZarq::GetFileCache()
{
    if (!fileCache) {
        auto& make = GetTokenCollaboratorMakers().fileCache;
        if (!make || !EnsureSerialHex()) return nullptr;
        fileCache = make(this, serialHex, kFidTokenTable, kShmRecords, kShmHeapUnits);
    }
    return fileCache.get();
}

// The file system and the store are built under the token lock, so two
// threads never both build one; a failed lock is left to the file reads of
// the build, which take it again and report it.
IFileSystem* CTokenZarq::GetFileSystem()
{
    if (!fileSystem) {
        CK_RV taken = CKR_OK;
        LockTokenHolder hold(this, taken);
        auto& make = GetTokenCollaboratorMakers().fileSystem;
        IFileCache* cache = GetFileCache();
        if (!make || cache == nullptr || !EnsureSerialHex()) return nullptr;
        fileSystem = make(cache, this, kFidTokenTable, serialHex);
    }
    return fileSystem.get();
}

IStore* CTokenZarq::GetStore()
{
    if (!store) {
        CK_RV taken = CKR_OK;
        LockTokenHolder hold(this, taken);
        auto& make = GetTokenCollaboratorMakers().store;
        IFileSystem* fs = GetFileSystem();
        if (!make || fs == nullptr || !EnsureSerialHex()) return nullptr;
        store = make(fs, this, serialHex);
    }
    return store.get();
}

IAuthManager* CTokenZarq::GetAuthManager()
{
    if (!authManager) {
        auto& make = GetTokenCollaboratorMakers().authManager;
        if (!make) return nullptr;
        authManager = make(this);
    }
    return authManager.get();
}

CK_RV CTokenZarq::AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t* fid)
{
    auto& forward = GetTokenCollaboratorMakers().allocKeyFid;
    if (!store || !forward) return CKR_GENERAL_ERROR;
    return forward(store.get(), objectClass, keyType, fid);
}

// ---- mechanisms ----

CK_RV CTokenZarq::RegHardAlg()
{
    // The card algorithm factory comes from the card mechanism layer; until it
    // registers its maker the token simply has none.
    auto& make = GetTokenCollaboratorMakers().algFactory;
    if (make) algFactory = make(this);
    return CKR_OK;
}

CK_RV CTokenZarq::InitMechanism()
{
    uint8_t reply[kMechListBuffer] = {};
    uint32_t length = sizeof(reply);
    CK_RV rv = cmdGetData(kTagMechanisms, reply, &length);
    if (rv != CKR_OK) return rv;
    std::vector<CardMechRecord> records;
    if (length >= 2) {
        size_t count = (size_t(reply[0]) << 8) | reply[1];
        // The count is the card's word: never read past the reply or the table.
        count = std::min(count, (length - 2) / kMechRecordSize);
        count = std::min(count, sizeof(hwMechs) / sizeof(hwMechs[0]));
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = reply + 2 + i * kMechRecordSize;
            CardMechRecord r;
            r.type = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            r.minSize = uint16_t((p[4] << 8) | p[5]);
            r.maxSize = uint16_t((p[6] << 8) | p[7]);
            r.flags = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
            records.push_back(r);
        }
    }
    hwMechCount = 0;
    for (const CardMechRecord& r : records) {
        hwMechs[hwMechCount++] = r.type;
        if (r.type == CKM_RSA_PKCS_KEY_PAIR_GEN) rsaLenByte = uint8_t(r.maxSize);
    }
    auto& build = GetTokenCollaboratorMakers().mechanismMap;
    if (build) {
        build(records, mechanisms);
    } else {
        for (const CardMechRecord& r : records) {
            if (mechanisms.count(r.type) == 0) mechanisms[r.type] = CK_MECHANISM_INFO{r.minSize, r.maxSize, r.flags};
        }
    }
    return CKR_OK;
}

CK_RV CTokenZarq::EnsureMechanisms()
{
    if (mechInitialised.load(std::memory_order_acquire)) return CKR_OK;
    // Built under the token lock, which also keeps other threads of this
    // process out; a reader that saw the flag set sees the whole table.
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    if (mechInitialised.load(std::memory_order_relaxed)) return CKR_OK;
    rv = InitMechanism();
    if (rv == CKR_OK) mechInitialised.store(true, std::memory_order_release);
    return rv;
}

CK_RV CTokenZarq::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (EnsureMechanisms() != CKR_OK) return CKR_DEVICE_ERROR;
    if (list == nullptr) {
        *count = mechanisms.size();
        return CKR_OK;
    }
    if (*count < mechanisms.size()) {
        *count = mechanisms.size();
        return QXR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    for (const auto& entry : mechanisms) list[i++] = entry.first;
    *count = mechanisms.size();
    return CKR_OK;
}

CK_RV CTokenZarq::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if (EnsureMechanisms() != CKR_OK) return CKR_DEVICE_ERROR;
    auto it = mechanisms.find(type);
    if (it == mechanisms.end()) return CKR_MECHANISM_INVALID;
    *info = it->second;
    return CKR_OK;
}

CK_RV CTokenZarq::GetMechanismHW(uint32_t* list, uint32_t* count)
{
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = EnsureMechanisms();
    if (rv != CKR_OK) return rv;
    const uint32_t capacity = *count;
    *count = hwMechCount;
    // An exactly sized list is refused too, as the callers expect.
    if (list == nullptr || hwMechCount >= capacity) return CKR_ARGUMENTS_BAD;
    std::memcpy(list, hwMechs, hwMechCount * sizeof(uint32_t));
    return CKR_OK;
}

bool CTokenZarq::IsHardwareSupportAlg(CK_MECHANISM_TYPE type)
{
    if (EnsureMechanisms() != CKR_OK) return false;
    return std::find(hwMechs, hwMechs + hwMechCount, type) != hwMechs + hwMechCount;
}

CK_RV CTokenZarq::GetAlgRSALen(uint8_t* out)
{
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = rsaLenByte;
    return CKR_OK;
}

// ---- log-in state ----

void CTokenZarq::Logout(uint32_t reference)
{
    switch (reference & 0xFF) {
        case 1:
            userLoggedIn = 0;
            soLoggedIn = 0;
            break;
        case 2:
            soLoggedIn = 0;
            break;
        default:
            break;
    }
    SecureZero(pinHash, sizeof(pinHash));
    pinHashLen = 0;
}

}  // namespace qx
