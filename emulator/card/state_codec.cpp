// Encoding and checked decoding of the persistent card state.
#include "emulator/card/state_codec.h"

#include <algorithm>

namespace zemu {

namespace {

const uint8_t kMagic[4] = {'Z', 'Q', 'C', 'S'};
// A 2-byte tag plus a 4-byte length come before each value.
constexpr size_t kRecordHeader = 6;
// This limits how deeply child records may nest, and so how far DecodeNode recurses. The MF is
// depth 0, so trees of up to 17 levels load.
constexpr int kMaxDepth = 16;
// Each mechanism takes 12 bytes: type (4), minSize (2), maxSize (2), flags (4).
constexpr size_t kMechRecordLen = 12;

// Tags 0x0001 to 0x0004 and 0xFFFF are top-level records, 0x001x are profile fields and 0x002x are
// file-node fields. These values are what the file stores, so renumbering one makes files written
// earlier decode differently.
enum : uint16_t {
    kTagProfile = 0x0001,
    kTagMf = 0x0002,
    kTagDataObject = 0x0003,
    kTagCardExt = 0x0004,
    kTagEnd = 0xFFFF,

    kTagSm = 0x0010,
    kTagSmRequired = 0x0011,
    kTagSensor = 0x0012,
    kTagOem = 0x0013,
    kTagSerial = 0x0014,
    kTagBufferKb = 0x0015,
    kTagEncKey = 0x0016,
    kTagMacKey = 0x0017,
    kTagData83 = 0x0018,
    kTagMemoryKb = 0x0019,
    kTagData81Length = 0x001A,
    kTagMechPreset = 0x001B,
    kTagMechanisms = 0x001C,
    kTagMechCount = 0x001D,
    kTagLoginCleared = 0x001E,
    kTagEnforcement = 0x001F,

    kTagFid = 0x0020,
    kTagDescriptor = 0x0021,
    kTagSize = 0x0022,
    kTagName = 0x0023,
    kTagAcs = 0x0024,
    kTagKeyInfo = 0x0025,
    kTagExtra87 = 0x0026,
    kTagContent = 0x0027,
    kTagFileExt = 0x0028,
    kTagChild = 0x0029,
};

// For example, PutByte(out, kTagSm, 2) appends 7 bytes: the tag, a length of 1 and the byte 2.
void PutRecord(Bytes& out, uint16_t tag, const Bytes& value)
{
    PutU16(out, tag);
    PutU32(out, uint32_t(value.size()));
    Append(out, value);
}

void PutByte(Bytes& out, uint16_t tag, uint8_t v) { PutRecord(out, tag, Bytes{v}); }

void PutWord(Bytes& out, uint16_t tag, uint16_t v)
{
    Bytes b;
    PutU16(b, v);
    PutRecord(out, tag, b);
}

// This is the value of map-entry records: a 2-byte key, then the bytes. TaggedValue splits it back
// apart.
Bytes Tagged(uint16_t tag, const Bytes& value)
{
    Bytes b;
    PutU16(b, tag);
    Append(b, value);
    return b;
}

struct Record {
    uint16_t tag;
    Bytes value;
};

// Empty input gives true with no records. Fewer than 6 bytes left, or a length running past the
// end, fails the whole split.
bool SplitRecords(const Bytes& data, size_t pos, std::vector<Record>* out)
{
    while (pos < data.size()) {
        if (data.size() - pos < kRecordHeader) return false;
        uint16_t tag = GetU16(&data[pos]);
        uint32_t len = GetU32(&data[pos + 2]);
        pos += kRecordHeader;
        // Comparing with the bytes left, instead of adding pos + len, keeps a huge length from
        // wrapping around.
        if (len > data.size() - pos) return false;
        out->push_back({tag, Bytes(data.begin() + pos, data.begin() + pos + len)});
        pos += len;
    }
    return true;
}

bool OneByte(const Bytes& v, uint8_t* out)
{
    if (v.size() != 1) return false;
    *out = v[0];
    return true;
}

bool OneWord(const Bytes& v, uint16_t* out)
{
    if (v.size() != 2) return false;
    *out = GetU16(v.data());
    return true;
}

// A repeated key overwrites the earlier entry, so the last one in the file wins.
bool TaggedValue(const Bytes& v, std::map<uint16_t, Bytes>* into)
{
    if (v.size() < 2) return false;
    (*into)[GetU16(v.data())] = Bytes(v.begin() + 2, v.end());
    return true;
}

// Every field is written, even when empty. The mechanism count is stored as 3 bytes, the override
// flag first and then the 16-bit count.
Bytes EncodeProfile(const CardProfile& p)
{
    Bytes out;
    PutByte(out, kTagSm, uint8_t(p.sm));
    PutByte(out, kTagSmRequired, p.smRequired);
    PutByte(out, kTagSensor, p.fingerprintSensor);
    PutRecord(out, kTagOem, p.oemId);
    PutRecord(out, kTagSerial, p.serial);
    PutByte(out, kTagBufferKb, p.bufferKb);
    PutRecord(out, kTagEncKey, p.staticEncKey);
    PutRecord(out, kTagMacKey, p.staticMacKey);
    PutRecord(out, kTagData83, p.data83);
    PutWord(out, kTagMemoryKb, p.memoryKb);
    PutByte(out, kTagData81Length, p.data81Length);
    PutByte(out, kTagMechPreset, uint8_t(p.mechPreset));
    Bytes mechs;
    for (const auto& m : p.mechanisms) {
        PutU32(mechs, m.type);
        PutU16(mechs, m.minSize);
        PutU16(mechs, m.maxSize);
        PutU32(mechs, m.flags);
    }
    PutRecord(out, kTagMechanisms, mechs);
    Bytes count = {uint8_t(p.mechCountOverride)};
    PutU16(count, p.mechCount);
    PutRecord(out, kTagMechCount, count);
    PutByte(out, kTagLoginCleared, p.loginClearedOnChannelOpen);
    PutByte(out, kTagEnforcement, uint8_t(p.enforcement));
    return out;
}

// Fields missing from the data keep whatever *p already held, and a repeated tag overwrites the
// earlier one. Wrong sizes or out-of-range enums make the whole profile fail.
bool DecodeProfile(const Bytes& data, CardProfile* p)
{
    std::vector<Record> recs;
    if (!SplitRecords(data, 0, &recs)) return false;
    uint8_t b = 0;
    for (const auto& r : recs) {
        const Bytes& v = r.value;
        switch (r.tag) {
            case kTagSm:
                // The upper bound depends on AesFips being the highest SmKind value. The same
                // holds for Custom and Strict below.
                if (!OneByte(v, &b) || b > uint8_t(SmKind::AesFips)) return false;
                p->sm = SmKind(b);
                break;
            case kTagSmRequired:
                if (!OneByte(v, &b)) return false;
                p->smRequired = b != 0;
                break;
            case kTagSensor:
                if (!OneByte(v, &b)) return false;
                p->fingerprintSensor = b != 0;
                break;
            case kTagOem:
                if (v.size() != 4) return false;
                p->oemId = v;
                break;
            case kTagSerial:
                if (v.size() != 8) return false;
                p->serial = v;
                break;
            case kTagBufferKb:
                if (!OneByte(v, &p->bufferKb)) return false;
                break;
            case kTagEncKey:
                if (v.size() != 16) return false;
                p->staticEncKey = v;
                break;
            case kTagMacKey:
                if (v.size() != 16) return false;
                p->staticMacKey = v;
                break;
            case kTagData83:
                if (v.size() > 255) return false;
                p->data83 = v;
                break;
            case kTagMemoryKb:
                // A memory size of 0 KB is refused.
                if (!OneWord(v, &p->memoryKb) || p->memoryKb == 0) return false;
                break;
            case kTagData81Length:
                if (!OneByte(v, &p->data81Length)) return false;
                break;
            case kTagMechPreset:
                if (!OneByte(v, &b) || b > uint8_t(MechListPreset::Custom)) return false;
                p->mechPreset = MechListPreset(b);
                break;
            case kTagMechanisms:
                // The length must be a whole number of 12-byte entries, so 24 bytes give two
                // mechanisms and 20 bytes fail. The list is cleared first, so a repeated record
                // replaces it rather than adding to it.
                if (v.size() % kMechRecordLen) return false;
                p->mechanisms.clear();
                for (size_t i = 0; i < v.size(); i += kMechRecordLen)
                    p->mechanisms.push_back({GetU32(&v[i]), GetU16(&v[i + 4]), GetU16(&v[i + 6]), GetU32(&v[i + 8])});
                break;
            case kTagMechCount:
                if (v.size() != 3) return false;
                p->mechCountOverride = v[0] != 0;
                p->mechCount = GetU16(&v[1]);
                break;
            case kTagLoginCleared:
                if (!OneByte(v, &b)) return false;
                p->loginClearedOnChannelOpen = b != 0;
                break;
            case kTagEnforcement:
                if (!OneByte(v, &b) || b > uint8_t(Enforcement::Strict)) return false;
                p->enforcement = Enforcement(b);
                break;
            default:
                break;
        }
    }
    return true;
}

// Builds one node from its records. Each child record is decoded recursively, with depth + 1 and a
// parent pointer to this node. On any failure the partly built subtree is freed and *out is left
// unchanged.
bool DecodeNode(const Bytes& data, int depth, FileNode* parent, std::unique_ptr<FileNode>* out)
{
    if (depth > kMaxDepth) return false;
    std::vector<Record> recs;
    if (!SplitRecords(data, 0, &recs)) return false;
    auto node = std::make_unique<FileNode>();
    node->parent = parent;
    bool haveFid = false, haveDesc = false;
    for (const auto& r : recs) {
        const Bytes& v = r.value;
        switch (r.tag) {
            case kTagFid:
                if (!OneWord(v, &node->fid)) return false;
                haveFid = true;
                break;
            case kTagDescriptor:
                if (!OneByte(v, &node->descriptor)) return false;
                haveDesc = true;
                break;
            case kTagSize:
                if (!OneWord(v, &node->size)) return false;
                break;
            case kTagName:
                node->name = v;
                break;
            case kTagAcs:
                // Access conditions must be exactly kAcCount bytes.
                if (v.size() != kAcCount) return false;
                node->acs = v;
                break;
            case kTagKeyInfo:
                node->keyInfo = v;
                break;
            case kTagExtra87:
                node->extra87 = v;
                break;
            case kTagContent:
                node->content = v;
                break;
            case kTagFileExt:
                if (!TaggedValue(v, &node->ext)) return false;
                break;
            case kTagChild: {
                std::unique_ptr<FileNode> child;
                if (!DecodeNode(v, depth + 1, node.get(), &child)) return false;
                node->children.push_back(std::move(child));
                break;
            }
            default:
                break;
        }
    }
    // Every node needs both its file id and its descriptor. The checks after this reject trees
    // that are well formed but inconsistent.
    if (!haveFid || !haveDesc) return false;
    // A transparent file's content must be exactly its declared size. EncodeFileNode writes
    // content only for these files.
    if (node->IsTransparent() && node->content.size() != node->size) return false;
    if (!node->IsDf() && !node->children.empty()) return false;
    *out = std::move(node);
    return true;
}

}  // namespace

// Empty optional fields are left out, which DecodeNode reads back as empty. Access conditions,
// size and ids are always written. Children follow in order, each as a nested record.
Bytes EncodeFileNode(const FileNode& n)
{
    Bytes out;
    PutWord(out, kTagFid, n.fid);
    PutByte(out, kTagDescriptor, n.descriptor);
    PutWord(out, kTagSize, n.size);
    if (!n.name.empty()) PutRecord(out, kTagName, n.name);
    PutRecord(out, kTagAcs, n.acs);
    if (!n.keyInfo.empty()) PutRecord(out, kTagKeyInfo, n.keyInfo);
    if (!n.extra87.empty()) PutRecord(out, kTagExtra87, n.extra87);
    if (n.IsTransparent()) PutRecord(out, kTagContent, n.content);
    for (const auto& e : n.ext) PutRecord(out, kTagFileExt, Tagged(e.first, e.second));
    for (const auto& c : n.children) PutRecord(out, kTagChild, EncodeFileNode(*c));
    return out;
}

// The order is the magic and version, the profile, the MF if there is one, the data objects, the
// card extensions, and last the end record that DecodeCardState requires.
Bytes EncodeCardState(const PersistentState& s)
{
    Bytes out(kMagic, kMagic + 4);
    PutU16(out, kStateVersion);
    PutRecord(out, kTagProfile, EncodeProfile(s.profile));
    if (s.mf) PutRecord(out, kTagMf, EncodeFileNode(*s.mf));
    for (const auto& d : s.dataObjects) PutRecord(out, kTagDataObject, Tagged(d.first, d.second));
    for (const auto& e : s.ext) PutRecord(out, kTagCardExt, Tagged(e.first, e.second));
    PutRecord(out, kTagEnd, Bytes());
    return out;
}

// Everything is decoded into a local state and moved into *out only after every check has passed.
// The profile record is required, while the MF and the maps may be missing.
bool DecodeCardState(const Bytes& data, PersistentState* out)
{
    if (data.size() < 6 || !std::equal(kMagic, kMagic + 4, data.begin())) return false;
    // Only the exact version loads. A file of any other version is refused rather than converted.
    if (GetU16(&data[4]) != kStateVersion) return false;
    std::vector<Record> recs;
    // The end record makes a file cut at a record boundary fail too.
    if (!SplitRecords(data, 6, &recs) || recs.empty() || recs.back().tag != kTagEnd) return false;
    recs.pop_back();
    PersistentState s;
    bool haveProfile = false;
    for (const auto& r : recs) {
        switch (r.tag) {
            case kTagProfile:
                if (!DecodeProfile(r.value, &s.profile)) return false;
                haveProfile = true;
                break;
            case kTagMf:
                // The root must be a DF. A repeated MF record replaces the earlier tree.
                if (!DecodeNode(r.value, 0, nullptr, &s.mf) || !s.mf->IsDf()) return false;
                break;
            case kTagDataObject:
                if (!TaggedValue(r.value, &s.dataObjects)) return false;
                break;
            case kTagCardExt:
                if (!TaggedValue(r.value, &s.ext)) return false;
                break;
            default:
                break;
        }
    }
    if (!haveProfile) return false;
    *out = std::move(s);
    return true;
}

}  // namespace zemu
