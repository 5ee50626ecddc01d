// The two container files: their byte layouts, when they are written and
// how another process's writes are taken in.
#include "common/objmgr/cont_mgr_fs.h"

#include <algorithm>
#include <cstring>

#include "common/fs/ifile_system.h"
#include "common/objmgr/obj_mgr.h"
#include "token/icard_files.h"

namespace qx {

namespace {

const uint8_t kCurveP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const uint8_t kCurveP192[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

void PutLe16(uint8_t* out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* out, uint32_t v)
{
    PutLe16(out, v);
    PutLe16(out + 2, v >> 16);
}

uint32_t GetLe16(const uint8_t* in) { return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8; }

uint32_t GetLe32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

bool StartsWith(const ByteVector& value, const uint8_t* prefix, size_t length)
{
    return value.size() >= length && std::memcmp(value.data(), prefix, length) == 0;
}

}  // namespace

CK_RV ContMgrFsStore::GetKeyBits(const IObj& key, uint32_t& bits)
{
    unsigned int keyType = 0;
    CK_RV rv = key.GetAttr<CKA_KEY_TYPE>(keyType);
    if (rv != CKR_OK) return rv;
    ByteVector value;
    if (keyType == CKK_RSA) {
        rv = key.GetAttr<CKA_MODULUS>(value);
        if (rv != CKR_OK) return rv;
        bits = static_cast<uint32_t>(value.size() * 8);
        return CKR_OK;
    }
    if (keyType == CKK_EC) {
        rv = key.GetAttr<CKA_EC_PARAMS>(value);
        if (rv != CKR_OK) return rv;
        // Another curve has no size the container map knows; 0 keeps the
        // files writable for every later change.
        bits = StartsWith(value, kCurveP256, sizeof kCurveP256)   ? 256
               : StartsWith(value, kCurveP192, sizeof kCurveP192) ? 192
                                                                  : 0;
        return CKR_OK;
    }
    return CKR_GENERAL_ERROR;
}

CK_RV ContMgrFsStore::PairBits(const key_pair_t& pair, uint32_t& bits)
{
    bits = 0;
    const IObjPtr& pub = pair.objects[QX_OBJ_PUBLIC_KEY];
    const IObjPtr& prv = pair.objects[QX_OBJ_PRIVATE_KEY];
    // A pair with no key object here keeps the size as read: keys named here
    // that this process has not taken in, or another program's keys. A pair
    // this process's removals emptied has none left (key_pair_t).
    if (!pub && !prv) {
        bits = pair.bits;
        return CKR_OK;
    }
    if (!pub) return CKR_OK;
    if (GetKeyBits(*pub, bits) == CKR_OK) return CKR_OK;
    bits = 0;
    if (!prv) return CKR_OK;
    return GetKeyBits(*prv, bits) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

bool ContMgrFsStore::Outdated(const std::string& dir, const std::string& file)
{
    return fs_->Outdated(dir, file, cookies_[dir + "/" + file]);
}

CK_RV ContMgrFsStore::Read(const std::string& dir, const std::string& file, std::vector<uint8_t>& bytes)
{
    uint32_t cookie = 0;
    const CK_RV rv = fs_->ReadFile(dir, file, 0, bytes, cookie);
    if (rv == CKR_OK) cookies_[dir + "/" + file] = cookie;
    return rv;
}

CK_RV ContMgrFsStore::Write(const std::string& dir, const std::string& file, const std::vector<uint8_t>& bytes)
{
    uint32_t cookie = 0;
    const CK_RV rv =
        fs_->ResizeFile(dir, file, static_cast<uint32_t>(bytes.size()), cookie, bytes.empty() ? nullptr : bytes.data());
    if (rv == CKR_OK) cookies_[dir + "/" + file] = cookie;
    return rv;
}

CK_RV ContMgrFsStore::Layout(std::vector<uint8_t>& moduleMap, std::vector<uint8_t>& cmap)
{
    moduleMap.assign(kModuleMapHeaderSize, 0);
    moduleMap[0] = 1;
    cmap.clear();
    uint32_t next = 0;
    for (const auto& entry : containers_) {
        for (; next < entry.first; ++next) {
            moduleMap.resize(moduleMap.size() + kModuleMapRecordSize, 0);
            cmap.resize(cmap.size() + CONTAINER_MAP_RECORD_SIZE, 0);
        }
        next = entry.first + 1;
        const container_t& c = entry.second;

        uint8_t m[kModuleMapRecordSize] = {};
        PutLe32(m + 0, c.SavedReference(QX_USAGE_SIGNATURE, QX_OBJ_PRIVATE_KEY));
        PutLe32(m + 4, c.SavedReference(QX_USAGE_SIGNATURE, QX_OBJ_PUBLIC_KEY));
        PutLe32(m + 8, c.SavedReference(QX_USAGE_EXCHANGE, QX_OBJ_PRIVATE_KEY));
        PutLe32(m + 12, c.SavedReference(QX_USAGE_EXCHANGE, QX_OBJ_PUBLIC_KEY));
        moduleMap.insert(moduleMap.end(), m, m + sizeof m);

        uint32_t sigBits = 0, exchBits = 0;
        CK_RV rv = PairBits(c.pairs[QX_USAGE_SIGNATURE], sigBits);
        if (rv == CKR_OK) rv = PairBits(c.pairs[QX_USAGE_EXCHANGE], exchBits);
        if (rv != CKR_OK) return rv;
        uint8_t r[CONTAINER_MAP_RECORD_SIZE] = {};
        for (size_t i = 0; i < kContainerNameUnits; ++i) PutLe16(r + kCmapNameOffset + 2 * i, c.units[i]);
        r[kCmapFlagsOffset] = kCmapValid | (c.isDefault ? kCmapDefault : 0);
        PutLe16(r + kCmapSigBitsOffset, sigBits);
        PutLe16(r + kCmapExchBitsOffset, exchBits);
        cmap.insert(cmap.end(), r, r + sizeof r);
    }
    uint32_t size = 0;
    CK_RV rv = fs_->GetFileSize(kModuleMapDir, kModuleMapFile, size);
    if (rv != CKR_OK) return rv;
    if (moduleMap.size() < size) moduleMap.resize(size, 0);
    rv = fs_->GetFileSize(kCmapDir, kCmapFile, size);
    if (rv != CKR_OK) return rv;
    if (cmap.size() < size) cmap.resize(size, 0);
    return CKR_OK;
}

// A cut between the writes must not leave a valid container record whose
// keys the module map does not name: other software would see keys that are
// not there, and the record would take a place of the map for good. A
// module map record without a valid container record is passed over when
// read. The order cannot follow the change that asked for the save: the view
// may also hold what an earlier save, cut short, did not write (a container
// made, or one dropped), so one save can add records and drop others. The
// records themselves decide, against the container map as the card holds it
// (as last read or written here): first that map without the records this
// save drops (only when it drops any), then the module map, then the whole
// container map (unless the first write already was the whole of it).
CK_RV ContMgrFsStore::Save()
{
    if (saveSuspended_) return CKR_OK;
    if (!fs_) return CKR_GENERAL_ERROR;
    DropContainersNamingNoKey(true);
    std::vector<uint8_t> moduleMap, cmap;
    CK_RV rv = Layout(moduleMap, cmap);
    if (rv != CKR_OK) return rv;
    uint32_t cookie = 0;
    if (!cmapOnCardKnown_ && (rv = fs_->ReadFile(kCmapDir, kCmapFile, 0, cmapOnCard_, cookie)) != CKR_OK) return rv;
    cmapOnCardKnown_ = true;
    const std::vector<uint8_t>& onCard = cmapOnCard_;

    // A record stays when the view has a valid record of that name at its index.
    std::vector<uint8_t> withoutDropped = onCard;
    bool drops = false;
    for (size_t at = 0; at + CONTAINER_MAP_RECORD_SIZE <= onCard.size(); at += CONTAINER_MAP_RECORD_SIZE) {
        if (!(onCard[at + kCmapFlagsOffset] & kCmapValid)) continue;
        const bool stays = at + CONTAINER_MAP_RECORD_SIZE <= cmap.size() &&
                           (cmap[at + kCmapFlagsOffset] & kCmapValid) &&
                           std::equal(cmap.begin() + at + kCmapNameOffset,
                                      cmap.begin() + at + kCmapNameOffset + 2 * kContainerNameUnits,
                                      onCard.begin() + at + kCmapNameOffset);
        if (stays) continue;
        std::fill(withoutDropped.begin() + at, withoutDropped.begin() + at + CONTAINER_MAP_RECORD_SIZE, 0);
        drops = true;
    }
    if (drops && (rv = WriteCmap(withoutDropped)) != CKR_OK) return rv;
    if ((rv = Write(kModuleMapDir, kModuleMapFile, moduleMap)) != CKR_OK) return rv;
    if (!(drops && cmap == withoutDropped) && (rv = WriteCmap(cmap)) != CKR_OK) return rv;
    unwritten_.clear();
    return CKR_OK;
}

// A write that fails may or may not have reached the card.
CK_RV ContMgrFsStore::WriteCmap(const std::vector<uint8_t>& bytes)
{
    const CK_RV rv = Write(kCmapDir, kCmapFile, bytes);
    cmapOnCardKnown_ = rv == CKR_OK;
    if (rv == CKR_OK) cmapOnCard_ = bytes;
    return rv;
}

// A container record this module made that names no key file on the card:
// nothing removes it otherwise, each takes one of the map's few records for
// good, and software that reads the map sees keys that do not exist. Cuts
// in the saves of earlier versions left such records, with the key sizes of
// the keys they once held. Taken out of the view as read and again before
// each save, whatever its key sizes, so the next save, of whichever process,
// writes the map without it. A record in another program's name form or the
// default one stays, and so does one that names a key file the card still
// has (or whose key file the card cannot tell): no key loses its record.
void ContMgrFsStore::DropContainersNamingNoKey(bool askCard)
{
    for (auto it = containers_.begin(); it != containers_.end();) {
        const container_t& c = it->second;
        bool leftover = c.Empty() && !c.isDefault && IsNewContainerNameForm(c.name);
        if (leftover && c.NamesKeyFiles()) leftover = askCard && KeyFilesGone(c);
        it = leftover ? containers_.erase(it) : std::next(it);
    }
}

bool ContMgrFsStore::KeyFilesGone(const container_t& c)
{
    if (card_ == nullptr) return false;
    for (const key_pair_t& pair : c.pairs)
        for (uint32_t fid : pair.references)
            if (fid != 0 && card_->SelectFile(static_cast<uint16_t>(fid)) != QXR_FILE_NOT_FOUND) return false;
    return true;
}

// The files give what the card holds, and a save cut short did not put
// there what this process placed: a new container's record (a container map
// of no records is read again at every look, as no version names it), or a
// key's reference in the module map. Taken as read, such a key would be in
// no container for the rest of the process's life, though the call that
// stored it answered that it is, as the next save was to write it: its
// objects go back into the view, so that the next save writes them.
CK_RV ContMgrFsStore::CheckUpdate()
{
    if (!fs_) return CKR_GENERAL_ERROR;
    const Placed unwritten = UnwrittenContainers();
    bool read = false;
    const CK_RV rv = ReadFiles(read);
    if (rv == CKR_OK && read) DropContainersNamingNoKey(false);
    if (read) {
        // Nothing is written before the objects' own re-read, which follows,
        // has taken out the keys another process destroyed meanwhile: a put
        // back key of those would be saved with a record naming its gone file.
        temporary_disable_save_t guard(this);
        KeepUnwritten(unwritten);
    }
    return rv;
}

CK_RV ContMgrFsStore::ReadFiles(bool& read)
{
    std::vector<uint8_t> bytes;
    if (Outdated(kCmapDir, kCmapFile)) {
        read = true;
        CK_RV rv = Read(kCmapDir, kCmapFile, bytes);
        cmapOnCardKnown_ = rv == CKR_OK;
        if (rv != CKR_OK) return rv;
        cmapOnCard_ = bytes;
        const size_t records = bytes.size() / CONTAINER_MAP_RECORD_SIZE;
        for (size_t k = 0; k < records; ++k) {
            const uint8_t* r = bytes.data() + k * CONTAINER_MAP_RECORD_SIZE;
            const uint32_t index = static_cast<uint32_t>(k);
            if (!(r[kCmapFlagsOffset] & kCmapValid)) {
                containers_.erase(index);
                continue;
            }
            container_t& c = containers_[index];
            for (size_t i = 0; i < kContainerNameUnits; ++i)
                c.units[i] = static_cast<uint16_t>(r[kCmapNameOffset + 2 * i] | r[kCmapNameOffset + 2 * i + 1] << 8);
            size_t length = 0;
            while (length < kContainerNameUnits && c.units[length] != 0) ++length;
            wchar_t text[kContainerNameUnits];
            ConvertU2ToWcharArray(c.units.data(), text, length);
            c.name.assign(text, length);
            c.isDefault = (r[kCmapFlagsOffset] & kCmapDefault) != 0;
            c.pairs[QX_USAGE_SIGNATURE].bits = GetLe16(r + kCmapSigBitsOffset);
            c.pairs[QX_USAGE_EXCHANGE].bits = GetLe16(r + kCmapExchBitsOffset);
        }
        for (auto it = containers_.begin(); it != containers_.end();)
            it = it->first >= records ? containers_.erase(it) : std::next(it);
    }
    if (Outdated(kModuleMapDir, kModuleMapFile)) {
        read = true;
        CK_RV rv = Read(kModuleMapDir, kModuleMapFile, bytes);
        if (rv != CKR_OK) return rv;
        if (bytes.size() <= kModuleMapHeaderSize) return CKR_GENERAL_ERROR;
        for (size_t at = kModuleMapHeaderSize; at + kModuleMapRecordSize <= bytes.size(); at += kModuleMapRecordSize) {
            const uint32_t index = static_cast<uint32_t>((at - kModuleMapHeaderSize) / kModuleMapRecordSize);
            auto it = containers_.find(index);
            if (it == containers_.end()) continue;
            const uint8_t* m = bytes.data() + at;
            it->second.SetReference(GetLe32(m + 0), QX_USAGE_SIGNATURE, QX_OBJ_PRIVATE_KEY);
            it->second.SetReference(GetLe32(m + 4), QX_USAGE_SIGNATURE, QX_OBJ_PUBLIC_KEY);
            it->second.SetReference(GetLe32(m + 8), QX_USAGE_EXCHANGE, QX_OBJ_PRIVATE_KEY);
            it->second.SetReference(GetLe32(m + 12), QX_USAGE_EXCHANGE, QX_OBJ_PUBLIC_KEY);
        }
    }
    return CKR_OK;
}

void ContMgrFsStore::MarkUnwritten(const IObjPtr& object)
{
    uint32_t index = 0;
    QX_OBJ_USAGE_E usage = QX_USAGE_SIGNATURE;
    QX_OBJ_TYPE_E type = QX_OBJ_PRIVATE_KEY;
    if (GetObjContainer(object, index, usage, type) == CKR_OK) unwritten_.insert(containers_[index].name);
}

ContMgrFsStore::Placed ContMgrFsStore::UnwrittenContainers() const
{
    Placed found;
    for (const auto& c : containers_)
        if (unwritten_.count(c.second.name)) found.push_back(c);
    return found;
}

// An object no container of the view holds now goes, in this order: to the
// container that names its key file (another process's replay gave the key
// a container of its own and saved it), back into its slot in the container
// of its name, into that container made again at its index (or the lowest
// free one), else where a new key would go. A key another process destroyed
// meanwhile comes back too: the replay of that destroy, which follows the
// re-read, takes it out again, with a container it leaves naming nothing.
void ContMgrFsStore::KeepUnwritten(const Placed& unwritten)
{
    for (const auto& entry : unwritten) {
        const container_t& kept = entry.second;
        for (int pu = 0; pu < 2; ++pu)
            for (int pt = 0; pt < 3; ++pt) {
                const IObjPtr& object = kept.pairs[pu].objects[pt];
                QX_OBJ_USAGE_E usage = static_cast<QX_OBJ_USAGE_E>(pu);
                QX_OBJ_TYPE_E type = static_cast<QX_OBJ_TYPE_E>(pt);
                uint32_t index = 0;
                if (!object || GetObjContainer(object, index, usage, type) == CKR_OK) continue;
                usage = static_cast<QX_OBJ_USAGE_E>(pu);
                type = static_cast<QX_OBJ_TYPE_E>(pt);
                unsigned int fid = 0;
                if (type != QX_OBJ_CERTIFICATE && object->GetAttr<CKA_VENDOR_KEY_FID>(fid) != CKR_OK) fid = 0;
                QX_OBJ_USAGE_E named = usage;
                QX_OBJ_TYPE_E namedType = type;
                if (FindKeyFileReference(fid, type, index, named, namedType)) {
                    // In the slot the files name for it, as every process places it.
                    if (namedType == type) usage = named;
                    ForgetOtherReferences(fid, index, usage, type);
                    ContMgrImpl::AddObj(object, &index, &usage, &type);
                    continue;
                }
                if (GetContainerIndex(kept.name, index) != CKR_OK) {
                    index = containers_.count(entry.first) ? FreeIndex() : entry.first;
                    if (index < MaxContainers()) {
                        container_t again;
                        again.SetName(kept.name);
                        again.isDefault = kept.isDefault;
                        containers_[index] = again;
                    }
                }
                auto it = containers_.find(index);
                key_pair_t* pair = it != containers_.end() ? &it->second.pairs[pu] : nullptr;
                if (pair && !pair->objects[pt] && (pt == QX_OBJ_CERTIFICATE || pair->references[pt] == 0))
                    pair->objects[pt] = object;
                else
                    ContMgrImpl::AddObj(object, nullptr, &usage, &type);
            }
    }
    for (auto it = unwritten_.begin(); it != unwritten_.end();) {
        uint32_t index = 0;
        it = GetContainerIndex(*it, index) == CKR_OK ? std::next(it) : unwritten_.erase(it);
    }
}

CK_RV ContMgrFsStore::CheckRoom(const IObjPtr& object)
{
    if (ContMgrImpl::CheckRoom(object) == CKR_OK) return CKR_OK;
    DropContainersNamingNoKey(true);
    return ContMgrImpl::CheckRoom(object);
}

// A container of this module's name form is made for a key to come, and
// its record is written with that key, in one save: written now, a cut
// before the key's save would leave a record that names no key.
CK_RV ContMgrFsStore::CreateContainer(const std::wstring& name, uint32_t& index)
{
    CK_RV rv;
    {
        temporary_disable_save_t guard(this);
        rv = ContMgrImpl::CreateContainer(name, index);
    }
    return rv == CKR_OK && !IsNewContainerNameForm(name) ? Save() : rv;
}

CK_RV ContMgrFsStore::DestroyContainer(uint32_t index)
{
    CK_RV rv;
    {
        temporary_disable_save_t guard(this);
        rv = ContMgrImpl::DestroyContainer(index);
    }
    return rv == CKR_OK ? Save() : rv;
}

CK_RV ContMgrFsStore::RemoveObj(const IObjPtr& object, bool removeEmpty)
{
    CK_RV rv;
    {
        temporary_disable_save_t guard(this);
        rv = ContMgrImpl::RemoveObj(object, removeEmpty);
    }
    return rv == CKR_OK ? Save() : rv;
}

CK_RV ContMgrFsStore::RestoreObj(const IObjPtr& object, const std::wstring& name, uint32_t index, QX_OBJ_USAGE_E usage,
                                 QX_OBJ_TYPE_E type)
{
    CK_RV rv;
    {
        temporary_disable_save_t guard(this);
        rv = ContMgrImpl::RestoreObj(object, name, index, usage, type);
    }
    if (rv != CKR_OK) return rv;
    MarkUnwritten(object);
    return Save();
}

CK_RV ContMgrFsStore::AddObj(const IObjPtr& object, const uint32_t* index, const QX_OBJ_USAGE_E* usage,
                             const QX_OBJ_TYPE_E* type)
{
    if (!object) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    {
        temporary_disable_save_t guard(this);
        uint32_t objectClass = 0;
        rv = ReadObjectClass(*object, objectClass);
        if (rv != CKR_OK) return rv;
        if (objectClass != CKO_CERTIFICATE && objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)
            return CKR_OK;
        rv = ContMgrImpl::AddObj(object, index, usage, type);
    }
    if (rv != CKR_OK) return rv;
    MarkUnwritten(object);
    return Save();
}

}  // namespace qx
