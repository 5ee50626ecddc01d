// CStoreZarq's bookkeeping of card key files and of pairs stored together:
// the pending-pair record, the store of a pair, the clean-up of what cut
// stores and deletions left, and the key file identifiers of new keys.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/fs/container_files.h"
#include "common/fs/ifile_system.h"
#include "common/obj_store/object_file_fields.h"
#include "common/obj_store/store_zarq.h"
#include "token/apdu.h"
#include "token/auth_defs.h"
#include "token/istore_card.h"

namespace qx {

using namespace object_file;

namespace {

// The card key files of asymmetric keys (public, then private key range).
constexpr uint16_t kPublicKeyFirst = 0x8000, kPrivateKeyFirst = 0xA020, kKeyFidStep = 0x20;
constexpr uint32_t kKeyFidCount = 256;

bool InKeyRange(uint16_t fid, uint16_t first)
{
    if (fid < first) return false;
    const uint32_t offset = uint32_t(fid - first);
    return offset % kKeyFidStep == 0 && offset / kKeyFidStep < kKeyFidCount;
}

// The PIN tries file of the token's initialisation lies in the public range.
bool IsAsymmetricKeyFid(uint16_t fid)
{
    return fid != kFidPinTries && (InKeyRange(fid, kPublicKeyFirst) || InKeyRange(fid, kPrivateKeyFirst));
}

constexpr size_t kPendingNameLength = 8;

}  // namespace

std::vector<uint8_t> CStoreZarq::PendingPairRecord(const std::string& partner, uint32_t partnerFid)
{
    std::vector<uint8_t> record(kRecordHeader + kPendingPairValueLength, 0);
    PutLe32(&record[0], kPendingPairTag);
    PutLe32(&record[4], kPendingPairValueLength);
    std::memcpy(&record[kRecordHeader], partner.data(), std::min(partner.size(), kPendingNameLength));
    PutLe32(&record[kRecordHeader + kPendingNameLength], partnerFid);
    return record;
}

bool CStoreZarq::SplitPendingPair(const uint8_t* bytes, size_t length, size_t& objectLength, std::string& partner,
                                  uint32_t& partnerFid)
{
    size_t at = 0, last = 0;
    while (at < length) {
        if (length - at < kRecordHeader) return false;
        const uint32_t len = GetLe32(bytes + at + 4);
        if (length - at - kRecordHeader < len) return false;
        last = at;
        at += kRecordHeader + len;
    }
    if (at == 0 || GetLe32(bytes + last) != kPendingPairTag || GetLe32(bytes + last + 4) != kPendingPairValueLength)
        return false;
    const uint8_t* value = bytes + last + kRecordHeader;
    partner.assign(reinterpret_cast<const char*>(value), kPendingNameLength);
    partnerFid = GetLe32(value + kPendingNameLength);
    objectLength = last;
    return true;
}

CK_RV CStoreZarq::DeleteKeyFile(uint32_t fid)
{
    return token_ ? token_->DeleteFile(static_cast<uint16_t>(fid)) : CKR_GENERAL_ERROR;
}

// The first file is written whole with a last record naming its partner, and
// counts as unfinished while that partner is missing; the partner's size
// write makes the pair whole; then the first file's size drops the record.
// Undoing goes partner first, so that no step of it leaves the partner alone.
CK_RV CStoreZarq::StorePair(const IObjPtr& first, const IObjPtr& second)
{
    if (!first || !second) return CKR_ARGUMENTS_BAD;
    unsigned char firstOnToken = 0, secondOnToken = 0;
    CK_RV rv = first->GetAttr<CKA_TOKEN>(firstOnToken);
    if (rv == CKR_OK) rv = second->GetAttr<CKA_TOKEN>(secondOnToken);
    if (rv != CKR_OK) return rv;
    if (!fs_) return CKR_GENERAL_ERROR;

    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) return CKR_CANT_LOCK;
    rv = Refresh();
    if (rv != CKR_OK) return rv;
    RemoveUnfinishedFiles();

    EntryList* list = nullptr;
    EntryList::iterator position;
    if (!firstOnToken || !secondOnToken || FindObjByID(first->GetID(), list, position) == CKR_OK ||
        FindObjByID(second->GetID(), list, position) == CKR_OK)
        return IStore::StorePair(first, second);

    const uint32_t firstClass = ClassOf(*first), secondClass = ClassOf(*second);
    const uint32_t firstFid = IsKeyClass(firstClass) ? KeyFidOf(*first) : 0;
    const uint32_t secondFid = IsKeyClass(secondClass) ? KeyFidOf(*second) : 0;
    auto dropKeys = [&](CK_RV failure) -> CK_RV {
        for (uint32_t fid : {firstFid, secondFid})
            if (fid != 0) DeleteKeyFile(fid);
        return failure;
    };
    // Files deleted partner first; a deletion that fails leaves the rest,
    // and the key files, to the refresh rules.
    auto undo = [&](const std::vector<std::string>& names, CK_RV failure) -> CK_RV {
        for (const std::string& name : names) {
            const CK_RV del = fs_->DeleteFile(kDir, name);
            if (del != CKR_OK && del != QXR_FILE_NOT_FOUND) return failure;
        }
        return dropKeys(failure);
    };

    std::vector<uint8_t> firstBytes, secondBytes;
    rv = Serialize(*first, firstBytes);
    if (rv == CKR_OK) rv = Serialize(*second, secondBytes);
    if (rv != CKR_OK) return dropKeys(rv);
    if (IsKeyClass(firstClass) || IsKeyClass(secondClass)) {
        unsigned int keyType = 0;
        for (const IObjPtr& o : {first, second})
            if (IsKeyClass(ClassOf(*o)) && (rv = o->GetAttr<CKA_KEY_TYPE>(keyType)) != CKR_OK) return dropKeys(rv);
    }
    const tagTEMPACL acl = CFAC2ACL(EveryoneReadUserWriteAc);

    std::string firstName, secondName;
    rv = GenerateFileName(firstClass, firstName);
    if (rv == CKR_OK && firstName.empty()) rv = CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK) return dropKeys(rv);
    std::vector<uint8_t> pending = firstBytes;
    const uint32_t pendingLength = static_cast<uint32_t>(firstBytes.size() + kRecordHeader + kPendingPairValueLength);
    uint32_t cookie = 0;
    rv = fs_->CreateFile(kDir, firstName, 0, pendingLength, acl, cookie);
    if (rv != CKR_OK && rv != QXR_FILE_EXISTS) return undo({firstName}, rv);
    // Named once the first file holds its name, so the two never meet.
    rv = GenerateFileName(secondClass, secondName);
    if (rv == CKR_OK && secondName.empty()) rv = CKR_ARGUMENTS_BAD;
    if (rv == CKR_OK) {
        const std::vector<uint8_t> record = PendingPairRecord(secondName, secondFid);
        pending.insert(pending.end(), record.begin(), record.end());
        rv = fs_->ResizeFile(kDir, firstName, pendingLength, cookie, pending.data());
    }
    if (rv != CKR_OK) return undo({firstName}, rv);

    uint32_t secondCookie = 0;
    rv = fs_->CreateFile(kDir, secondName, 0, static_cast<uint32_t>(secondBytes.size()), acl, secondCookie);
    if (rv == CKR_OK || rv == QXR_FILE_EXISTS)
        rv = fs_->ResizeFile(kDir, secondName, static_cast<uint32_t>(secondBytes.size()), secondCookie,
                             secondBytes.data());
    if (rv != CKR_OK) return undo({secondName, firstName}, rv);

    // The pair is whole. Dropping the record rewrites bytes the file holds
    // already; when that fails, the next write of any process drops it.
    uint32_t firstCookie = 0;
    if (fs_->ResizeFile(kDir, firstName, static_cast<uint32_t>(firstBytes.size()), firstCookie, firstBytes.data()) !=
        CKR_OK)
        firstCookie = 0;
    AddEntry(first, firstName, firstCookie);
    AddEntry(second, secondName, secondCookie);
    return CKR_OK;
}

// Runs under the store's write mutex and the token lock, right after a
// refresh: no other store is half-way through writing or deleting a file.
void CStoreZarq::RemoveUnfinishedFiles()
{
    for (const std::string& file : unfinished_) {
        // A card file that did not answer once is asked again before its
        // record goes: only one the card still does not know is gone.
        std::vector<uint8_t> bytes;
        uint32_t cookie = 0;
        const CK_RV rv = fs_->ReadFile(kDir, file, 0, bytes, cookie);
        if (rv == QXR_FILE_NOT_FOUND || (rv == CKR_OK && bytes.empty())) fs_->DeleteFile(kDir, file);
    }
    unfinished_.clear();
    // A half pair goes; its key files stay named until the file is gone.
    for (auto it = pendingPairs_.begin(); it != pendingPairs_.end();) {
        const CK_RV rv = fs_->DeleteFile(kDir, it->name);
        it = rv == CKR_OK || rv == QXR_FILE_NOT_FOUND ? pendingPairs_.erase(it) : std::next(it);
    }
    for (const PairToFinish& p : pairsToFinish_) {
        uint32_t cookie = 0;
        fs_->ResizeFile(kDir, p.name, static_cast<uint32_t>(p.object.size()), cookie, p.object.data());
    }
    pairsToFinish_.clear();
}

bool CStoreZarq::KeyFidNamed(uint16_t fid)
{
    for (const PendingPair& p : pendingPairs_)
        if (p.fids[0] == fid || p.fids[1] == fid) return true;
    for (EntryList* l : Lists())
        for (const tagOBJ_PROP& e : *l)
            if (e.obj && static_cast<uint16_t>(KeyFidOf(*e.obj)) == fid) return true;
    return false;
}

// Other software finds its key containers through the container map and
// their key files through the module map, with no object file of this
// module. A token without the module map has no container naming a key.
CK_RV CStoreZarq::ContainerMapKeyFids(std::set<uint16_t>& fids)
{
    std::vector<uint8_t> bytes;
    uint32_t cookie = 0;
    const CK_RV rv = fs_->ReadFile(kModuleMapDir, kModuleMapFile, 0, bytes, cookie);
    if (rv == QXR_FILE_NOT_FOUND || rv == QXR_DIR_NOT_FOUND) return CKR_OK;
    if (rv != CKR_OK) return rv;
    for (size_t at = kModuleMapHeaderSize; at + kModuleMapRecordSize <= bytes.size(); at += kModuleMapRecordSize)
        for (size_t field = 0; field < kModuleMapKeyFids; ++field) {
            const uint32_t fid = GetLe32(&bytes[at + 4 * field]);
            if (fid != 0) fids.insert(static_cast<uint16_t>(fid));
        }
    return CKR_OK;
}

// Key files that a generation or an import made, but whose objects a cut
// kept from the token (the deletions that should have followed could not
// reach the card either). Runs after the clean-up, under the token lock, so
// no key of any process is between its key file and its object file. A key
// file the container map names is another program's key, or one whose
// object went without its container: it stays.
void CStoreZarq::FreeUnnamedKeyFiles()
{
    if (!token_ || unknownFiles_) return;
    std::set<uint16_t> inContainers;
    if (ContainerMapKeyFids(inContainers) != CKR_OK) return;
    std::vector<uint16_t> onCard;
    if (token_->GetFileList(onCard) != CKR_OK) return;
    for (uint16_t fid : onCard)
        if (IsAsymmetricKeyFid(fid) && !KeyFidNamed(fid) && inContainers.count(fid) == 0) DeleteKeyFile(fid);
}

CK_RV CStoreZarq::AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t& fid)
{
    uint32_t first = 0, step = 0, count = 0;
    if (objectClass == CKO_PRIVATE_KEY) {
        first = 0xA020, step = 0x20, count = 256;
    } else if (objectClass == CKO_PUBLIC_KEY) {
        first = 0x8000, step = 0x20, count = 256;
    } else if (objectClass == CKO_SECRET_KEY) {
        if (keyType == CKK_DES || keyType == CKK_DES3)
            first = 0x0501, step = 1, count = 10;
        else if (keyType == CKK_AES)
            first = 0x0511, step = 1, count = 10;
        else
            return CKR_OK;
    } else {
        return QXR_NOT_SUPPORTED;
    }

    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) {
        std::printf("CStoreZarq::AllocKeyFID -----locker.Lock() \n");
        return CKR_CANT_LOCK;
    }
    CK_RV rv = Refresh();
    if (rv != CKR_OK) return rv;
    // A public key file is the first a pair takes: what earlier cuts left
    // goes before a new key is given room on the card.
    if (objectClass == CKO_PUBLIC_KEY) {
        RemoveUnfinishedFiles();
        FreeUnnamedKeyFiles();
    }
    EntryList* list = nullptr;
    rv = GetObjList(static_cast<uint32_t>(objectClass), list);
    if (rv != CKR_OK) return rv;
    std::set<uint16_t> inContainers;
    rv = ContainerMapKeyFids(inContainers);
    if (rv != CKR_OK) return rv;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t candidate = static_cast<uint16_t>(first + i * step);
        bool taken = inContainers.count(candidate) != 0;
        for (const tagOBJ_PROP& e : *list)
            taken = taken || (e.obj && static_cast<uint16_t>(KeyFidOf(*e.obj)) == candidate);
        for (const PendingPair& p : pendingPairs_) taken = taken || p.fids[0] == candidate || p.fids[1] == candidate;
        if (!taken) {
            fid = candidate;
            return CKR_OK;
        }
    }
    return CKR_FUNCTION_FAILED;
}

}  // namespace qx
