// Card key commands: key files, key-pair generation, component writes, public
// key reads, secret key installation and update, and the private-key
// operations (sign, raw decipher) that hold the token lock throughout.
#include <algorithm>
#include <cstring>

#include "token/token_zarq.h"

namespace qx {
namespace {

constexpr uint8_t kAlgRsa = 1, kAlgEc = 2;
constexpr uint8_t kKindRsa = 1, kKindEc = 2;
constexpr uint8_t kRsaItemE = 1, kRsaItemN = 2, kRsaItemD = 3;
constexpr uint8_t kEcItemPrivate = 1, kEcItemPublic = 2;
// RSA writes accept moduli of 64 to 256 bytes only.
constexpr size_t kMinModulus = 64, kMaxModulus = 256;
constexpr uint32_t kPublicReplySize = 500;
// Both the largest input and the reply buffer of the decipher and raw operations.
constexpr uint32_t kCipherReplySize = 2048;
constexpr uint32_t kHashScratchSize = 1024;
constexpr uint8_t kMseSetForUse = 0x41, kTemplateSign = 0xB6, kTemplateDecipher = 0xB8;
constexpr uint8_t kAlgDecipherRsa = 0x84, kAlgDecipherEc = 0x93;
constexpr uint8_t kAlgPkcs1Sha256 = 0x82, kAlgPkcs1Sha384 = 0x85, kAlgPkcs1Sha512 = 0x86;
constexpr uint8_t kAlgPssSha256 = 0x88, kAlgPssSha384 = 0x89, kAlgPssSha512 = 0x8A;
constexpr CK_MECHANISM_TYPE kRawEcdsa = 0x1041;
constexpr uint8_t kUpdateSecretKey = 0x05;

void PutFid(std::vector<uint8_t>& v, uint16_t fid)
{
    // High byte first: 0x1234 goes as 12 34.
    v.push_back(uint8_t(fid >> 8));
    v.push_back(uint8_t(fid));
}

// 80 01 alg 81 02 FID [84 01 salt].
std::vector<uint8_t> KeyEnvironment(uint8_t alg, uint16_t fid, bool withSalt, uint8_t salt)
{
    std::vector<uint8_t> t = {0x80, 0x01, alg, 0x81, 0x02};
    PutFid(t, fid);
    // Without salt, kAlgDecipherRsa (0x84) and FID 0x0102 give 80 01 84 81 02 01 02; the salt adds
    // three more bytes.
    if (withSalt) t.insert(t.end(), {0x84, 0x01, salt});
    return t;
}

// A caller's CK_ULONG capacity as the exchange's 32-bit one.
uint32_t Capacity(CK_ULONG length) { return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length); }

}  // namespace

CK_RV CTokenZarq::cmdSetMSE(uint8_t p1, uint8_t p2, uint32_t length, const uint8_t* data)
{
    // A null data pointer is allowed only with length 0.
    if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
    APDU apdu(0x00, 0x22, p1, p2, length, data, 0);
    return CardResult(im_TransmitAPDU(apdu, nullptr, nullptr, false));
}

CK_RV CTokenZarq::cmdSetPSO(uint8_t p1, uint8_t p2, uint32_t length, const uint8_t* data, uint8_t* out,
                            uint32_t* outLength, uint32_t le)
{
    // outLength without out works as a length query; out without outLength is refused.
    if ((data == nullptr && length != 0) || (out != nullptr && outLength == nullptr)) return CKR_ARGUMENTS_BAD;
    APDU apdu(0x00, 0x2A, p1, p2, length, data, le);
    // The card's answer lands in a full-size scratch buffer, so its length is known before the
    // caller's buffer is checked.
    std::vector<uint8_t> reply(kMaxResponseSize);
    uint32_t replyLength = uint32_t(reply.size());
    CK_RV rv = CardResult(im_TransmitAPDU(apdu, reply.data(), &replyLength, true));
    if (rv == CKR_OK && outLength != nullptr) {
        // A short caller buffer gets QXR_BUFFER_TOO_SMALL and the needed length, with nothing
        // copied; a null out gets only the length.
        if (out != nullptr && *outLength < replyLength)
            rv = QXR_BUFFER_TOO_SMALL;
        else if (out != nullptr && replyLength != 0)
            std::memcpy(out, reply.data(), replyLength);
        *outLength = replyLength;
    }
    // The scratch copy of the reply is zeroed before returning.
    std::fill(reply.begin(), reply.end(), 0);
    return rv;
}

// ---- key files and generation ----

namespace {

template <typename CreatePub, typename CreatePrv>
CK_RV CreateKeyReference(CTokenZarq* token, uint16_t pubFid, uint16_t prvFid, CreatePub createPub, CreatePrv createPrv)
{
    const uint16_t fids[2] = {pubFid, prvFid};
    // Public file first, then private; a FID of 0 skips that file. QXR_FILE_EXISTS leads to one
    // delete and one more create; any other failure stops the loop, leaving an already created
    // public file in place.
    for (int i = 0; i < 2; ++i) {
        if (fids[i] == 0) continue;
        CK_RV rv = i == 0 ? createPub(fids[i]) : createPrv(fids[i]);
        if (rv == QXR_FILE_EXISTS) {
            rv = token->DeleteFile(fids[i]);
            if (rv == CKR_OK) rv = i == 0 ? createPub(fids[i]) : createPrv(fids[i]);
        }
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

}  // namespace

CK_RV CTokenZarq::CreateRSAReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return CreateKeyReference(
        this, pubFid, prvFid, [&](uint16_t f) { return cmdCreateAsymKeyPubFile(f, kAlgRsa, uint16_t(bits)); },
        [&](uint16_t f) { return cmdCreateAsymKeyPriFile(f, kAlgRsa, uint16_t(bits)); });
}

CK_RV CTokenZarq::CreateECCReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return CreateKeyReference(
        this, pubFid, prvFid, [&](uint16_t f) { return cmdCreateAsymKeyPubFile(f, kAlgEc, uint16_t(bits)); },
        [&](uint16_t f) { return cmdCreateAsymKeyPriFile(f, kAlgEc, uint16_t(bits)); });
}

namespace {

CK_RV GenerateKeyPair(CTokenZarq* token, uint8_t type, uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    if (bits > 0xFFFF) return CKR_ARGUMENTS_BAD;
    // Type, bits high byte first, then private and public FID: RSA, 2048 bits, private 0x0002,
    // public 0x0001 gives 01 08 00 00 02 00 01.
    std::vector<uint8_t> data = {type, uint8_t(bits >> 8), uint8_t(bits)};
    PutFid(data, prvFid);
    PutFid(data, pubFid);
    APDU apdu(0x00, 0x46, 0x00, 0x00, uint32_t(data.size()), data.data(), 0);
    return CardResult(token->im_TransmitAPDU(apdu, nullptr, nullptr, false));
}

}  // namespace

CK_RV CTokenZarq::RSAGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return GenerateKeyPair(this, kAlgRsa, pubFid, prvFid, bits);
}

CK_RV CTokenZarq::ECCGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return GenerateKeyPair(this, kAlgEc, pubFid, prvFid, bits);
}

// ---- component writes ----

namespace {

// 80 E7 / 80 E9 item 00: FID(2) value.
CK_RV WriteItem(CTokenZarq* token, uint8_t ins, uint8_t item, uint16_t fid, const uint8_t* value, size_t length)
{
    // The value must be non-empty and leave room for the 2 FID bytes within a 16-bit length.
    if (value == nullptr || length == 0 || length > 0xFFFF - 2) return CKR_ARGUMENTS_BAD;
    std::vector<uint8_t> data;
    data.reserve(length + 2);
    PutFid(data, fid);
    data.insert(data.end(), value, value + length);
    APDU apdu(0x80, ins, item, 0x00, uint32_t(data.size()), data.data(), 0);
    // The local buffer is zeroed before the exchange and the command's data after it, whatever the
    // result.
    std::fill(data.begin(), data.end(), 0);
    CK_RV rv = CardResult(token->im_TransmitAPDU(apdu, nullptr, nullptr, false));
    std::fill(apdu.data.begin(), apdu.data.end(), 0);
    return rv;
}

constexpr uint8_t kInsWriteRsa = 0xE7, kInsWriteEc = 0xE9;

}  // namespace

CK_RV CTokenZarq::RSAWritePubKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                 const std::vector<uint8_t>& exponent)
{
    if (modulus.size() < kMinModulus || modulus.size() > kMaxModulus) return CKR_ARGUMENTS_BAD;
    // The public exponent must be 1 or 3 bytes; it is written before the modulus.
    if (exponent.size() != 1 && exponent.size() != 3) return CKR_ARGUMENTS_BAD;
    CK_RV rv = WriteItem(this, kInsWriteRsa, kRsaItemE, fid, exponent.data(), exponent.size());
    if (rv != CKR_OK) return rv;
    return WriteItem(this, kInsWriteRsa, kRsaItemN, fid, modulus.data(), modulus.size());
}

CK_RV CTokenZarq::RSAWritePrvKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                 std::vector<uint8_t>& privateExponent, const std::vector<uint8_t>& publicExponent,
                                 bool withPublic)
{
    // The private exponent must be exactly as long as the modulus.
    if (modulus.size() < kMinModulus || modulus.size() > kMaxModulus || privateExponent.size() != modulus.size())
        return CKR_ARGUMENTS_BAD;
    // One lock from the key agreement to the exponent's write.
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    // Modulus first, then the protected exponent, then, if asked, the public parts, which write
    // the modulus again together with the exponent.
    rv = WriteItem(this, kInsWriteRsa, kRsaItemN, fid, modulus.data(), modulus.size());
    if (rv != CKR_OK) return rv;
    // The exponent is protected in a copy: the caller's value (possibly the
    // module's built-in key) stays as it was.
    std::vector<uint8_t> d(privateExponent);
    rv = PrepareSensitiveData(d.data(), uint32_t(d.size()));
    // The exponent is written only if its protection succeeded; the copy is zeroed either way.
    if (rv == CKR_OK) rv = WriteItem(this, kInsWriteRsa, kRsaItemD, fid, d.data(), d.size());
    std::fill(d.begin(), d.end(), 0);
    if (rv != CKR_OK || !withPublic) return rv;
    if (publicExponent.empty()) return CKR_ARGUMENTS_BAD;
    return RSAWritePubKey(fid, modulus, publicExponent);
}

CK_RV CTokenZarq::ECCWritePrvKey(uint16_t fid, const uint8_t* data, CK_ULONG length)
{
    return WriteItem(this, kInsWriteEc, kEcItemPrivate, fid, data, length);
}

CK_RV CTokenZarq::ECCWritePubKey(uint16_t fid, const uint8_t* data, CK_ULONG length)
{
    return WriteItem(this, kInsWriteEc, kEcItemPublic, fid, data, length);
}

// ---- secret keys ----

CK_RV CTokenZarq::cmdInstallSecretKey(uint8_t kind, uint8_t keyId, uint8_t a1, uint8_t a2, const uint8_t* value,
                                      uint32_t length, uint8_t tries, uint8_t p1)
{
    // The value must fit a one-byte length.
    if ((value == nullptr && length != 0) || length > 0xFF) return CKR_ARGUMENTS_BAD;
    // Kinds 4 and 6 fill the header's extra bytes and carry tries: kind 4, key 1, 3 tries gives 04
    // 01 a1 a2 98 98 00 06 FF 03; other kinds send 00 00 00 00 FF 00 there.
    const bool pinLike = kind == 4 || kind == 6;
    std::vector<uint8_t> data = {kind,
                                 keyId,
                                 a1,
                                 a2,
                                 uint8_t(pinLike ? 0x98 : 0x00),
                                 uint8_t(pinLike ? 0x98 : 0x00),
                                 0x00,
                                 uint8_t(pinLike ? (keyId == 1 ? 0x06 : 0x08) : 0x00),
                                 0xFF,
                                 uint8_t(pinLike ? tries : 0x00)};
    // The 10-byte header comes first, then the value if there is one.
    if (length != 0) data.insert(data.end(), value, value + length);
    APDU apdu(0x80, 0xE3, p1, 0x00, uint32_t(data.size()), data.data(), 0);
    std::fill(data.begin(), data.end(), 0);
    CK_RV rv = CardResult(im_TransmitAPDU(apdu, nullptr, nullptr, false));
    std::fill(apdu.data.begin(), apdu.data.end(), 0);
    return rv;
}

CK_RV CTokenZarq::UpdateKey(uint32_t keyId, const uint8_t* value, CK_ULONG length)
{
    if (value == nullptr || length == 0 || length > 0xFE || keyId > 0xFF) return CKR_ARGUMENTS_BAD;
    // One lock from the key agreement to the write.
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    // The value sits after one leading zero byte.
    std::vector<uint8_t> data(1 + length, 0);
    std::memcpy(data.data() + 1, value, length);
    // Only whole AES blocks travel under the share key; 8- and 24-byte DES
    // keys go as they are on tokens without secure messaging.
    if (length % 16 == 0) rv = PrepareSensitiveData(data.data() + 1, uint32_t(length));
    if (rv == CKR_OK) {
        APDU apdu(0x80, 0xE5, kUpdateSecretKey, keyId, uint32_t(data.size()), data.data(), 0);
        rv = CardResult(im_TransmitAPDU(apdu, nullptr, nullptr, false));
        std::fill(apdu.data.begin(), apdu.data.end(), 0);
    }
    std::fill(data.begin(), data.end(), 0);
    return rv;
}

// ---- public key reads ----

namespace {

// Reads 80 B4 into `reply`; the reply length in *length.
CK_RV ReadPublicKey(CTokenZarq* token, uint16_t fid, uint8_t* reply, uint32_t* length)
{
    const uint8_t data[2] = {uint8_t(fid >> 8), uint8_t(fid)};
    APDU apdu(0x80, 0xB4, 0x00, 0x00, 2, data, 0);
    *length = kPublicReplySize;
    return CardResult(token->im_TransmitAPDU(apdu, reply, length, true));
}

// Two components each with its own tag; the card gives their lengths, which
// must lie within the reply.
struct Component {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
};

CK_RV Deliver(const Component& a, uint8_t* outA, CK_ULONG* lenA, const Component& b, uint8_t* outB, CK_ULONG* lenB)
{
    // Both capacities are checked before anything is copied; on a shortage both needed lengths are
    // still reported and neither buffer is touched. A null output gets only its length.
    const bool small = (outA != nullptr && *lenA < a.length) || (outB != nullptr && *lenB < b.length);
    *lenA = a.length;
    *lenB = b.length;
    if (small) return QXR_BUFFER_TOO_SMALL;
    if (outA != nullptr) std::memcpy(outA, a.bytes, a.length);
    if (outB != nullptr) std::memcpy(outB, b.bytes, b.length);
    return CKR_OK;
}

}  // namespace

CK_RV CTokenZarq::RSAReadPubKey(uint16_t fid, uint8_t* modulus, CK_ULONG* modulusLength, uint8_t* exponent,
                                CK_ULONG* exponentLength)
{
    if (modulusLength == nullptr || exponentLength == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t reply[kPublicReplySize];
    uint32_t length = 0;
    CK_RV rv = ReadPublicKey(this, fid, reply, &length);
    if (rv != CKR_OK) return rv;
    // tag, e length, e, tag, length form, n length (2), n
    Component e, n;
    uint32_t pos = 0;
    if (length < 2) return CKR_DEVICE_ERROR;
    e.length = reply[1];
    pos = 2;
    // The check covers e plus the two header bytes and two length bytes of n that follow it.
    if (length - pos < e.length + 4u) return CKR_DEVICE_ERROR;
    e.bytes = reply + pos;
    pos += e.length + 2;
    // With a 3-byte e, e is bytes 2 to 4, n's length is read from bytes 7 and 8 (01 00 gives 256)
    // and n starts at 9, so the reply must hold at least 265 bytes.
    n.length = uint32_t(reply[pos]) << 8 | reply[pos + 1];
    pos += 2;
    if (length - pos < n.length) return CKR_DEVICE_ERROR;
    n.bytes = reply + pos;
    // The modulus goes to the first pair of arguments, the exponent to the second.
    return Deliver(n, modulus, modulusLength, e, exponent, exponentLength);
}

CK_RV CTokenZarq::ECCReadPubKey(uint16_t fid, uint8_t* x, CK_ULONG* xLength, uint8_t* y, CK_ULONG* yLength)
{
    if (xLength == nullptr || yLength == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t reply[kPublicReplySize];
    uint32_t length = 0;
    CK_RV rv = ReadPublicKey(this, fid, reply, &length);
    if (rv != CKR_OK) return rv;
    // tag, X length, X, tag, Y length, Y
    Component cx, cy;
    if (length < 2) return CKR_DEVICE_ERROR;
    cx.length = reply[1];
    uint32_t pos = 2;
    // The check covers X and the two bytes after it, the second of which is Y's length.
    if (length - pos < cx.length + 2u) return CKR_DEVICE_ERROR;
    cx.bytes = reply + pos;
    pos += cx.length;
    // With a 32-byte X: X is bytes 2 to 33, Y's length sits at 35 and Y starts at 36, so two
    // 32-byte coordinates need a 68-byte reply.
    cy.length = reply[pos + 1];
    pos += 2;
    if (length - pos < cy.length) return CKR_DEVICE_ERROR;
    cy.bytes = reply + pos;
    return Deliver(cx, x, xLength, cy, y, yLength);
}

// ---- private-key operations ----

CK_RV CTokenZarq::RSASign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                          CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism, CK_ULONG saltLength)
{
    if (signatureLength == nullptr || length > 0xFFFFFFFFu) return CKR_ARGUMENTS_BAD;
    // The lock covers the hash set-up and the PSO, so both go to the card as one sequence.
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    uint8_t scratch[kHashScratchSize];
    // cmdSetHash takes the data and the scratch buffer; the PSO itself then sends no data.
    rv = cmdSetHash(fid, data, uint32_t(length), mechanism, kKindRsa, saltLength, scratch);
    if (rv != CKR_OK) return rv;
    uint32_t capacity = Capacity(*signatureLength);
    rv = cmdSetPSO(0x9E, 0x9A, 0, nullptr, signature, &capacity, 0);
    // The card's length is copied back both on success and on a short buffer, so a caller can
    // retry with the right size.
    if (rv == CKR_OK || rv == QXR_BUFFER_TOO_SMALL) *signatureLength = capacity;
    return rv;
}

namespace {

// The digest a PKCS#1 v1.5 type-1 block carries, by the DigestInfo bytes two
// and nineteen places after the separator: PKCS#1 alg and hash length.
CK_RV ParseType1Block(const uint8_t* block, uint32_t length, uint8_t* alg, uint32_t* hashLength)
{
    // The block must start 00 01; the search for the zero separator begins at index 3, and a block
    // with no separator is an error.
    if (length < 3 || block[0] != 0x00 || block[1] != 0x01) return CKR_GENERAL_ERROR;
    uint32_t z = 3;
    while (z < length && block[z] != 0x00) ++z;
    if (z == length) return CKR_GENERAL_ERROR;
    // Index z + 19 must lie inside the block.
    if (uint64_t(z) + 19 >= length) return CKR_FUNCTION_NOT_SUPPORTED;
    const uint8_t a = block[z + 2], b = block[z + 19];
    // 0x31 two places and 0x20 nineteen places after the separator select the SHA-256 algorithm
    // with a 32-byte hash.
    if (a == 0x31 && b == 0x20) {
        *alg = kAlgPkcs1Sha256;
        *hashLength = 32;
    } else if (a == 0x41 && b == 0x30) {
        *alg = kAlgPkcs1Sha384;
        *hashLength = 48;
    } else if (a == 0x51 && b == 0x40) {
        *alg = kAlgPkcs1Sha512;
        *hashLength = 64;
    } else {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The hash follows the DigestInfo header; it must not reach back into it.
    if (length - *hashLength <= z + 19) return CKR_FUNCTION_NOT_SUPPORTED;
    return CKR_OK;
}

}  // namespace

// *outLength: the output buffer's capacity in (when `out` is given), the
// reply length out.
CK_RV CTokenZarq::RSAPrvRawCipher(uint16_t fid, CK_ULONG saltLength, const uint8_t* data, CK_ULONG length, uint8_t* out,
                                  CK_ULONG* outLength)
{
    if (data == nullptr || outLength == nullptr || length == 0 || length > kCipherReplySize) return CKR_ARGUMENTS_BAD;
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    std::vector<uint8_t> reply(kCipherReplySize);
    uint32_t replyLength = uint32_t(reply.size());
    // Without FipsKdf the input is deciphered as given; with it the input is treated as a hash or
    // a type-1 block and signed.
    if (!FipsKdf()) {
        const std::vector<uint8_t> env = KeyEnvironment(kAlgDecipherRsa, fid, false, 0);
        rv = cmdSetMSE(kMseSetForUse, kTemplateDecipher, uint32_t(env.size()), env.data());
        if (rv == CKR_OK) rv = cmdSetPSO(0x80, 0x86, uint32_t(length), data, reply.data(), &replyLength, 0);
    } else {
        uint8_t alg = 0;
        const uint8_t* hash = data;
        uint32_t hashLength = uint32_t(length);
        bool pss = true;
        // Inputs of 32, 48 or 64 bytes are bare hashes signed with PSS and a salt byte in the
        // environment; any other length must parse as a type-1 block, and only its trailing hash
        // is sent.
        if (length == 32)
            alg = kAlgPssSha256;
        else if (length == 48)
            alg = kAlgPssSha384;
        else if (length == 64)
            alg = kAlgPssSha512;
        else
            pss = false;
        if (!pss) {
            rv = ParseType1Block(data, uint32_t(length), &alg, &hashLength);
            if (rv != CKR_OK) return rv;
            hash = data + length - hashLength;
        }
        // saltLength is cut to its low byte.
        const std::vector<uint8_t> env = KeyEnvironment(alg, fid, pss, uint8_t(saltLength));
        rv = cmdSetMSE(kMseSetForUse, kTemplateSign, uint32_t(env.size()), env.data());
        if (rv == CKR_OK) rv = cmdSetPSO(0x9E, 0x9A, hashLength, hash, reply.data(), &replyLength, 0);
    }
    if (rv == CKR_OK) {
        // Same buffer rules as cmdSetPSO: a short buffer gets the needed length and no copy.
        if (out != nullptr && *outLength < replyLength)
            rv = QXR_BUFFER_TOO_SMALL;
        else if (out != nullptr)
            std::memcpy(out, reply.data(), replyLength);
        *outLength = replyLength;
    }
    std::fill(reply.begin(), reply.end(), 0);
    return rv;
}

CK_RV CTokenZarq::ECCSign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature,
                          CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism)
{
    if (signatureLength == nullptr || length > 0xFFFFFFFFu) return CKR_ARGUMENTS_BAD;
    // Raw ECDSA input must be 20 or 32 bytes.
    if (mechanism == kRawEcdsa && length != 20 && length != 32) return CKR_GENERAL_ERROR;
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    rv = cmdSetHash(fid, data, uint32_t(length), mechanism, kKindEc, 0, nullptr);
    if (rv != CKR_OK) return rv;
    uint32_t capacity = Capacity(*signatureLength);
    // Raw ECDSA sends the data in the PSO itself; other mechanisms already gave it to cmdSetHash.
    if (mechanism == kRawEcdsa)
        rv = cmdSetPSO(0x9E, 0x9A, uint32_t(length), data, signature, &capacity, 0);
    else
        rv = cmdSetPSO(0x9E, 0x9A, 0, nullptr, signature, &capacity, 0);
    if (rv == CKR_OK || rv == QXR_BUFFER_TOO_SMALL) *signatureLength = capacity;
    return rv;
}

CK_RV CTokenZarq::ECCDecrypt(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength)
{
    if (data == nullptr || outLength == nullptr || length == 0 || length > kCipherReplySize) return CKR_ARGUMENTS_BAD;
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    const std::vector<uint8_t> env = KeyEnvironment(kAlgDecipherEc, fid, false, 0);
    rv = cmdSetMSE(kMseSetForUse, kTemplateDecipher, uint32_t(env.size()), env.data());
    if (rv != CKR_OK) return rv;
    std::vector<uint8_t> reply(kCipherReplySize);
    uint32_t replyLength = uint32_t(reply.size());
    rv = cmdSetPSO(0x80, 0x86, uint32_t(length), data, reply.data(), &replyLength, 0);
    // The reply must be exactly a quarter of the input: 128 bytes in need 32 bytes out, otherwise
    // CKR_DEVICE_ERROR.
    if (rv == CKR_OK && replyLength != length / 4) rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
        if (out != nullptr && *outLength < replyLength)
            rv = QXR_BUFFER_TOO_SMALL;
        else if (out != nullptr)
            std::memcpy(out, reply.data(), replyLength);
        *outLength = replyLength;
    }
    std::fill(reply.begin(), reply.end(), 0);
    return rv;
}

}  // namespace qx
