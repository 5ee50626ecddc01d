// The object store: object files in "pkcs11", their names, and the refresh
// from what other processes wrote.
#include "common/obj_store/store_zarq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/algs/pk/attr_template.h"
#include "common/fs/ifile_system.h"
#include "common/obj_store/object_file_fields.h"
#include "common/objects/obj_factory.h"
#include "token/apdu.h"
#include "token/auth_defs.h"
#include "token/istore_card.h"

namespace qx {

using namespace object_file;

namespace {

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

// Stored attribute templates must be the pointer-free form: a raw template
// array written to the card would mean nothing to any other process.
bool IsTemplateAttribute(uint32_t type) { return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE; }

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
    if (at != total) return CKR_GENERAL_ERROR;
    // A file that ends in the store's own pending-pair record would be taken
    // for half a pair and deleted by the next store of any process.
    size_t objectLength = 0;
    std::string partner;
    uint32_t partnerFid = 0;
    if (SplitPendingPair(bytes.data(), bytes.size(), objectLength, partner, partnerFid))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    return CKR_OK;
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
    if (rv == CKR_OK) rv = PurgeRefusal(*object);
    if (rv != CKR_OK) return rv;
    RemoveUnfinishedFiles();

    EntryList* list = nullptr;
    EntryList::iterator position;
    rv = FindObjByID(object->GetID(), list, position);
    if (rv != CKR_OK) return rv;

    // The object file goes first: a failure then leaves the object whole,
    // never an object whose key is gone. Without it the object is gone for
    // every process, whatever the card answers for the key file: a key file
    // the card kept goes at the next key pair's clean-up.
    rv = fs_->DeleteFile(kDir, position->name);
    if (rv != CKR_OK) return rv;
    list->erase(position);

    const uint32_t keyFid = KeyFidOf(*object);
    if (keyFid != 0) DeleteKeyFile(keyFid);
    return CKR_OK;
}

CK_RV CStoreZarq::CheckPurge(const IObjPtr& object)
{
    if (!object) return CKR_ARGUMENTS_BAD;
    unsigned char isToken = 0;
    const CK_RV rv = object->GetAttr<CKA_TOKEN>(isToken);
    if (rv != CKR_OK || !isToken) return rv;
    if (!fs_) return CKR_GENERAL_ERROR;
    CK_RV taken = CKR_OK;
    LockTokenHolder tokenLock(token_, taken);
    if (taken != CKR_OK) return taken;
    LockProcessMutexHolder locker(&writeMutex_);
    if (locker.Lock() != 0) return CKR_CANT_LOCK;
    const CK_RV refused = PurgeRefusal(*object);
    if (refused != CKR_OK) return refused;
    EntryList* list = nullptr;
    EntryList::iterator position;
    return FindObjByID(object->GetID(), list, position);
}

CK_RV CStoreZarq::PurgeRefusal(const IObj& object)
{
    return IsKeyClass(ClassOf(object)) && !IsUSER() ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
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
