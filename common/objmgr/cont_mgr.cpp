// Placing objects into key containers: by direct slot, by key file
// reference, by matching check values, else into a new GUID container.
#include "common/objmgr/cont_mgr.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/objmgr/obj_mgr.h"
#include "common/objmgr/slot_services.h"
#include "platform/qx_result.h"
#include "token/itoken.h"
#include "token/random_source.h"

namespace qx {

namespace {

// n matches a held value v as v itself, v without its first byte, or v
// without its first three bytes (leading zero and DER-style prefixes).
bool CheckValuesMatch(const ByteVector& n, const ByteVector& v)
{
    if (n == v) return true;
    if (v.size() >= 1 && n.size() == v.size() - 1 && std::equal(n.begin(), n.end(), v.begin() + 1)) return true;
    if (v.size() >= 3 && n.size() == v.size() - 3 && std::equal(n.begin(), n.end(), v.begin() + 3)) return true;
    return false;
}

constexpr int kNameDraws = 16;

}  // namespace

CK_RV ContMgrImpl::GetContainerList(std::vector<uint32_t>& indexes)
{
    for (const auto& c : containers_) indexes.push_back(c.first);
    return CKR_OK;
}

CK_RV ContMgrImpl::GetContainerName(uint32_t index, std::wstring& name)
{
    auto it = containers_.find(index);
    if (it == containers_.end()) return QXR_NO_SUCH_CONTAINER;
    name = it->second.name;
    return CKR_OK;
}

CK_RV ContMgrImpl::GetContainerIndex(const std::wstring& name, uint32_t& index)
{
    for (const auto& c : containers_)
        if (c.second.name == name) {
            index = c.first;
            return CKR_OK;
        }
    return QXR_NO_SUCH_CONTAINER;
}

CK_RV ContMgrImpl::CreateContainer(const std::wstring& name, uint32_t& index)
{
    if (name.size() > kContainerNameUnits) return CKR_ARGUMENTS_BAD;
    uint32_t existing = 0;
    if (ContMgrImpl::GetContainerIndex(name, existing) == CKR_OK) {
        index = existing;
        return QXR_EXISTS;
    }
    const uint32_t free = FreeIndex();
    if (free >= MaxContainers()) return CKR_DEVICE_MEMORY;
    container_t c;
    c.SetName(name);
    containers_[free] = c;
    index = free;
    return CKR_OK;
}

uint32_t ContMgrImpl::FreeIndex() const
{
    uint32_t free = 0;
    while (containers_.count(free)) ++free;
    return free;
}

bool ContMgrImpl::FindKeyFileReference(unsigned fid, QX_OBJ_TYPE_E type, uint32_t& index, QX_OBJ_USAGE_E& usage,
                                       QX_OBJ_TYPE_E& foundType) const
{
    if (fid == 0) return false;
    int best = 0;
    for (const auto& c : containers_)
        for (int pu = 0; pu < 2; ++pu)
            for (int pt = 0; pt < 2; ++pt) {
                const key_pair_t& pair = c.second.pairs[pu];
                if (pair.references[pt] != fid) continue;
                // The first of the best: the key's own type, then a partner beside it.
                const int score = 1 + (pt == int(type) ? 2 : 0) + (pair.references[1 - pt] != 0 ? 1 : 0);
                if (score <= best) continue;
                best = score;
                index = c.first;
                usage = static_cast<QX_OBJ_USAGE_E>(pu);
                foundType = static_cast<QX_OBJ_TYPE_E>(pt);
            }
    return best > 0;
}

void ContMgrImpl::ForgetOtherReferences(unsigned fid, uint32_t index, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type)
{
    for (auto& c : containers_)
        c.second.ForgetReference(fid, type, c.first == index ? &c.second.pairs[usage] : nullptr);
}

CK_RV ContMgrImpl::DestroyContainer(uint32_t index)
{
    containers_.erase(index);
    return CKR_OK;
}

std::wstring NewContainerName(IContainerManager& containers)
{
    std::wstring name;
    for (int draw = 0; draw < kNameDraws; ++draw) {
        uint8_t b[16];
        if (genrate_random_bytes(b, sizeof b) != sizeof b) return std::wstring();
        char text[40];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        name.assign(text, text + 36);
        uint32_t index = 0;
        if (containers.GetContainerIndex(name, index) != CKR_OK) return name;
    }
    return std::wstring();
}

bool IsNewContainerNameForm(const std::wstring& name)
{
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
    }
    return true;
}

std::wstring ContMgrImpl::NewContainerName() { return qx::NewContainerName(*this); }

CK_RV ContMgrImpl::ObjectType(const IObj& object, const QX_OBJ_TYPE_E* type, QX_OBJ_TYPE_E& t)
{
    if (type) {
        t = *type;
    } else {
        const CK_RV rv = GetObjTypeInContainer(object, t);
        if (rv != CKR_OK) return rv;
    }
    return t > QX_OBJ_CERTIFICATE ? QXR_NOT_SUPPORTED : CKR_OK;
}

// The place a reference as read gives a key file is the one the program
// that placed the key chose: a pair's partner draws a key into its pair
// whatever the key's own flags say (an EC public key, which may encrypt,
// placed first takes its signing private key into the exchange pair).
// Taken from the key's flags, a re-read would name the key file in a
// second pair, and the next save would write both.
CK_RV ContMgrImpl::Locate(const IObjPtr& object, const QX_OBJ_USAGE_E* usage, const QX_OBJ_TYPE_E* type,
                          Placement& place) const
{
    if (!object) return CKR_ARGUMENTS_BAD;
    QX_OBJ_TYPE_E t = QX_OBJ_PRIVATE_KEY;
    const CK_RV typeRv = ObjectType(*object, type, t);
    if (typeRv != CKR_OK) return typeRv;
    place.type = t;

    QX_OBJ_USAGE_E u = QX_USAGE_SIGNATURE;
    bool usageKnown = false;
    if (usage) {
        u = *usage;
        usageKnown = true;
    } else {
        usageKnown = GetObjUsageInContainer(*object, t, u) == CKR_OK;
    }
    if (usageKnown) {
        if (u > QX_USAGE_EXCHANGE) return QXR_NOT_SUPPORTED;
        unsigned int fid = 0;
        // A key without a key file (0) matches no reference.
        QX_OBJ_TYPE_E foundType = t;
        if (t != QX_OBJ_CERTIFICATE && object->GetAttr<CKA_VENDOR_KEY_FID>(fid) == CKR_OK && fid != 0 &&
            FindKeyFileReference(fid, t, place.index, place.usage, foundType)) {
            // A reference in a slot of the other type says nothing of the pair.
            if (foundType != t) place.usage = u;
            place.kind = Placement::kHeld;
            place.byReference = true;
            return CKR_OK;
        }
    }

    ByteVector n;
    if (GetCheckValue(*object, t, n) != CKR_OK) n.clear();
    if (!n.empty()) {
        for (const auto& c : containers_)
            for (int pu = 0; pu < 2; ++pu)
                for (int pt = 0; pt < 3; ++pt) {
                    const IObjPtr& held = c.second.pairs[pu].objects[pt];
                    ByteVector v;
                    if (!held || GetCheckValue(*held, static_cast<QX_OBJ_TYPE_E>(pt), v) != CKR_OK) continue;
                    if (!CheckValuesMatch(n, v) || c.second.pairs[pu].objects[t]) continue;
                    place.kind = Placement::kHeld;
                    place.index = c.first;
                    place.usage = static_cast<QX_OBJ_USAGE_E>(pu);
                    return CKR_OK;
                }
    }
    if (t == QX_OBJ_CERTIFICATE) return CKR_OK;
    place.kind = Placement::kNewContainer;
    place.usage = usageKnown ? u : QX_USAGE_EXCHANGE;
    return CKR_OK;
}

CK_RV ContMgrImpl::CheckRoom(const IObjPtr& object)
{
    Placement place;
    if (object) {
        // An object this manager cannot place gets no container, and needs no room.
        if (Locate(object, nullptr, nullptr, place) != CKR_OK) return CKR_OK;
    } else {
        place.kind = Placement::kNewContainer;
    }
    return place.kind == Placement::kNewContainer && FreeIndex() >= MaxContainers() ? CKR_DEVICE_MEMORY : CKR_OK;
}

CK_RV ContMgrImpl::AddObj(const IObjPtr& object, const uint32_t* index, const QX_OBJ_USAGE_E* usage,
                          const QX_OBJ_TYPE_E* type)
{
    if (!object) return CKR_ARGUMENTS_BAD;
    if (index && usage) {
        QX_OBJ_TYPE_E t = QX_OBJ_PRIVATE_KEY;
        const CK_RV typeRv = ObjectType(*object, type, t);
        if (typeRv != CKR_OK) return typeRv;
        if (*usage > QX_USAGE_EXCHANGE) return QXR_NOT_SUPPORTED;
        auto it = containers_.find(*index);
        if (it == containers_.end()) {
            if (*index >= MaxContainers()) return CKR_DEVICE_MEMORY;
            it = containers_.emplace(*index, container_t()).first;
        }
        it->second.pairs[*usage].objects[t] = object;
        return CKR_OK;
    }

    Placement place;
    CK_RV rv = Locate(object, usage, type, place);
    if (rv != CKR_OK || place.kind == Placement::kNowhere) return rv;
    if (place.kind == Placement::kNewContainer) {
        const std::wstring name = NewContainerName();
        if (name.empty()) return CKR_GENERAL_ERROR;
        rv = CreateContainer(name, place.index);
        if (rv != CKR_OK && rv != QXR_EXISTS) return rv;
    }
    if (place.byReference) {
        unsigned int fid = 0;
        object->GetAttr<CKA_VENDOR_KEY_FID>(fid);
        ForgetOtherReferences(fid, place.index, place.usage, place.type);
    }
    return AddObj(object, &place.index, &place.usage, &place.type);
}

// A record an earlier version saved may name a key's file in a second pair,
// as read, beside the pair that holds the key: that reference goes with the
// key, or every later save would name a key file that is gone.
// A re-read of the module map that gives that pair's slot no reference
// frees the key from it, so the key may also be in no container here while
// a container names it: a container left with neither key nor reference by
// the removal goes like the one that held the key, or the save would write a
// record that names nothing. A container that still names a key file
// (another program's key) stays.
CK_RV ContMgrImpl::RemoveObj(const IObjPtr& object, bool removeEmpty)
{
    auto holder = containers_.begin();
    while (holder != containers_.end() && !holder->second.Erase(object)) ++holder;
    QX_OBJ_TYPE_E type = QX_OBJ_CERTIFICATE;
    unsigned int fid = 0;
    if (object && GetObjTypeInContainer(*object, type) == CKR_OK && type != QX_OBJ_CERTIFICATE &&
        object->GetAttr<CKA_VENDOR_KEY_FID>(fid) == CKR_OK && fid != 0)
        for (auto it = containers_.begin(); it != containers_.end();) {
            const bool forgot = it->second.ForgetReference(fid, type);
            const bool left =
                removeEmpty && forgot && it != holder && it->second.Empty() && !it->second.NamesKeyFiles();
            it = left ? containers_.erase(it) : std::next(it);
        }
    if (removeEmpty && holder != containers_.end() && holder->second.Empty() && !holder->second.NamesKeyFiles())
        containers_.erase(holder);
    return CKR_OK;
}

CK_RV ContMgrImpl::ReleaseGoneObj(const IObjPtr& object)
{
    for (auto it = containers_.begin(); it != containers_.end(); ++it) {
        if (!it->second.Release(object)) continue;
        if (it->second.Empty() && !it->second.NamesKeyFiles()) containers_.erase(it);
        return CKR_OK;
    }
    return CKR_OK;
}

// Between the removal and this call nothing else changed the containers
// (the caller holds the token), so a free index is still the one the
// removal freed.
CK_RV ContMgrImpl::RestoreObj(const IObjPtr& object, const std::wstring& name, uint32_t index, QX_OBJ_USAGE_E usage,
                              QX_OBJ_TYPE_E type)
{
    if (!object || usage > QX_USAGE_EXCHANGE || type > QX_OBJ_CERTIFICATE) return CKR_ARGUMENTS_BAD;
    auto it = containers_.find(index);
    if (it == containers_.end()) {
        if (index >= MaxContainers()) return CKR_DEVICE_MEMORY;
        container_t c;
        if (!c.SetName(name)) return CKR_ARGUMENTS_BAD;
        it = containers_.emplace(index, c).first;
    }
    it->second.pairs[usage].objects[type] = object;
    return CKR_OK;
}

CK_RV ContMgrImpl::GetObj(uint32_t index, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type, IObjPtr& object)
{
    if (usage > QX_USAGE_EXCHANGE || type > QX_OBJ_CERTIFICATE) return CKR_ARGUMENTS_BAD;
    auto it = containers_.find(index);
    if (it == containers_.end()) return QXR_NO_SUCH_INDEX;
    object = it->second.pairs[usage].objects[type];
    return CKR_OK;
}

CK_RV ContMgrImpl::GetObjContainer(const IObjPtr& object, uint32_t& index, QX_OBJ_USAGE_E& usage, QX_OBJ_TYPE_E& type)
{
    for (const auto& c : containers_)
        for (int pu = 0; pu < 2; ++pu)
            for (int pt = 0; pt < 3; ++pt)
                if (object && c.second.pairs[pu].objects[pt] == object) {
                    index = c.first;
                    usage = static_cast<QX_OBJ_USAGE_E>(pu);
                    type = static_cast<QX_OBJ_TYPE_E>(pt);
                    return CKR_OK;
                }
    return QXR_NO_SUCH_CONTAINER;
}

// A read failure never claims a match: the caller would then skip making
// a container for a key that has none.
bool ContMgrImpl::CheckMatchedKeyObj(const IObjPtr& object, uint32_t& index)
{
    if (!object) return false;
    ByteVector modulus;
    if (object->GetAttr<CKA_MODULUS>(modulus) != CKR_OK) modulus.clear();
    unsigned int objectClass = 0;
    if (object->GetAttr<CKA_CLASS>(objectClass) != CKR_OK) return false;
    for (const auto& c : containers_)
        for (int pu = 0; pu < 2; ++pu)
            for (int pt = 0; pt < 3; ++pt) {
                const IObjPtr& held = c.second.pairs[pu].objects[pt];
                if (!held) continue;
                unsigned int heldClass = 0;
                if (held->GetAttr<CKA_CLASS>(heldClass) != CKR_OK) return false;
                ByteVector v;
                if (GetCheckValue(*held, static_cast<QX_OBJ_TYPE_E>(pt), v) == CKR_OK && v == modulus &&
                    heldClass != objectClass) {
                    index = c.first;
                    return true;
                }
            }
    return false;
}

CK_RV ContMgrWithObj::CheckUpdate() { return containers_ ? containers_->CheckUpdate() : CKR_GENERAL_ERROR; }

CK_RV ContMgrWithObj::GetContainerList(std::vector<uint32_t>& indexes)
{
    return containers_ ? containers_->GetContainerList(indexes) : CKR_GENERAL_ERROR;
}

CK_RV ContMgrWithObj::GetContainerName(uint32_t index, std::wstring& name)
{
    return containers_ ? containers_->GetContainerName(index, name) : CKR_GENERAL_ERROR;
}

CK_RV ContMgrWithObj::GetContainerIndex(const std::wstring& name, uint32_t& index)
{
    return containers_ ? containers_->GetContainerIndex(name, index) : CKR_GENERAL_ERROR;
}

CK_RV ContMgrWithObj::CreateContainer(const std::wstring& name, uint32_t& index)
{
    return containers_ ? containers_->CreateContainer(name, index) : CKR_GENERAL_ERROR;
}

CK_RV ContMgrWithObj::ReleaseGoneObj(const IObjPtr& object)
{
    return containers_ ? containers_->ReleaseGoneObj(object) : CKR_GENERAL_ERROR;
}

CK_RV ContMgrWithObj::RestoreObj(const IObjPtr& object, const std::wstring& name, uint32_t index, QX_OBJ_USAGE_E usage,
                                 QX_OBJ_TYPE_E type)
{
    return containers_ ? containers_->RestoreObj(object, name, index, usage, type) : CKR_GENERAL_ERROR;
}

CK_RV ContMgrWithObj::GetObj(uint32_t index, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type, IObjPtr& object)
{
    return containers_ ? containers_->GetObj(index, usage, type, object) : CKR_GENERAL_ERROR;
}

CK_RV ContMgrWithObj::GetObjContainer(const IObjPtr& object, uint32_t& index, QX_OBJ_USAGE_E& usage,
                                      QX_OBJ_TYPE_E& type)
{
    return containers_ ? containers_->GetObjContainer(object, index, usage, type) : CKR_GENERAL_ERROR;
}

bool ContMgrWithObj::CheckMatchedKeyObj(const IObjPtr& object, uint32_t& index)
{
    return containers_ ? containers_->CheckMatchedKeyObj(object, index) : true;
}

CK_RV ContMgrWithObj::CheckRoom(const IObjPtr& object)
{
    return containers_ ? containers_->CheckRoom(object) : CKR_GENERAL_ERROR;
}

// The object is stored first; a container that cannot take it leaves it
// stored outside every container and the call succeeds.
CK_RV ContMgrWithObj::AddObj(const IObjPtr& object, const uint32_t* index, const QX_OBJ_USAGE_E* usage,
                             const QX_OBJ_TYPE_E* type)
{
    if (!containers_ || !objects_) return CKR_GENERAL_ERROR;
    const CK_RV rv = objects_->AddObject(object);
    if (rv != CKR_OK) return rv;
    containers_->AddObj(object, index, usage, type);
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (!slots) return CKR_GENERAL_ERROR;
    slots->BroadcastProcessEvent(tokenName_, obj_event::kAdded, 0, false);
    return CKR_OK;
}

CK_RV ContMgrWithObj::RemoveObj(const IObjPtr& object, bool removeEmpty)
{
    if (!containers_ || !objects_) return CKR_GENERAL_ERROR;
    if (!object) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = DestroyOutOfContainer(*objects_, *containers_, object, removeEmpty);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<ISlotServices> slots = QXEnv::GetSlotManager();
    if (!slots) return CKR_GENERAL_ERROR;
    slots->BroadcastProcessEvent(tokenName_, obj_event::kRemoved, 0, false);
    return CKR_OK;
}

// Keys go before certificates, so that a removal refused for want of a
// log-in comes before any object is gone. The first failure ends the
// destruction and is the result: the container and what it still holds stay.
CK_RV ContMgrWithObj::DestroyContainer(uint32_t index)
{
    if (!containers_) return CKR_GENERAL_ERROR;
    std::vector<IObjPtr> removed;
    for (int pt = 0; pt < 3; ++pt)
        for (int pu = 0; pu < 2; ++pu) {
            IObjPtr held;
            if (containers_->GetObj(index, static_cast<QX_OBJ_USAGE_E>(pu), static_cast<QX_OBJ_TYPE_E>(pt), held) !=
                    CKR_OK ||
                !held || std::find(removed.begin(), removed.end(), held) != removed.end())
                continue;
            const CK_RV rv = RemoveObj(held, false);
            if (rv != CKR_OK) return rv;
            removed.push_back(held);
        }
    return containers_->DestroyContainer(index);
}

}  // namespace qx
