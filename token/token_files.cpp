// Card file commands: select, size, read, update, create (every file kind the
// module makes), delete and list, relative to the current directory.
#include <algorithm>
#include <cstring>

#include "token/token_zarq.h"

namespace qx {
namespace {

constexpr uint32_t kSelectReplySize = 100;
// GetFileSize reads the size big-endian from reply bytes 4 and 5, after 62 len 80 02; a reply 62
// 16 80 02 01 00 gives 256.
constexpr size_t kFcpSizeOffset = 4;
constexpr uint32_t kListReplySize = 2048;
// ChunkSize subtracts this from bufSize, so a 1024-byte buffer moves 824 bytes per command and a
// 4096-byte one 3896.
constexpr uint32_t kSmRoom = 200;  // room secure messaging needs per command
constexpr uint32_t kShortChunk = 239;
constexpr uint32_t kContainerMapSize = 3072;
// P1 P2 carry a 16-bit offset: nothing of a file lies beyond it.
constexpr uint64_t kMaxFileOffset = 0x10000;

// File descriptor bytes of the key files.
constexpr uint8_t kRsaPublic = 0x12, kRsaPrivate = 0x11, kEcPublic = 0x14, kEcPrivate = 0x13;
// Any other algorithm value is handled as EC by KeyFileDescriptor and PutKeySize.
constexpr uint8_t kAlgRsa = 1;

// Appends the identifier high byte first, as every create template expects.
void PutFid(std::vector<uint8_t>& v, uint16_t fid)
{
    v.push_back(uint8_t(fid >> 8));
    v.push_back(uint8_t(fid));
}

// 85 02 n: the key size in bits; EC key files always say 256.
void PutKeySize(std::vector<uint8_t>& v, uint8_t algorithm, uint16_t bits)
{
    v.insert(v.end(), {0x85, 0x02});
    if (algorithm == kAlgRsa) {
        v.push_back(uint8_t(bits >> 8));
        v.push_back(uint8_t(bits));
    } else {
        v.insert(v.end(), {0x01, 0x00});
    }
}

uint8_t KeyFileDescriptor(uint8_t algorithm, bool isPublic)
{
    if (algorithm == kAlgRsa) return isPublic ? kRsaPublic : kRsaPrivate;
    return isPublic ? kEcPublic : kEcPrivate;
}

// Builds the private-key FCP: 62 16 announces 22 bytes, namely 82 02 descriptor 00, 83 02 fid, 85
// 02 size and the 10-byte 86 rule, whose first access byte is FF and next three are a1 a2 a3.
std::vector<uint8_t> PrivateKeyTemplate(uint16_t fid, uint8_t algorithm, uint16_t bits, uint8_t a1, uint8_t a2,
                                        uint8_t a3)
{
    std::vector<uint8_t> t = {0x62, 0x16, 0x82, 0x02, KeyFileDescriptor(algorithm, false), 0x00, 0x83, 0x02};
    PutFid(t, fid);
    PutKeySize(t, algorithm, bits);
    t.insert(t.end(), {0x86, 0x08, 0xFF, a1, a2, a3, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

}  // namespace

// Bytes per READ or UPDATE BINARY command; the short size applies only when shortChunks is set.
uint32_t CTokenZarq::ChunkSize() const { return shortChunks ? kShortChunk : bufSize - kSmRoom; }

// The FCP reply is read into a local buffer and dropped; only the status word reaches the caller.
CK_RV CTokenZarq::SelectFile(uint16_t fid)
{
    const uint8_t data[2] = {uint8_t(fid >> 8), uint8_t(fid)};
    APDU apdu(0x00, 0xA4, 0x00, 0x00, 2, data, 0);
    uint8_t reply[kSelectReplySize];
    uint32_t length = sizeof(reply);
    return CardResult(im_TransmitAPDU(apdu, reply, &length, true));
}

// Sends the same SELECT as SelectFile, so the file also becomes current.
CK_RV CTokenZarq::GetFileSize(uint16_t fid, uint32_t* size)
{
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    const uint8_t data[2] = {uint8_t(fid >> 8), uint8_t(fid)};
    APDU apdu(0x00, 0xA4, 0x00, 0x00, 2, data, 0);
    uint8_t reply[kSelectReplySize] = {};
    uint32_t length = sizeof(reply);
    const uint16_t sw = im_TransmitAPDU(apdu, reply, &length, true);
    if (sw != SW_OK) return CardResult(sw);
    // A reply without the two size bytes is treated as a device fault rather than a zero size.
    if (length < kFcpSizeOffset + 2) return CKR_DEVICE_ERROR;
    *size = (uint32_t(reply[kFcpSizeOffset]) << 8) | reply[kFcpSizeOffset + 1];
    return CKR_OK;
}

CK_RV CTokenZarq::ReadBinary(uint16_t fid, uint8_t* buffer, uint32_t offset, uint32_t length)
{
    // The sum is checked in 64 bits, so it cannot wrap; it also keeps every chunk offset at or
    // below 0xFFFF for P1 P2.
    if ((buffer == nullptr && length != 0) || uint64_t(offset) + length > kMaxFileOffset) return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(fid);
    if (rv != CKR_OK) return rv;
    const uint32_t chunk = ChunkSize();
    // With an 824-byte chunk, 2000 bytes are read as 824, 824 and 352.
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(chunk, length - done);
        const uint32_t at = offset + done;
        APDU apdu(0x00, 0xB0, (at >> 8) & 0xFF, at & 0xFF, 0, nullptr, n);
        uint32_t got = n;
        const uint16_t sw = im_TransmitAPDU(apdu, buffer + done, &got, false);
        if (sw != SW_OK) return CardResult(sw);
        // A short answer would leave a hole the caller takes for file content.
        if (got != n) return CKR_DEVICE_ERROR;
        done += n;
    }
    return CKR_OK;
}

// A failing chunk ends the call, but chunks already sent stay written on the card.
CK_RV CTokenZarq::WriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length)
{
    if ((data == nullptr && length != 0) || uint64_t(offset) + length > kMaxFileOffset) return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(fid);
    if (rv != CKR_OK) return rv;
    const uint32_t chunk = ChunkSize();
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(chunk, length - done);
        const uint32_t at = offset + done;
        APDU apdu(0x00, 0xD6, (at >> 8) & 0xFF, at & 0xFF, n, data + done, 0);
        const uint16_t sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
        if (sw != SW_OK) return CardResult(sw);
        done += n;
    }
    return CKR_OK;
}

// CREATE FILE with the caller's complete FCP template as data.
CK_RV CTokenZarq::SendCreateFile(const std::vector<uint8_t>& data)
{
    APDU apdu(0x00, 0xE0, 0x00, 0x00, uint32_t(data.size()), data.data(), 0);
    return CardResult(im_TransmitAPDU(apdu, nullptr, nullptr, false));
}

CK_RV CTokenZarq::CreateFile(uint16_t fid, uint32_t size, uint8_t a1, uint8_t a2, uint8_t a3)
{
    // Transparent file: 62 16 covers 80 02 size, 82 02 01 00, 83 02 fid and the 86 rule, 22 bytes;
    // only the low 16 bits of size are sent.
    std::vector<uint8_t> t = {0x62, 0x16, 0x80, 0x02, uint8_t(size >> 8), uint8_t(size), 0x82, 0x02,
                              0x01, 0x00, 0x83, 0x02};
    PutFid(t, fid);
    t.insert(t.end(), {0x86, 0x08, a1, a2, 0xFF, a3, 0xFF, 0xFF, 0xFF, 0xFF});
    CK_RV rv = SendCreateFile(t);
    // Retried once; the delete's own result is ignored, and the second create decides.
    if (rv == QXR_FILE_EXISTS) {
        // An orphan file of that identifier is replaced.
        DeleteFile(fid);
        rv = SendCreateFile(t);
    }
    return rv;
}

// A missing file counts as deleted, so deleting twice succeeds.
CK_RV CTokenZarq::DeleteFile(uint16_t fid)
{
    // Identifiers 05xx are secret-key slots, not files.
    if ((fid >> 8) == 0x05) return CKR_OK;
    const uint8_t data[2] = {uint8_t(fid >> 8), uint8_t(fid)};
    APDU apdu(0x00, 0xE4, 0x00, 0x00, 2, data, 0);
    const uint16_t sw = im_TransmitAPDU(apdu, nullptr, nullptr, false);
    if (sw == SW_FILE_NOT_FOUND) return CKR_OK;
    return CardResult(sw);
}

CK_RV CTokenZarq::GetFileList(std::vector<uint16_t>& fids)
{
    // Proprietary class; the secure-messaging bits only when the channel is on.
    APDU apdu(smOn ? 0x8C : 0x80, 0x34, 0x00, 0x00, 0, nullptr, 0);
    uint8_t reply[kListReplySize];
    uint32_t length = sizeof(reply);
    const uint16_t sw = im_TransmitAPDU(apdu, reply, &length, true);
    if (sw != SW_OK) return CardResult(sw);
    fids.clear();
    // Each identifier is two big-endian bytes; an odd trailing byte is dropped, and on failure
    // fids keeps its earlier contents.
    for (uint32_t i = 0; i + 1 < length; i += 2) fids.push_back(uint16_t((reply[i] << 8) | reply[i + 1]));
    return CKR_OK;
}

CK_RV CTokenZarq::ClearContainerMapFile()
{
    if (GetFileSystem() == nullptr) return CKR_GENERAL_ERROR;
    // Selected in this order so that each file is reachable from the directory chosen before it;
    // any failure stops before writing.
    for (uint16_t fid : {kFidMF, kFidADF, kFidTokenTable, kFidContainerMap}) {
        CK_RV rv = SelectFile(fid);
        if (rv != CKR_OK) return rv;
    }
    std::vector<uint8_t> zeros(kContainerMapSize, 0);
    // The whole map becomes zeros; WriteBinary selects the map file again itself.
    return WriteBinary(kFidContainerMap, 0, zeros.data(), kContainerMapSize);
}

CK_RV CTokenZarq::cmdCreateDF(uint16_t fid, const uint8_t name[16], uint16_t size, uint8_t a1, uint8_t a2, uint8_t a3)
{
    if (name == nullptr) return CKR_ARGUMENTS_BAD;
    // Directory template 62 28, 40 bytes: descriptor 38, fid, 84 10 with the 16-byte name, 85 02
    // size and the 86 rule.
    std::vector<uint8_t> t = {0x62, 0x28, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02};
    PutFid(t, fid);
    t.insert(t.end(), {0x84, 0x10});
    t.insert(t.end(), name, name + 16);
    t.insert(t.end(), {0x85, 0x02, uint8_t(size >> 8), uint8_t(size)});
    t.insert(t.end(), {0x86, 0x08, a1, a2, 0xFF, a3, 0xFF, 0xFF, 0xFF, 0xFF});
    return SendCreateFile(t);
}

CK_RV CTokenZarq::cmdCreateSecretFile(uint16_t fid, uint8_t kind, uint8_t a1, uint8_t a2)
{
    // Secret-file template 62 15, 21 bytes, with a one-byte 85 kind and a1 a2 at rule positions 2
    // and 5.
    std::vector<uint8_t> t = {0x62, 0x15, 0x82, 0x02, 0x10, 0x00, 0x83, 0x02};
    PutFid(t, fid);
    t.insert(t.end(), {0x85, 0x01, kind, 0x86, 0x08, 0xFF, a1, 0xFF, 0xFF, a2, 0xFF, 0xFF, 0xFF});
    return SendCreateFile(t);
}

CK_RV CTokenZarq::cmdCreateAsymKeyPubFile(uint16_t fid, uint8_t algorithm, uint16_t bits)
{
    // Public-key template 62 1A, 26 bytes, with a fixed access rule and the extra 87 02 00 66
    // object.
    std::vector<uint8_t> t = {0x62, 0x1A, 0x82, 0x02, KeyFileDescriptor(algorithm, true), 0x00, 0x83, 0x02};
    PutFid(t, fid);
    PutKeySize(t, algorithm, bits);
    t.insert(t.end(), {0x86, 0x08, 0x90, 0xB6, 0xB6, 0x96, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0x02, 0x00, 0x66});
    return SendCreateFile(t);
}

CK_RV CTokenZarq::cmdCreateAsymKeyPriFile(uint16_t fid, uint8_t algorithm, uint16_t bits)
{
    // Uses the same access bytes B6 B6 96 as the public-key file.
    return SendCreateFile(PrivateKeyTemplate(fid, algorithm, bits, 0xB6, 0xB6, 0x96));
}

// Same template, with access bytes chosen by the caller.
CK_RV CTokenZarq::cmdCreateAsymKeyPriFile(uint16_t fid, uint8_t algorithm, uint16_t bits, uint8_t a1, uint8_t a2,
                                          uint8_t a3)
{
    return SendCreateFile(PrivateKeyTemplate(fid, algorithm, bits, a1, a2, a3));
}

}  // namespace qx
