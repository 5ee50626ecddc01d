// Public-key, digest, HMAC and block-cipher primitives of the card.
// The resumable digests need the classic context structures.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "emulator/card/card_pk.h"
#include "emulator/card/card_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace zemu::pk {

namespace {

// Deleters for the OpenSSL handles; the BIGNUM one clears the value before freeing, since these
// hold private exponents and scalars.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct KeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as a big-endian unsigned integer; an empty buffer gives zero.
Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

// Left-pads to width bytes; a value that needs more than width bytes makes BN_bn2binpad fail,
// reported as an empty buffer that callers check. Example: 0x1234 at width 4 gives 00 00 12 34.
Bytes FromBn(const BIGNUM* b, size_t width)
{
    Bytes out(width);
    if (BN_bn2binpad(b, out.data(), int(width)) < 0) return Bytes();
    return out;
}

// Minimal big-endian width; zero gives an empty buffer.
Bytes FromBn(const BIGNUM* b) { return FromBn(b, size_t(BN_num_bytes(b))); }

// None and any unknown value map to null, which Hash turns into an empty result.
const EVP_MD* Md(Digest d)
{
    switch (d) {
        case Digest::Sha1:
            return EVP_sha1();
        case Digest::Sha256:
            return EVP_sha256();
        case Digest::Sha384:
            return EVP_sha384();
        case Digest::Sha512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// The curve is chosen by coordinate size alone; any size other than 24 or 32 gives NID_undef, so
// the key or group construction that uses it fails.
int CurveNid(size_t cs) { return cs == 32 ? NID_X9_62_prime256v1 : cs == 24 ? NID_X9_62_prime192v1 : NID_undef; }

// Indexed by the Digest value, so the order must follow the enum; the None slot is empty. Each
// entry is hex text that Pkcs1Type1Block puts in front of the hash.
const char* kPrefix[] = {"", "3021300906052B0E03021A05000414", "3031300D060960864801650304020105000420",
                         "3041300D060960864801650304020205000430", "3051300D060960864801650304020305000440"};

// Concatenates Hash(seed || counter), with a 4-byte big-endian counter from 0, until len bytes are
// there, then truncates. Example: SHA-256 with len 40 takes two hashes (64 bytes) cut to 40.
Bytes Mgf1(Digest d, const Bytes& seed, size_t len)
{
    Bytes out;
    for (uint32_t counter = 0; out.size() < len; ++counter) {
        Bytes in = seed;
        PutU32(in, counter);
        Append(out, Hash(d, in));
    }
    out.resize(len);
    return out;
}

}  // namespace

size_t DigestLength(Digest d)
{
    // Table order follows Digest, so the enum value indexes it directly.
    static const size_t kLen[] = {0, 20, 32, 48, 64};
    return kLen[size_t(d)];
}

// SHA-384 and SHA-512 compress 128-byte blocks, SHA-1 and SHA-256 64-byte blocks; None has none.
size_t BlockLength(Digest d) { return d == Digest::Sha384 || d == Digest::Sha512 ? 128 : d == Digest::None ? 0 : 64; }
// SHA-384 keeps SHA-512's eight 64-bit words internally, so its chaining state is 64 bytes
// although its digest is 48.
size_t StateLength(Digest d) { return d == Digest::Sha384 ? 64 : DigestLength(d); }

// Empty result for None or a failed digest; callers can test the length.
Bytes Hash(Digest d, const Bytes& data)
{
    const EVP_MD* md = Md(d);
    if (!md) return Bytes();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return Bytes();
    out.resize(len);
    return out;
}

// Rebuilds the library context from the state words, sets the processed bit count to blocks whole
// blocks, then feeds tail and finishes, so the final padding encodes the length of the whole
// message. Example: SHA-256 after 3 blocks sets 3 * 64 * 8 = 1536 bits.
bool HashResume(Digest d, uint32_t blocks, const Bytes& state, const Bytes& tail, Bytes* out)
{
    // The state length is checked before any read from state; None fails even with an empty state.
    if (state.size() != StateLength(d) || d == Digest::None) return false;
    const uint64_t bits = uint64_t(blocks) * BlockLength(d) * 8;
    Bytes md(DigestLength(d));
    if (d == Digest::Sha1) {
        SHA_CTX c;
        SHA1_Init(&c);
        SHA_LONG* h[] = {&c.h0, &c.h1, &c.h2, &c.h3, &c.h4};
        // Each 4-byte group of the state is one big-endian 32-bit word, h0 first.
        for (size_t i = 0; i < 5; ++i) *h[i] = GetU32(&state[i * 4]);
        // Nl and Nh are the low and high halves of the 64-bit bit count.
        c.Nl = static_cast<SHA_LONG>(bits);
        c.Nh = static_cast<SHA_LONG>(bits >> 32);
        SHA1_Update(&c, tail.data(), tail.size());
        SHA1_Final(md.data(), &c);
    } else if (d == Digest::Sha256) {
        SHA256_CTX c;
        // Init sets up the digest variant and zeroes the counters; the initial words are then
        // overwritten by the supplied state.
        SHA256_Init(&c);
        for (size_t i = 0; i < 8; ++i) c.h[i] = GetU32(&state[i * 4]);
        c.Nl = static_cast<SHA_LONG>(bits);
        c.Nh = static_cast<SHA_LONG>(bits >> 32);
        SHA256_Update(&c, tail.data(), tail.size());
        SHA256_Final(md.data(), &c);
    } else {
        SHA512_CTX c;
        if (d == Digest::Sha384)
            SHA384_Init(&c);
        else
            SHA512_Init(&c);
        // SHA-384 and SHA-512 words are 64 bits, each read as two big-endian 32-bit halves, high
        // half first.
        for (size_t i = 0; i < 8; ++i) c.h[i] = uint64_t(GetU32(&state[i * 8])) << 32 | GetU32(&state[i * 8 + 4]);
        c.Nl = bits;
        // Nh is the top half of a 128-bit count; a 32-bit block count times 1024 bits stays below
        // 2^42, so Nl alone holds it.
        c.Nh = 0;
        if (d == Digest::Sha384) {
            SHA384_Update(&c, tail.data(), tail.size());
            SHA384_Final(md.data(), &c);
        } else {
            SHA512_Update(&c, tail.data(), tail.size());
            SHA512_Final(md.data(), &c);
        }
    }
    *out = md;
    return true;
}

// Reads n, e and d out of the generated key; n and e are minimal big-endian, d is left-padded to
// the modulus length. The free calls accept the null BIGNUMs left by a failed read, and only d is
// cleared.
bool GenerateRsa(unsigned bits, RsaKey* out)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    if (!key) return false;
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
              EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    if (ok) {
        out->n = FromBn(n);
        out->e = FromBn(e);
        out->d = FromBn(d, out->n.size());
    }
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    return ok;
}

// Bit length of the big-endian modulus with leading zero bytes ignored, 0 when conversion fails;
// 256 bytes with the top bit set give 2048.
size_t ModulusBits(const Bytes& n)
{
    Bn b = ToBn(n);
    return b ? size_t(BN_num_bits(b.get())) : 0;
}

// Raw exponentiation with no padding; the caller supplies a block already built, such as from
// Pkcs1Type1Block or PssBlock.
bool RsaPrivate(const Bytes& n, const Bytes& d, const Bytes& m, Bytes* out)
{
    Bn bn = ToBn(n), bd = ToBn(d), bm = ToBn(m), r(BN_new());
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    // A zero modulus and m >= n are refused before exponentiation, so the result is always m^d for
    // the given m rather than a reduced value.
    if (!bn || !bd || !bm || !r || !ctx || BN_is_zero(bn.get()) || BN_cmp(bm.get(), bn.get()) >= 0) return false;
    // The flag makes OpenSSL take its constant-time exponentiation path for the private exponent.
    BN_set_flags(bd.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(r.get(), bm.get(), bd.get(), bn.get(), ctx.get()) != 1) return false;
    *out = FromBn(r.get(), n.size());
    return !out->empty();
}

// Builds 00 01, a run of FF, 00, then the prefix and hash; k - |t| - 3 FF bytes make the block
// exactly k. The 11 covers the three fixed bytes plus at least eight FF. Example: k = 128 and a t
// of 35 bytes give 90 FF bytes.
bool Pkcs1Type1Block(Digest d, const Bytes& hash, size_t k, Bytes* out)
{
    if (d == Digest::None || hash.size() != DigestLength(d)) return false;
    Bytes t = HexBytes(kPrefix[size_t(d)]);
    Append(t, hash);
    if (k < t.size() + 11) return false;
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), k - t.size() - 3, 0xFF);
    block.push_back(0x00);
    Append(block, t);
    *out = block;
    return true;
}

// Encodes EMSA-PSS into emBits = modBits - 1 bits with a fresh random salt, then left-pads with
// zero bytes to the modulus byte length.
bool PssBlock(Digest d, const Bytes& hash, size_t modBits, size_t salt, Bytes* out)
{
    const size_t hLen = DigestLength(d);
    if (d == Digest::None || hash.size() != hLen || modBits < 9) return false;
    const size_t emBits = modBits - 1;
    const size_t emLen = (emBits + 7) / 8;
    // emLen must hold the hash, the salt, the 01 separator and the BC trailer.
    if (emLen < hLen + salt + 2) return false;
    Bytes s = crypto::RandomBytes(salt);
    // M' is eight zero bytes, the message hash and the salt; its hash H seeds the mask and also
    // goes into the output.
    Bytes mPrime(8, 0);
    Append(mPrime, hash);
    Append(mPrime, s);
    Bytes h = Hash(d, mPrime);
    Bytes db(emLen - salt - hLen - 2, 0);
    db.push_back(0x01);
    Append(db, s);
    Bytes mask = Mgf1(d, h, db.size());
    for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
    // Clears the top 8 * emLen - emBits bits so the encoded value stays below 2^emBits. Example:
    // modBits 2048 gives emBits 2047 and emLen 256, so one bit is cleared (mask 7F).
    db[0] &= uint8_t(0xFF >> (8 * emLen - emBits));
    Bytes em = db;
    Append(em, h);
    em.push_back(0xBC);
    // k exceeds emLen only when modBits - 1 is a multiple of 8: 2049 bits give emLen 256 and k
    // 257, one leading zero byte; 2048 bits need none.
    const size_t k = (modBits + 7) / 8;
    Bytes block(k - emLen, 0);
    Append(block, em);
    *out = block;
    return true;
}

bool CurveKnown(size_t cs) { return CurveNid(cs) != NID_undef; }

// Exports the public point uncompressed (04, X, Y) into exactly 1 + 2 * cs bytes and keeps X || Y;
// the private scalar is left-padded to cs bytes.
bool GenerateEc(size_t cs, EcKey* out)
{
    std::unique_ptr<EC_KEY, KeyFree> key(EC_KEY_new_by_curve_name(CurveNid(cs)));
    if (!key || EC_KEY_generate_key(key.get()) != 1) return false;
    const EC_GROUP* g = EC_KEY_get0_group(key.get());
    Bytes pt(1 + 2 * cs);
    if (EC_POINT_point2oct(g, EC_KEY_get0_public_key(key.get()), POINT_CONVERSION_UNCOMPRESSED, pt.data(), pt.size(),
                           nullptr) != pt.size())
        return false;
    out->priv = FromBn(EC_KEY_get0_private_key(key.get()), cs);
    out->pub.assign(pt.begin() + 1, pt.end());
    return true;
}

// The curve follows the private key length, so priv must be exactly the coordinate size.
bool EcdsaSign(const Bytes& priv, const Bytes& hash, Bytes* out)
{
    const size_t cs = priv.size();
    std::unique_ptr<EC_KEY, KeyFree> key(EC_KEY_new_by_curve_name(CurveNid(cs)));
    Bn d = ToBn(priv);
    if (!key || !d || EC_KEY_set_private_key(key.get(), d.get()) != 1) return false;
    ECDSA_SIG* sig = ECDSA_do_sign(hash.data(), int(hash.size()), key.get());
    if (!sig) return false;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // r and s are each left-padded to cs; if either pad fails that half is empty, rs comes out
    // short and the size check returns false, though out is still written.
    Bytes rs = FromBn(r, cs);
    Append(rs, FromBn(s, cs));
    ECDSA_SIG_free(sig);
    *out = rs;
    return rs.size() == 2 * cs;
}

bool EcdhX(const Bytes& priv, const Bytes& peerXY, Bytes* out)
{
    const size_t cs = priv.size();
    if (peerXY.size() != 2 * cs) return false;
    // Group from the private key length; the peer coordinates get the 04 uncompressed prefix
    // before decoding, and a point that fails to decode or lies off the curve ends the chain
    // before the multiplication.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(CurveNid(cs));
    if (!g) return false;
    std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(g)), r(EC_POINT_new(g));
    Bytes oct = {0x04};
    Append(oct, peerXY);
    Bn d = ToBn(priv), x(BN_new());
    bool ok = p && r && d && x && EC_POINT_oct2point(g, p.get(), oct.data(), oct.size(), nullptr) == 1 &&
              EC_POINT_is_on_curve(g, p.get(), nullptr) == 1 &&
              EC_POINT_mul(g, r.get(), nullptr, p.get(), d.get(), nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(g, r.get(), x.get(), nullptr, nullptr) == 1;
    // The shared secret is the X coordinate, left-padded to cs bytes.
    if (ok) *out = FromBn(x.get(), cs);
    EC_GROUP_free(g);
    return ok;
}

Bytes HmacSha1(const Bytes& key, const Bytes& data)
{
    Bytes out(20);
    unsigned len = 0;
    // Empty result when HMAC fails; otherwise 20 bytes.
    if (!HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len)) return Bytes();
    return out;
}

namespace {

// Shared by DesCrypt and AesCrypt with padding off, so the input must be whole blocks; CBC starts
// from a 16-byte zero IV, long enough for both block sizes, ECB passes none, and out is written
// only on success.
bool Run(const EVP_CIPHER* cipher, const Bytes& key, bool cbc, bool encrypt, const Bytes& in, Bytes* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const uint8_t zero[16] = {};
    Bytes buf(in.size() + 32);
    int l1 = 0, l2 = 0;
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), cbc ? zero : nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), buf.data(), &l1, in.data(), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), buf.data() + l1, &l2) == 1;
    if (!ok) return false;
    buf.resize(size_t(l1 + l2));
    *out = buf;
    return true;
}

}  // namespace

bool DesCrypt(const Bytes& key, bool cbc, bool encrypt, const Bytes& in, Bytes* out)
{
    // Single and two-key DES run as three-key triple DES with repeated parts.
    Bytes k;
    // An 8-byte key repeated three times reduces EDE to single DES; 16 bytes become K1 K2 K1, the
    // two-key form; 24 bytes are used as given.
    if (key.size() == 8) {
        for (int i = 0; i < 3; ++i) Append(k, key);
    } else if (key.size() == 16) {
        k = key;
        k.insert(k.end(), key.begin(), key.begin() + 8);
    } else if (key.size() == 24) {
        k = key;
    } else {
        return false;
    }
    bool ok = Run(cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), k, cbc, encrypt, in, out);
    // The expanded key copy is wiped whether or not the cipher ran.
    Wipe(k);
    return ok;
}

bool AesCrypt(const Bytes& key, bool cbc, bool encrypt, const Bytes& in, Bytes* out)
{
    const EVP_CIPHER* c = nullptr;
    // The AES variant follows the key length; any length other than 16, 24 or 32 returns false.
    switch (key.size()) {
        case 16:
            c = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
            break;
        case 24:
            c = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
            break;
        case 32:
            c = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
            break;
        default:
            return false;
    }
    return Run(c, key, cbc, encrypt, in, out);
}

}  // namespace zemu::pk
