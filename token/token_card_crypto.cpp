// Card hash (short and continued forms, with the host's intermediate state),
// the digest service with its built-in key, the HMAC command, and DES, triple
// DES and AES in ECB and CBC with the chaining kept on the host across chunks.
#include <algorithm>
#include <cstring>

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "token/builtin_rsa_key.h"
#include "token/token_zarq.h"

namespace qx {
namespace {

enum class HashKind { None, Sha1, Sha256, Sha384, Sha512 };

// One row per supported mechanism: the algorithm byte put into the security environment, the hash
// whose state the host can compute, and whether cmdSetHash adds the 84 salt-length object.
struct HashMech {
    CK_MECHANISM_TYPE mechanism;
    uint8_t alg;  // security-environment algorithm byte
    HashKind hash;
    bool pss;
};

// Mechanisms come in pairs sharing one algorithm byte. FindHashMech returns the first match, so a
// repeated mechanism value lower down would never be found.
constexpr HashMech kHashMechs[] = {
    {0x006, 0x81, HashKind::Sha1, false},   {0x220, 0x81, HashKind::Sha1, false},
    {0x040, 0x82, HashKind::Sha256, false}, {0x250, 0x82, HashKind::Sha256, false},
    {0x041, 0x85, HashKind::Sha384, false}, {0x260, 0x85, HashKind::Sha384, false},
    {0x042, 0x86, HashKind::Sha512, false}, {0x270, 0x86, HashKind::Sha512, false},
    {0x00E, 0x87, HashKind::Sha1, true},    {0x043, 0x88, HashKind::Sha256, true},
    {0x044, 0x89, HashKind::Sha384, true},  {0x045, 0x8A, HashKind::Sha512, true},
    {0x1042, 0x91, HashKind::Sha1, false},  {0x1044, 0x92, HashKind::Sha256, false},
};

// Not in the table: its algorithm byte is chosen from the input length (20 or 32 bytes), and no
// hashing command follows.
constexpr CK_MECHANISM_TYPE kRawEcdsa = 0x1041;
constexpr uint8_t kAlgEcdsaSha1 = 0x91, kAlgEcdsaSha256 = 0x92;
constexpr uint8_t kKindRsa = 1, kKindEc = 2;
constexpr uint16_t kHashKeyFid = 0xA000;
// CardCryptoChunk keeps this many bytes of the transfer buffer for command overhead and sends data
// in multiples of the 64-byte unit.
constexpr uint32_t kCommandRoom = 128;
constexpr uint32_t kHashUnit = 64;
// The largest state and digest handled, those of SHA-512, which size every reply buffer here.
constexpr uint32_t kMaxState = 64;
constexpr uint32_t kHmacLength = 20;

const HashMech* FindHashMech(CK_MECHANISM_TYPE mechanism)
{
    for (const auto& m : kHashMechs)
        if (m.mechanism == mechanism) return &m;
    return nullptr;
}

// SHA-384 carries the full 64-byte SHA-512 working state, so its state is 64 bytes while its
// digest is 48.
uint32_t StateLength(HashKind h) { return h == HashKind::Sha1 ? 20 : h == HashKind::Sha256 ? 32 : 64; }

uint32_t DigestLength(HashKind h)
{
    switch (h) {
        case HashKind::Sha1:
            return 20;
        case HashKind::Sha256:
            return 32;
        case HashKind::Sha384:
            return 48;
        default:
            return 64;
    }
}

uint32_t BlockLength(HashKind h) { return h == HashKind::Sha384 || h == HashKind::Sha512 ? 128 : 64; }

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Raw compression of whole blocks from the standard initial values.
bool CompressionState(HashKind h, const uint8_t* data, uint32_t length, uint8_t* out)
{
    // Each block goes straight through the compression function with no final padding, and the
    // state words are written big-endian: five 32-bit words for SHA-1, eight for SHA-256, eight
    // 64-bit words for SHA-384 and SHA-512. With length 0 the output is the initial values. The
    // callers ensure whole blocks.
    const uint32_t block = BlockLength(h);
    if (h == HashKind::Sha1) {
        mbedtls_sha1_context c;
        mbedtls_sha1_init(&c);
        bool ok = mbedtls_sha1_starts_ret(&c) == 0;
        for (uint32_t off = 0; ok && off < length; off += block)
            ok = mbedtls_internal_sha1_process(&c, data + off) == 0;
        for (int i = 0; i < 5; ++i) PutU32(out + 4 * i, c.state[i]);
        mbedtls_sha1_free(&c);
        return ok;
    }
    if (h == HashKind::Sha256) {
        mbedtls_sha256_context c;
        mbedtls_sha256_init(&c);
        bool ok = mbedtls_sha256_starts_ret(&c, 0) == 0;
        for (uint32_t off = 0; ok && off < length; off += block)
            ok = mbedtls_internal_sha256_process(&c, data + off) == 0;
        for (int i = 0; i < 8; ++i) PutU32(out + 4 * i, c.state[i]);
        mbedtls_sha256_free(&c);
        return ok;
    }
    mbedtls_sha512_context c;
    mbedtls_sha512_init(&c);
    bool ok = mbedtls_sha512_starts_ret(&c, h == HashKind::Sha384 ? 1 : 0) == 0;
    for (uint32_t off = 0; ok && off < length; off += block) ok = mbedtls_internal_sha512_process(&c, data + off) == 0;
    for (int i = 0; i < 8; ++i) {
        PutU32(out + 8 * i, uint32_t(c.state[i] >> 32));
        PutU32(out + 8 * i + 4, uint32_t(c.state[i]));
    }
    mbedtls_sha512_free(&c);
    return ok;
}

}  // namespace

uint32_t CTokenZarq::CardCryptoChunk() const
{
    // Example: bufSize 1024 gives (1024 - 128) / 64 * 64 = 896; any bufSize below 192 gets the
    // 64-byte minimum.
    if (bufSize < kCommandRoom + kHashUnit) return kHashUnit;
    return (bufSize - kCommandRoom) / kHashUnit * kHashUnit;
}

CK_RV CTokenZarq::GetMiddleHashValue(CK_MECHANISM_TYPE mechanism, const uint8_t* data, uint32_t length, uint8_t* out,
                                     uint32_t capacity)
{
    const HashMech* m = FindHashMech(mechanism);
    // A state buffer smaller than StateLength is refused before any hashing.
    if (m == nullptr || out == nullptr || (data == nullptr && length != 0)) return CKR_GENERAL_ERROR;
    // Whole compression blocks only (64 bytes, 128 for SHA-384 and SHA-512).
    if (length % BlockLength(m->hash) != 0) return CKR_GENERAL_ERROR;
    if (capacity < StateLength(m->hash)) return CKR_GENERAL_ERROR;
    return CompressionState(m->hash, data, length, out) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokenZarq::cmdSetHash(uint16_t fid, const uint8_t* data, uint32_t length, CK_MECHANISM_TYPE mechanism,
                             uint8_t kind, CK_ULONG saltLength, uint8_t* out)
{
    if (kind != kKindRsa && kind != kKindEc) return CKR_GENERAL_ERROR;
    if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
    uint8_t alg = 0;
    const HashMech* m = nullptr;
    if (mechanism == kRawEcdsa) {
        if (length != 20 && length != 32) return CKR_GENERAL_ERROR;
        alg = length == 20 ? kAlgEcdsaSha1 : kAlgEcdsaSha256;
    } else {
        m = FindHashMech(mechanism);
        if (m == nullptr) return CKR_GENERAL_ERROR;
        alg = m->alg;
    }
    // 80 carries the algorithm byte, 81 the two-byte key file id; a PSS mechanism adds 84 with the
    // salt length cut to one byte.
    std::vector<uint8_t> env = {0x80, 0x01, alg, 0x81, 0x02, uint8_t(fid >> 8), uint8_t(fid)};
    if (m != nullptr && m->pss) env.insert(env.end(), {0x84, 0x01, uint8_t(saltLength)});
    CK_RV rv = cmdSetMSE(0x41, 0xB6, uint32_t(env.size()), env.data());
    // For raw ECDSA only the environment is set, and out is not written.
    if (rv != CKR_OK || m == nullptr) return rv;

    const uint32_t stateLength = StateLength(m->hash);
    uint8_t reply[kMaxState];
    uint32_t replyLength = sizeof(reply);
    // Data shorter than a chunk go in one command with no host state.
    if (length < CardCryptoChunk()) {
        rv = cmdSetPSO(0x90, 0x80, length, data, reply, &replyLength, stateLength);
    } else {
        const uint32_t block = BlockLength(m->hash);
        // The tail is never empty: a block-aligned length keeps its last full block for the card.
        // Example: SHA-256, 1000 bytes, 896-byte chunk: tail 40, the host hashes 960 bytes (15
        // blocks); 1024 bytes give tail 64 and again 960 host bytes.
        const uint32_t tail = length % block == 0 ? block : length % block;
        const uint32_t hostLength = length - tail;
        uint8_t state[kMaxState];
        rv = GetMiddleHashValue(mechanism, data, hostLength, state, sizeof(state));
        if (rv != CKR_OK) return rv;
        // Body: 81 with the four-byte block count, 90 with the host's intermediate state, 80 with
        // the tail; the tail is at most 128 bytes, so its length fits one byte.
        std::vector<uint8_t> body = {0x81, 0x04};
        const uint32_t blocks = hostLength / block;
        body.insert(body.end(), {uint8_t(blocks >> 24), uint8_t(blocks >> 16), uint8_t(blocks >> 8), uint8_t(blocks)});
        body.insert(body.end(), {0x90, uint8_t(stateLength)});
        body.insert(body.end(), state, state + stateLength);
        body.insert(body.end(), {0x80, uint8_t(tail)});
        body.insert(body.end(), data + hostLength, data + length);
        rv = cmdSetPSO(0x90, 0xA0, uint32_t(body.size()), body.data(), reply, &replyLength, stateLength);
    }
    // The reply buffer holds the largest state, so a reply that overflows it is treated as a card
    // failure.
    if (rv == QXR_BUFFER_TOO_SMALL) return CKR_DEVICE_ERROR;
    if (rv != CKR_OK) return rv;
    const uint32_t digestLength = DigestLength(m->hash);
    // Only the digest length is copied, 48 bytes of a SHA-384 reply; a null out just runs the
    // command.
    if (replyLength < digestLength) return CKR_DEVICE_ERROR;
    if (out != nullptr) std::memcpy(out, reply, digestLength);
    return CKR_OK;
}

CK_RV CTokenZarq::GetHash(CK_MECHANISM_TYPE mechanism, const uint8_t* data, CK_ULONG length, uint8_t* out)
{
    if (length > 0xFFFFFFFFu) return CKR_ARGUMENTS_BAD;
    CK_RV rv = cmdSetHash(kHashKeyFid, data, uint32_t(length), mechanism, kKindRsa, 0, out);
    // Every result other than QXR_REF_DATA_UNUSABLE, success included, is returned unchanged.
    if (rv != QXR_REF_DATA_UNUSABLE) return rv;
    const BuiltInRsaKey& key = kBuiltInRsa1024;
    const std::vector<uint8_t> modulus(key.modulus, key.modulus + key.length);
    std::vector<uint8_t> exponent(key.privateExponent, key.privateExponent + key.length);
    // Then the built-in 1024-bit key is written into the hash key file, the exponent copy is
    // cleared, and the command runs once more; that second result is returned as it is.
    RSAWritePrvKey(kHashKeyFid, modulus, exponent, {}, false);
    std::fill(exponent.begin(), exponent.end(), 0);
    return cmdSetHash(kHashKeyFid, data, uint32_t(length), mechanism, kKindRsa, 0, out);
}

// ---- HMAC ----

CK_RV CTokenZarq::SetHmacKeyValue(const uint8_t* key, CK_ULONG length) { return CKR_OK; }

CK_RV CTokenZarq::Sha1Hmac(const uint8_t* data, CK_ULONG length, uint8_t* out) { return CKR_OK; }

CK_RV CTokenZarq::GetHmacResult(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength)
{
    // data may be null only with length 0, and the data must fit in one command.
    if ((data == nullptr && length != 0) || outLength == nullptr || length > kMaxCommandSize) return CKR_ARGUMENTS_BAD;
    // Proprietary class; the exchange adds the secure-messaging bits only
    // when the token uses secure messaging.
    APDU apdu(0x80, 0xED, 0x00, 0x00, uint32_t(length), data, kHmacLength);
    uint8_t reply[kMaxState];
    uint32_t replyLength = sizeof(reply);
    CK_RV rv = CardResult(im_TransmitAPDU(apdu, reply, &replyLength, true));
    if (rv != CKR_OK) return rv;
    // Any reply length other than 20 is a device error.
    if (replyLength != kHmacLength) return CKR_DEVICE_ERROR;
    // A null out is a length query: *outLength becomes 20 and CKR_OK is returned. A short buffer
    // gets QXR_BUFFER_TOO_SMALL with *outLength set to the size needed.
    if (out != nullptr && *outLength < replyLength) {
        *outLength = replyLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    if (out != nullptr) std::memcpy(out, reply, replyLength);
    *outLength = replyLength;
    return CKR_OK;
}

// ---- symmetric ciphers ----

namespace {

constexpr uint8_t kAlgDesEcb = 1, kAlgDesCbc = 2, kAlgAesEcb = 3, kAlgAesCbc = 4;
constexpr uint32_t kDesBlock = 8, kAesBlock = 16;

bool SymmetricArgs(const uint8_t* in, const uint8_t* out, CK_ULONG length, uint32_t block)
{
    // Both pointers are required even for length 0; the length must be whole blocks and fit in 32
    // bits.
    return in != nullptr && out != nullptr && block != 0 && length % block == 0 && length <= 0xFFFFFFFFu;
}

}  // namespace

CK_RV CTokenZarq::cmd_Symmetric_Alg_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, uint32_t length, uint8_t alg,
                                       uint32_t block, bool encrypt)
{
    // keyId must fit the one-byte 83 key reference.
    if (!SymmetricArgs(in, out, length, block) || keyId > 0xFF) return CKR_ARGUMENTS_BAD;
    // An empty command would be refused (and under secure messaging its empty
    // reply is a device error): nothing to send.
    if (length == 0) return CKR_OK;
    // The token lock covers the environment and operation commands together; holder releases it on
    // every return.
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    LockTokenHolder holder(this);
    const uint8_t env[6] = {0x80, 0x01, alg, 0x83, 0x01, uint8_t(keyId)};
    // Encryption and decryption use different P1 values here and swapped P1 and P2 in the
    // operation command.
    rv = cmdSetMSE(encrypt ? 0x81 : 0x41, 0xB8, sizeof(env), env);
    if (rv != CKR_OK) return rv;
    uint32_t replyLength = length;
    rv = cmdSetPSO(encrypt ? 0x86 : 0x80, encrypt ? 0x80 : 0x86, length, in, out, &replyLength, 0);
    // The card must return exactly as many bytes as it was sent; anything else, or a reply
    // overflowing out, is a device error.
    if (rv == QXR_BUFFER_TOO_SMALL || (rv == CKR_OK && replyLength != length)) return CKR_DEVICE_ERROR;
    return rv;
}

CK_RV CTokenZarq::ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, uint8_t alg, uint32_t block,
                         bool encrypt)
{
    if (!SymmetricArgs(in, out, length, block)) return CKR_ARGUMENTS_BAD;
    // Full chunks are multiples of 64 bytes, so every boundary falls on a block boundary, and each
    // chunk is its own locked command. Example: 2000 bytes with an 896-byte chunk go as 896, 896
    // and 208.
    const uint32_t chunk = CardCryptoChunk();
    for (CK_ULONG off = 0; off < length; off += chunk) {
        const uint32_t n = uint32_t(std::min<CK_ULONG>(chunk, length - off));
        CK_RV rv = cmd_Symmetric_Alg_OP(keyId, in + off, out + off, n, alg, block, encrypt);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CTokenZarq::Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length,
                              uint8_t alg, uint32_t block)
{
    if (!SymmetricArgs(in, out, length, block) || iv == nullptr) return CKR_ARGUMENTS_BAD;
    if (length == 0) return CKR_OK;
    // The card restarts from a zero chaining value per command: the host
    // folds the previous ciphertext block into each chunk's first block.
    std::vector<uint8_t> work(in, in + length);
    const uint32_t chunk = CardCryptoChunk();
    const uint8_t* chain = iv;
    for (CK_ULONG off = 0; off < length; off += chunk) {
        const uint32_t n = uint32_t(std::min<CK_ULONG>(chunk, length - off));
        for (uint32_t i = 0; i < block; ++i) work[off + i] ^= chain[i];
        CK_RV rv = cmd_Symmetric_Alg_OP(keyId, work.data() + off, out + off, n, alg, block, true);
        if (rv != CKR_OK) {
            std::fill(work.begin(), work.end(), 0);
            return rv;
        }
        // The next chunk chains from this chunk's last ciphertext block in out.
        chain = out + off + n - block;
    }
    // iv ends as the last ciphertext block, so a following call continues the same chain; on
    // failure iv is left as given.
    std::memcpy(iv, out + length - block, block);
    std::fill(work.begin(), work.end(), 0);
    return CKR_OK;
}

CK_RV CTokenZarq::Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length,
                              uint8_t alg, uint32_t block)
{
    // block must fit lastCipher, hence the 16-byte limit. Length 0 sends nothing and leaves iv
    // unchanged.
    if (!SymmetricArgs(in, out, length, block) || iv == nullptr || block > kAesBlock) return CKR_ARGUMENTS_BAD;
    const uint32_t chunk = CardCryptoChunk();
    uint8_t lastCipher[kAesBlock];
    for (CK_ULONG off = 0; off < length; off += chunk) {
        const uint32_t n = uint32_t(std::min<CK_ULONG>(chunk, length - off));
        // Saved before the card's output may overwrite it (in == out).
        std::memcpy(lastCipher, in + off + n - block, block);
        CK_RV rv = cmd_Symmetric_Alg_OP(keyId, in + off, out + off, n, alg, block, false);
        if (rv != CKR_OK) return rv;
        // With the card restarting from zero, only each chunk's first block needs the host XOR,
        // with the previous chunk's last ciphertext or, for the first chunk, the caller's IV. On
        // failure iv holds the chaining value after the last completed chunk.
        for (uint32_t i = 0; i < block; ++i) out[off + i] ^= iv[i];
        std::memcpy(iv, lastCipher, block);
    }
    return CKR_OK;
}

// These wrappers only fix the algorithm byte and block size: 16 bytes for AES, 8 for DES, in ECB
// here and CBC below.
CK_RV CTokenZarq::AES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt)
{
    return ECB_OP(keyId, in, out, length, kAlgAesEcb, kAesBlock, encrypt);
}

CK_RV CTokenZarq::DES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt)
{
    return ECB_OP(keyId, in, out, length, kAlgDesEcb, kDesBlock, encrypt);
}

CK_RV CTokenZarq::AES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return Encrypt_CBC(keyId, iv, in, out, length, kAlgAesCbc, kAesBlock);
}

CK_RV CTokenZarq::AES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return Decrypt_CBC(keyId, iv, in, out, length, kAlgAesCbc, kAesBlock);
}

CK_RV CTokenZarq::DES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return Encrypt_CBC(keyId, iv, in, out, length, kAlgDesCbc, kDesBlock);
}

CK_RV CTokenZarq::DES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return Decrypt_CBC(keyId, iv, in, out, length, kAlgDesCbc, kDesBlock);
}

}  // namespace qx
