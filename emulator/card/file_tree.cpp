// File tree helpers: creation templates, control parameters, lookups, access.
#include "emulator/card/file_tree.h"

namespace zemu {

namespace {

constexpr uint8_t kTagFcp = 0x62;
constexpr uint8_t kTagSize = 0x80;
constexpr uint8_t kTagDescriptor = 0x82;
constexpr uint8_t kTagFid = 0x83;
constexpr uint8_t kTagName = 0x84;
constexpr uint8_t kTagInfo = 0x85;
constexpr uint8_t kTagAccess = 0x86;
constexpr uint8_t kTagExtra = 0x87;
constexpr size_t kMaxNameLen = 16;

// Takes only the one-byte form (below 80) and the 81 xx form; 82 or any other first byte fails. On
// success `pos` sits at the value, which must end at or before `end`. For example, 81 90 passes
// only with at least 0x90 bytes left.
bool ReadTlvLength(const Bytes& d, size_t& pos, size_t end, size_t* len)
{
    if (pos >= end) return false;
    uint8_t b = d[pos++];
    if (b < 0x80) {
        *len = b;
    } else if (b == 0x81 && pos < end) {
        *len = d[pos++];
    } else {
        return false;
    }
    return pos + *len <= end;
}

// Writes the length in the one-byte form only, unlike ReadTlvLength, which also reads 81 xx.
void PutTlv(Bytes& out, uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    out.push_back(uint8_t(value.size()));
    Append(out, value);
}

}  // namespace

// Reads only the elements inside the outer 62 template and ignores bytes after it. When an element
// repeats, the later one overwrites the earlier. `*out` is assigned only on success; every failure
// leaves it untouched and names the element in `*why`.
bool ParseCreateTemplate(const Bytes& data, FileNode* out, std::string* why)
{
    size_t pos = 0;
    size_t len = 0;
    // The outer length must fit in `data`: 62 05 followed by only three bytes fails here.
    if (data.size() < 2 || data[pos++] != kTagFcp || !ReadTlvLength(data, pos, data.size(), &len)) {
        *why = "no 62 template";
        return false;
    }
    size_t end = pos + len;
    bool haveDesc = false, haveFid = false, haveSize = false, haveInfo = false;
    FileNode node;
    while (pos < end) {
        uint8_t tag = data[pos++];
        size_t l = 0;
        if (!ReadTlvLength(data, pos, end, &l)) {
            *why = "bad element length";
            return false;
        }
        // ReadTlvLength has checked that `l` bytes lie before `end`, so this copy stays inside the
        // template.
        Bytes v(data.begin() + pos, data.begin() + pos + l);
        pos += l;
        switch (tag) {
            case kTagSize:
                if (l != 2) {
                    *why = "size element";
                    return false;
                }
                node.size = GetU16(v.data());
                haveSize = true;
                break;
            case kTagDescriptor:
                if (l < 1) {
                    *why = "descriptor element";
                    return false;
                }
                // Only the first descriptor byte is kept; longer 82 elements are accepted.
                node.descriptor = v[0];
                haveDesc = true;
                break;
            case kTagFid:
                if (l != 2) {
                    *why = "FID element";
                    return false;
                }
                node.fid = GetU16(v.data());
                haveFid = true;
                break;
            case kTagName:
                if (l > kMaxNameLen) {
                    *why = "name too long";
                    return false;
                }
                node.name = v;
                break;
            case kTagInfo:
                // The length of 85 is not checked here; it is checked per descriptor after the
                // loop.
                node.keyInfo = v;
                haveInfo = true;
                break;
            case kTagAccess:
                if (l != kAcCount) {
                    *why = "access element";
                    return false;
                }
                node.acs = v;
                break;
            case kTagExtra:
                node.extra87 = v;
                break;
            default:
                break;  // elements the card does not use
        }
    }
    if (!haveDesc || !haveFid) {
        *why = "descriptor or FID missing";
        return false;
    }
    // These FIDs are refused whatever the descriptor.
    if (node.fid == 0x0000 || node.fid == 0xFFFF || node.fid == 0x3FFF) {
        *why = "reserved FID";
        return false;
    }
    switch (node.descriptor) {
        case kDescTransparent:
            if (!haveSize) {
                *why = "EF without size";
                return false;
            }
            // An EF gets a zero-filled body of its declared size, and any 85 value it carried is
            // dropped.
            node.keyInfo.clear();
            node.content.assign(node.size, 0);
            break;
        case kDescDf:
            // A two-byte 85 value sets the declared DF size; for example, 85 02 01 00 gives 256.
            // Any other 85 value is ignored, and the DF keeps the size from 80 or 0.
            if (haveInfo && node.keyInfo.size() == 2) node.size = GetU16(node.keyInfo.data());
            node.keyInfo.clear();
            break;
        case kDescSecretKeys:
            // A secret-key file needs 85 with exactly one kind byte; it is kept in keyInfo.
            if (!haveInfo || node.keyInfo.size() != 1) {
                *why = "key file kind";
                return false;
            }
            break;
        case kDescRsaPrivate:
        case kDescRsaPublic:
        case kDescEcPrivate:
        case kDescEcPublic:
            // Asymmetric key files need a two-byte 85 value, which is kept in keyInfo.
            if (!haveInfo || node.keyInfo.size() != 2) {
                *why = "key size element";
                return false;
            }
            break;
        default:
            *why = "unknown file descriptor";
            return false;
    }
    // Runs after the descriptor switch, so 3F00 with any non-DF descriptor is refused.
    if (node.fid == kMfFid && !node.IsDf()) {
        *why = "3F00 must be a directory";
        return false;
    }
    *out = std::move(node);
    return true;
}

// Elements 80, 82, 83 and 86 are always written; 84 and 85 are written only when non-empty.
// extra87 and the EF body are never included. The descriptor gets a second byte of 00, and the
// outer 62 length is a single byte.
Bytes BuildFcp(const FileNode& node)
{
    Bytes body;
    Bytes size;
    PutU16(size, node.size);
    PutTlv(body, kTagSize, size);
    PutTlv(body, kTagDescriptor, Bytes{node.descriptor, 0x00});
    Bytes fid;
    PutU16(fid, node.fid);
    PutTlv(body, kTagFid, fid);
    if (!node.name.empty()) PutTlv(body, kTagName, node.name);
    if (!node.keyInfo.empty()) PutTlv(body, kTagInfo, node.keyInfo);
    PutTlv(body, kTagAccess, node.acs);
    Bytes fcp = {kTagFcp, uint8_t(body.size())};
    Append(fcp, body);
    return fcp;
}

// Searches direct children only, not grandchildren; the first child with the FID wins.
FileNode* FindChild(const FileNode* df, uint16_t fid)
{
    if (!df) return nullptr;
    for (const auto& c : df->children)
        if (c->fid == fid) return c.get();
    return nullptr;
}

// Walks parent links upward, so a node counts as within itself. A node with no path to `ancestor`
// ends at the root and gives false.
bool IsWithin(const FileNode* node, const FileNode* ancestor)
{
    for (; node; node = node->parent)
        if (node == ancestor) return true;
    return false;
}

// Adds the overhead once for every node, directories included. For example, a DF holding one
// 100-byte EF, with no ext records, uses 32 + 32 + 100 = 164 bytes.
size_t MemoryUsed(const FileNode& node)
{
    size_t total = kFileOverhead + node.content.size();
    for (const auto& e : node.ext) total += e.second.size();
    for (const auto& c : node.children) total += MemoryUsed(*c);
    return total;
}

bool AccessGranted(uint8_t ac, uint8_t securityState)
{
    // For example, 96 gives lo 6 and hi 9, so states 6 to 9 grant; B8 grants states 8 to 11.
    uint8_t hi = ac >> 4, lo = ac & 0x0F;
    return lo <= securityState && securityState <= hi;
}

// The parent pointer is left null; the caller sets it when attaching the node to a directory.
std::unique_ptr<FileNode> MakeDf(uint16_t fid, const Bytes& name, uint16_t size, const Bytes& acs)
{
    auto df = std::make_unique<FileNode>();
    df->fid = fid;
    df->descriptor = kDescDf;
    df->name = name;
    df->size = size;
    df->acs = acs;
    return df;
}

}  // namespace zemu
