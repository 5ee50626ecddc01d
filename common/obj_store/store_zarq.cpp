// The object store: object files in "pkcs11", their names, the refresh from
// what other processes wrote, and the card key file identifiers of new keys.
#include "common/obj_store/store_zarq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/algs/pk/attr_template.h"
#include "common/fs/ifile_system.h"
#include "common/objects/obj_factory.h"
#include "token/apdu.h"
#include "token/auth_defs.h"
#include "token/istore_card.h"

namespace qx {

namespace {

constexpr size_t kRecordHeader = 8;

struct ClassPrefix {
    uint32_t objectClass;
    const char* prefix;
};
constexpr ClassPrefix kPrefixes[] = {
    {CKO_DATA, "data"},        {CKO_CERTIFICATE, "cert"}, {CKO_PUBLIC_KEY, "pubk"},
    {CKO_PRIVATE_KEY, "prvk"}, {CKO_SECRET_KEY, "seck"},
};

const char* PrefixOf(uint32_t objectClass)
{
    for (const ClassPrefix& p : kPrefixes)
        if (p.objectClass == objectClass) return p.prefix;
    return nullptr;
}

void PutLe32(uint8_t* out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

bool IsKeyClass(uint32_t objectClass)
{
    return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

uint32_t ClassOf(const IObj& object)
{
    unsigned int objectClass = CStoreZarq::kNoClass;
    if (object.GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return CStoreZarq::kNoClass;
    return objectClass;
}

uint32_t KeyFidOf(const IObj& object)
{
    unsigned int fid = 0;
    if (object.GetAttr<CKA_VENDOR_KEY_FID>(fid) != CKR_OK) return 0;
    return fid;
}

// Stored attribute templates must be the pointer-free form: a raw template
// array written to the card would mean nothing to any other process.
bool IsTemplateAttribute(uint32_t type) { return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE; }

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

CStoreZarq::CStoreZarq(IFileSystem* fs, IStoreCard* token, const std::string& name)
    : fs_(fs), token_(token), name_(name)
{
    const std::string mutexName = "storeZarq_write_mutex_" + name;
    if (writeMutex_.Create(mutexName) == QX_IPC_EXISTS) writeMutex_.Open(mutexName);
}

std::vector<CStoreZarq::EntryList*> CStoreZarq::Lists()
{
    return {&certs_, &publicKeys_, &privateKeys_, &data_, &secretKeys_};
}

CK_RV CStoreZarq::Serialize(const IObj& object, std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> tags;
    CK_RV rv = object.GetAllTags(tags);
    if (rv != CKR_OK) return rv;
    std::vector<std::pair<uint32_t, ByteVector>> values;
    size_t total = 0;
    for (uint32_t type : tags) {
        ByteVector value;
        rv = object.DoGetAttr(type, value);
        if (rv != CKR_OK) return rv;
        if (value.empty()) continue;
        std::vector<TemplateEntry> entries;
        if (IsTemplateAttribute(type) && !DecodeAttributeTemplate(value.data(), value.size(), &entries))
            return CKR_GENERAL_ERROR;
        total += kRecordHeader + value.size();
        values.emplace_back(type, std::move(value));
    }
    if (total > UINT32_MAX) return CKR_GENERAL_ERROR;
    bytes.assign(total, 0);
    size_t at = 0;
    for (const auto& tv : values) {
        PutLe32(&bytes[at], tv.first);
        PutLe32(&bytes[at + 4], static_cast<uint32_t>(tv.second.size()));
        std::memcpy(&bytes[at + kRecordHeader], tv.second.data(), tv.second.size());
        at += kRecordHeader + tv.second.size();
    }
    return at == total ? CKR_OK : CKR_GENERAL_ERROR;
}

IObjPtr CStoreZarq::CreateObject(const uint8_t* bytes, size_t length)
{
    std::vector<CK_ATTRIBUTE> tmpl;
    std::set<uint32_t> types;
    size_t at = 0;
    while (at < length) {
        if (length - at < kRecordHeader) return nullptr;
        const uint32_t type = GetLe32(bytes + at);
        const uint32_t len = GetLe32(bytes + at + 4);
        at += kRecordHeader;
        if (length - at < len) return nullptr;
        // Files hold each attribute once: a second record would replace the
        // value the object was made for (its class among them).
        if (!types.insert(type).second) return nullptr;
        // The attributes that choose the kind of object are CK_ULONG values:
        // any other length would make an object of a kind the file never named.
        if ((type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE) && len != 4 && len != 8)
            return nullptr;
        // Serialize keeps no empty value, so an empty record reads as absent,
        // as it would after the object is written back.
        if (len != 0) {
            CK_ATTRIBUTE a;
            a.type = type;
            a.pValue = const_cast<uint8_t*>(bytes + at);
            a.ulValueLen = len;
            tmpl.push_back(a);
        }
        at += len;
    }
    return ObjFactory::CreateObject(tmpl.empty() ? nullptr : tmpl.data(), tmpl.size());
}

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

CK_RV CStoreZarq::ParseName(const std::string& name, uint32_t& objectClass, uint32_t& number)
{
    if (name.size() != 8) return CKR_GENERAL_ERROR;
    const std::string prefix = name.substr(0, 4);
    bool known = false;
    for (const ClassPrefix& p : kPrefixes)
        if (prefix == p.prefix) {
            objectClass = p.objectClass;
            known = true;
        }
    if (!known) return CKR_GENERAL_ERROR;
    number = 0;
    for (size_t i = 4; i < 8 && name[i] >= '0' && name[i] <= '9'; ++i) number = number * 10 + (name[i] - '0');
    return CKR_OK;
}

CK_RV CStoreZarq::CopyObject(IObjPtr& held, const IObjPtr& fresh)
{
    if (!fresh) {
        held.reset();
        return CKR_OK;
    }
    if (!held) return CKR_GENERAL_ERROR;
    std::vector<uint32_t> tags;
    CK_RV rv = fresh->GetAllTags(tags);
    if (rv != CKR_OK) return rv;
    held->Destroy();
    for (uint32_t type : tags) {
        ByteVector value;
        rv = fresh->DoGetAttr(type, value);
        if (rv == CKR_OK) rv = held->DoSetAttr(type, value);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CStoreZarq::GetObjList(uint32_t objectClass, EntryList*& list)
{
    switch (objectClass) {
        case CKO_DATA:
            list = &data_;
            return CKR_OK;
        case CKO_CERTIFICATE:
            list = &certs_;
            return CKR_OK;
        case CKO_PUBLIC_KEY:
            list = &publicKeys_;
            return CKR_OK;
        case CKO_PRIVATE_KEY:
            list = &privateKeys_;
            return CKR_OK;
        case CKO_SECRET_KEY:
            list = &secretKeys_;
            return CKR_OK;
        default:
            return CKR_GENERAL_ERROR;
    }
}

// Handle 0 is "no handle yet": it never names a stored object.
CK_RV CStoreZarq::FindObjByID(uint32_t id, EntryList*& list, EntryList::iterator& position)
{
    if (id == 0) return QXR_NOT_FOUND;
    for (EntryList* l : Lists())
        for (auto it = l->begin(); it != l->end(); ++it)
            if (it->obj && it->obj->GetID() == id) {
                list = l;
                position = it;
                return CKR_OK;
            }
    return QXR_NOT_FOUND;
}

CK_RV CStoreZarq::FindObjByNAME(const std::string& name, EntryList*& list, EntryList::iterator& position)
{
    for (EntryList* l : Lists())
        for (auto it = l->begin(); it != l->end(); ++it)
            if (it->name == name) {
                list = l;
                position = it;
                return CKR_OK;
            }
    return QXR_NOT_FOUND;
}

CK_RV CStoreZarq::GenerateFileName(uint32_t objectClass, std::string& name)
{
    const char* prefix = PrefixOf(objectClass);
    if (!prefix) return CKR_GENERAL_ERROR;
    std::vector<std::string> dirs, files;
    uint32_t cookie = 0;
    CK_RV rv = fs_->EnumFiles(kDir, dirs, files, cookie);
    if (rv != CKR_OK) return rv;
    EntryList* list = nullptr;
    rv = GetObjList(objectClass, list);
    if (rv != CKR_OK) return rv;
    std::vector<bool> taken(kMaxFileNumber + 1, false);
    for (const tagOBJ_PROP& e : *list) {
        uint32_t cls = 0, number = 0;
        if (ParseName(e.name, cls, number) != CKR_OK) return CKR_GENERAL_ERROR;
        if (number <= kMaxFileNumber) taken[number] = true;
    }
    name.clear();
    for (uint32_t i = 1; i <= kMaxFileNumber; ++i) {
        if (taken[i]) continue;
        char candidate[16];
        std::snprintf(candidate, sizeof candidate, "%s%04u", prefix, i);
        // A half pair's partner name stays free: an object stored under it
        // would make that half look whole.
        bool present = false;
        for (const std::string& f : files) present = present || f == candidate;
        for (const PendingPair& p : pendingPairs_) present = present || p.partner == candidate;
        if (!present) {
            name = candidate;
            break;
        }
    }
    return CKR_OK;
}

CK_RV CStoreZarq::DeleteKeyFile(uint32_t fid)
{
    return token_ ? token_->DeleteFile(static_cast<uint16_t>(fid)) : CKR_GENERAL_ERROR;
}

CK_RV CStoreZarq::StoreObj(const IObjPtr& object)
{
    if (!object) return CKR_ARGUMENTS_BAD;
    unsigned char isToken = 0;
    CK_RV rv = object->GetAttr<CKA_TOKEN>(isToken);
    if (rv != CKR_OK) return rv;
    if (!isToken) return CKR_OK;
    if (!fs_) return CKR_GENERAL_ERROR;

    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) return CKR_CANT_LOCK;
    rv = Refresh();
    if (rv != CKR_OK) return rv;
    RemoveUnfinishedFiles();

    std::vector<uint8_t> bytes;
    rv = Serialize(*object, bytes);
    if (rv != CKR_OK) return rv;
    const uint32_t length = static_cast<uint32_t>(bytes.size());

    const uint32_t objectClass = ClassOf(*object);
    uint32_t keyFid = 0;
    if (IsKeyClass(objectClass)) {
        unsigned int keyType = 0;
        rv = object->GetAttr<CKA_KEY_TYPE>(keyType);
        if (rv != CKR_OK) return rv;
        keyFid = KeyFidOf(*object);
    }

    // Only a new object's key file goes with a failed write: an existing
    // object keeps its key whatever happens to its file.
    EntryList* list = nullptr;
    EntryList::iterator position;
    const bool isNew = FindObjByID(object->GetID(), list, position) != CKR_OK;
    auto failNew = [&](CK_RV failure) -> CK_RV {
        if (isNew && keyFid != 0) {
            const CK_RV del = DeleteKeyFile(keyFid);
            if (del != CKR_OK) return del;
        }
        return failure;
    };

    std::string name;
    uint32_t cookie = 0;
    if (isNew) {
        rv = GenerateFileName(objectClass, name);
        if (rv != CKR_OK) return rv;
        // The file is made empty and gets its size only once the data is on
        // the card: a store cut short leaves an empty file, which the next
        // store or deletion removes, never one that looks written.
        rv = name.empty() ? CKR_ARGUMENTS_BAD
                          : fs_->CreateFile(kDir, name, 0, length, CFAC2ACL(EveryoneReadUserWriteAc), cookie);
        if (rv != CKR_OK && rv != QXR_FILE_EXISTS) return failNew(rv);
    } else {
        name = position->name;
    }

    uint32_t size = 0;
    tagTEMPACL acl;
    rv = fs_->GetFileSize(kDir, name, size);
    if (rv == CKR_OK) rv = fs_->GetFileACL(kDir, name, acl);
    if (rv != CKR_OK) return rv;

    if (size == length) {
        rv = fs_->WriteFile(kDir, name, 0, bytes.data(), length, cookie);
        if (rv != CKR_OK) return rv;
    } else {
        rv = fs_->ResizeFile(kDir, name, length, cookie, length ? bytes.data() : nullptr);
        if (rv != CKR_OK) {
            if (isNew) fs_->DeleteFile(kDir, name);  // best effort: else it stays empty until the next store
            return failNew(rv);
        }
    }

    EntryList* classList = nullptr;
    if (GetObjList(objectClass, classList) != CKR_OK) return CKR_GENERAL_ERROR;
    // A change keeps the object the entry holds, the one its manager hands
    // out: the caller may store a copy carrying the change and take the
    // change over once stored.
    const IObjPtr held = isNew ? object : position->obj;
    AddEntry(held, name, cookie);
    return CKR_OK;
}

// The entry takes the version this write produced, so that a change another
// process makes before the next refresh is seen as a change.
void CStoreZarq::AddEntry(const IObjPtr& object, const std::string& name, uint32_t cookie)
{
    // A write of bytes the card holds already produces no version: ask for it.
    if (cookie == 0) {
        std::vector<uint8_t> current;
        fs_->ReadFile(kDir, name, 0, current, cookie);
    }
    tagOBJ_PROP entry;
    entry.obj = object;
    entry.name = name;
    entry.cookie = cookie;
    entry.state = kObjReported;
    EntryList* classList = nullptr;
    if (GetObjList(ClassOf(*object), classList) != CKR_OK) return;
    for (auto it = classList->begin(); it != classList->end();)
        it = (it->obj && it->obj->GetID() == object->GetID() && object->GetID() != 0) ? classList->erase(it)
                                                                                      : std::next(it);
    classList->push_back(entry);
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

CK_RV CStoreZarq::PurgeObj(const IObjPtr& object)
{
    if (!object) return CKR_ARGUMENTS_BAD;
    unsigned char isToken = 0;
    CK_RV rv = object->GetAttr<CKA_TOKEN>(isToken);
    if (rv != CKR_OK) return rv;
    if (!isToken) return CKR_OK;
    if (!fs_) return CKR_GENERAL_ERROR;

    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) return CKR_CANT_LOCK;
    rv = Refresh();
    if (rv != CKR_OK) return rv;
    RemoveUnfinishedFiles();

    const uint32_t objectClass = ClassOf(*object);
    if (IsKeyClass(objectClass) && !IsUSER()) return CKR_USER_NOT_LOGGED_IN;

    EntryList* list = nullptr;
    EntryList::iterator position;
    rv = FindObjByID(object->GetID(), list, position);
    if (rv != CKR_OK) return rv;

    // The object file goes first: a failure then leaves the object whole,
    // never an object whose key is gone.
    rv = fs_->DeleteFile(kDir, position->name);
    if (rv != CKR_OK) return rv;
    list->erase(position);

    const uint32_t keyFid = KeyFidOf(*object);
    return keyFid != 0 ? DeleteKeyFile(keyFid) : CKR_OK;
}

// Every file is read before any entry changes. A file that cannot be read
// now (the card or the cache failed while fetching it) is not a file that is
// gone: dropping its entry would report the object removed, and the next
// store of that object would write it a second file. So such a failure fails
// the whole refresh and leaves the entries as they were. Only a file that
// reads but does not parse, or that the table or the card no longer holds,
// counts as absent.
CK_RV CStoreZarq::Refresh()
{
    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) return CKR_CANT_LOCK;
    if (!fs_) return CKR_GENERAL_ERROR;

    std::vector<std::string> dirs, files;
    uint32_t dirCookie = 0;
    CK_RV rv = fs_->EnumFiles(kDir, dirs, files, dirCookie);
    if (rv != CKR_OK) return rv;

    struct FileRead {
        const std::string* name;
        IObjPtr fresh;
        uint32_t cookie;
    };
    struct PairRead {
        FileRead read;
        PendingPair pair;
        size_t objectLength;
        std::vector<uint8_t> bytes;
    };
    std::vector<FileRead> reads;
    reads.reserve(files.size());
    std::vector<PairRead> pairReads;
    std::vector<std::string> unfinished;
    bool unknown = false;
    for (const std::string& file : files) {
        std::vector<uint8_t> bytes;
        uint32_t cookie = 0;
        rv = fs_->ReadFile(kDir, file, 0, bytes, cookie);
        if (rv == QXR_FILE_NOT_FOUND) {
            unfinished.push_back(file);
            continue;
        }
        if (rv != CKR_OK) return rv;
        // Every stored object has its class: an empty file is a store cut short.
        if (bytes.empty()) unfinished.push_back(file);
        size_t objectLength = bytes.size();
        std::string partner;
        uint32_t partnerFid = 0;
        const bool pairFile = SplitPendingPair(bytes.data(), bytes.size(), objectLength, partner, partnerFid);
        IObjPtr fresh = CreateObject(bytes.data(), objectLength);
        if (!fresh) {
            unknown = unknown || !bytes.empty();
            continue;
        }
        if (!pairFile) {
            reads.push_back({&file, std::move(fresh), cookie});
            continue;
        }
        PendingPair pair{file, partner, {static_cast<uint16_t>(KeyFidOf(*fresh)), static_cast<uint16_t>(partnerFid)}};
        pairReads.push_back({{&file, std::move(fresh), cookie}, pair, objectLength, std::move(bytes)});
    }
    // A pair's first file counts once its partner, with the partner's key
    // file, is there; until then it is left out.
    std::vector<PendingPair> pendingPairs;
    std::vector<PairToFinish> pairsToFinish;
    for (PairRead& p : pairReads) {
        bool whole = false;
        for (const FileRead& r : reads)
            whole = whole || (*r.name == p.pair.partner && static_cast<uint16_t>(KeyFidOf(*r.fresh)) == p.pair.fids[1]);
        if (!whole) {
            pendingPairs.push_back(p.pair);
            continue;
        }
        p.bytes.resize(p.objectLength);
        pairsToFinish.push_back({p.pair.name, std::move(p.bytes)});
        reads.push_back(std::move(p.read));
    }
    unfinished_.swap(unfinished);
    pendingPairs_.swap(pendingPairs);
    pairsToFinish_.swap(pairsToFinish);
    unknownFiles_ = unknown;

    for (EntryList* l : Lists())
        for (tagOBJ_PROP& e : *l) e.seen = 0;

    for (FileRead& read : reads) {
        EntryList* list = nullptr;
        EntryList::iterator position;
        if (FindObjByNAME(*read.name, list, position) != CKR_OK) {
            EntryList* classList = nullptr;
            if (GetObjList(ClassOf(*read.fresh), classList) != CKR_OK) continue;
            tagOBJ_PROP entry;
            entry.obj = read.fresh;
            entry.name = *read.name;
            entry.cookie = read.cookie;
            classList->push_back(entry);
            continue;
        }
        tagOBJ_PROP& entry = *position;
        entry.seen = 1;
        if (read.cookie == entry.cookie) {
            if (!entry.obj) entry.obj = read.fresh;
            continue;
        }
        if (entry.state == kObjReported) entry.state = kObjUpdated;
        if (entry.obj) read.fresh->SetID(entry.obj->GetID());
        entry.cookie = read.cookie;
        if (entry.state == kObjUpdated && entry.obj) {
            rv = CopyObject(entry.obj, read.fresh);
            if (rv != CKR_OK) return rv;
        } else if (!entry.obj) {
            entry.obj = read.fresh;
        }
    }

    for (EntryList* l : Lists())
        for (auto it = l->begin(); it != l->end();) it = it->seen ? std::next(it) : l->erase(it);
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

// Key files that a generation or an import made, but whose objects a cut
// kept from the token (the deletions that should have followed could not
// reach the card either). Runs after the clean-up, under the token lock, so
// no key of any process is between its key file and its object file.
void CStoreZarq::FreeUnnamedKeyFiles()
{
    if (!token_ || unknownFiles_) return;
    std::vector<uint16_t> onCard;
    if (token_->GetFileList(onCard) != CKR_OK) return;
    for (uint16_t fid : onCard)
        if (IsAsymmetricKeyFid(fid) && !KeyFidNamed(fid)) DeleteKeyFile(fid);
}

CK_RV CStoreZarq::CheckUpdate(const ObjList& current, ObjList& added, ObjList& removed, ObjList& updated)
{
    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) return CKR_CANT_LOCK;
    CK_RV rv = Refresh();
    if (rv != CKR_OK) return rv;

    for (const IObjPtr& held : current) {
        EntryList* list = nullptr;
        EntryList::iterator position;
        if (held && FindObjByID(held->GetID(), list, position) != CKR_OK) removed.push_back(held);
    }
    for (EntryList* l : Lists())
        for (tagOBJ_PROP& e : *l) {
            if (e.state == kObjUpdated) {
                updated.push_back(e.obj);
            } else if (e.state == kObjGone) {
                removed.push_back(e.obj);
            } else if (e.state == kObjNew) {
                bool held = false;
                for (const IObjPtr& c : current)
                    held = held || (c && e.obj && c->GetID() == e.obj->GetID() && c->GetID() != 0);
                if (!held && e.obj) added.push_back(e.obj);
            }
            e.state = kObjReported;
        }
    return CKR_OK;
}

CK_RV CStoreZarq::CheckUpdate(bool full)
{
    if (!full) return Refresh();
    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) return CKR_CANT_LOCK;
    if (!fs_ || fs_->Initialize(true) != CKR_OK) return CKR_DEVICE_ERROR;
    for (EntryList* l : Lists()) l->clear();
    return CKR_OK;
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
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t candidate = static_cast<uint16_t>(first + i * step);
        bool taken = false;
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

bool CStoreZarq::IsUSER()
{
    IAuthManager* auth = token_ ? token_->GetAuthManager() : nullptr;
    if (!auth) return false;
    for (CK_USER_TYPE type : {CK_USER_TYPE(CKU_USER), CK_USER_TYPE(CKU_SO)}) {
        uint32_t reference = 0;
        AuthInfo info{};
        if (auth->GetRefByP11Type(type, &reference) != CKR_OK) return false;
        if (auth->GetAuthInfo(reference, &info) != CKR_OK) return false;
        if (info.flags & 1) return true;
    }
    return false;
}

}  // namespace qx
