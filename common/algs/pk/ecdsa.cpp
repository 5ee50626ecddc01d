// ECDSA signing and verification, signature encoding and EC key generation on P-256 and
// P-192. Nonces and private scalars come from the module random source only.
#include "common/algs/pk/ecdsa.h"

#include <openssl/obj_mac.h>

#include <vector>

#include "common/algs/pk/pk_random.h"

namespace qx {

// These hold the same bytes as the der fields of the two kCurves entries.
const unsigned char curve_der256[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const unsigned char curve_der192[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

namespace {

// Each entry holds the CKA_EC_PARAMS prefix matched by FindCurve, the library curve id, and the
// coordinate size in bytes.
const EcCurve kCurves[] = {
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, NID_X9_62_prime256v1, 32},
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, NID_X9_62_prime192v1, 24},
};

// These wrappers free their values when they go out of scope. An allocation failure leaves a null
// pointer, which each user checks.
struct BnCtx {
    BnCtx() : ctx(BN_CTX_new()) {}
    ~BnCtx() { BN_CTX_free(ctx); }
    BN_CTX* ctx;
};

struct Bn {
    Bn() : v(BN_new()) {}
    ~Bn() { BN_clear_free(v); }
    BIGNUM* v;
};

struct Point {
    explicit Point(const EC_GROUP* g) : v(EC_POINT_new(g)) {}
    ~Point() { EC_POINT_free(v); }
    EC_POINT* v;
};

// e: the leftmost min(N, 8*dlen) bits of the digest.
bool DigestToScalar(const unsigned char* dgst, size_t dlen, const BIGNUM* n, BIGNUM* e)
{
    // For example, on P-192 a SHA-256 digest has 256 bits and n has 192, so the excess is 64 and
    // the value is shifted right by 64 bits. SHA-1 on P-256 has a negative excess and is left
    // unshifted.
    if (BN_bin2bn(dgst, static_cast<int>(dlen), e) == nullptr) return false;
    const int nBits = BN_num_bits(n);
    const long excess = static_cast<long>(dlen) * 8 - nBits;
    return excess <= 0 || BN_rshift(e, e, static_cast<int>(excess)) == 1;
}

// Each curve's group, made once per process and only read afterwards, so every key
// shares it; never freed, since the library may be cleaned up first at exit.
const EC_GROUP* SharedGroup(int nid)
{
    static const EC_GROUP* const p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    static const EC_GROUP* const p192 = EC_GROUP_new_by_curve_name(NID_X9_62_prime192v1);
    if (nid == NID_X9_62_prime256v1) return p256;
    return nid == NID_X9_62_prime192v1 ? p192 : nullptr;
}

// This accepts exactly the scalars 1..n-1.
bool InRange(const BIGNUM* x, const BIGNUM* n) { return !BN_is_zero(x) && !BN_is_negative(x) && BN_cmp(x, n) < 0; }

}  // namespace

const EcCurve* FindCurve(const unsigned char* params, size_t len)
{
    // Only the first ten bytes are compared, so a longer value with a matching prefix is accepted
    // and a shorter one is refused.
    if (params == nullptr || len < sizeof(kCurves[0].der)) return nullptr;
    for (const EcCurve& c : kCurves) {
        bool same = true;
        for (size_t i = 0; i < sizeof(c.der); ++i) same = same && params[i] == c.der[i];
        if (same) return &c;
    }
    return nullptr;
}

// An unknown nid leaves group_ null and order_ unset.
EcKey::EcKey(const EcCurve& curve) : bs_(curve.bs)
{
    group_ = SharedGroup(curve.nid);
    if (group_ != nullptr) order_ = EC_GROUP_get0_order(group_);
}

EcKey::~EcKey()
{
    BN_clear_free(d_);
    EC_POINT_free(q_);
}

// The old scalar is replaced only when the new one is in 1..n-1, so a refused value leaves the key
// as it was.
bool EcKey::SetPrivate(const unsigned char* value, size_t len)
{
    if (!Valid()) return false;
    BIGNUM* d = BN_bin2bn(value, static_cast<int>(len), nullptr);
    if (d == nullptr) return false;
    if (!InRange(d, order_)) {
        BN_clear_free(d);
        return false;
    }
    BN_set_flags(d, BN_FLG_CONSTTIME);
    BN_clear_free(d_);
    d_ = d;
    return true;
}

// On P-256, len must be 64, and it splits into 32-byte X and Y. The old point is replaced only on
// success.
bool EcKey::SetPublic(const unsigned char* xy, size_t len)
{
    // Exactly X||Y of this curve: a split of any other length would load a wrong point.
    if (!Valid() || xy == nullptr || len != 2 * bs_) return false;
    const size_t half = len / 2;
    BnCtx ctx;
    Bn x, y;
    EC_POINT* q = EC_POINT_new(group_);
    const bool ok = ctx.ctx != nullptr && q != nullptr && half > 0 &&
                    BN_bin2bn(xy, static_cast<int>(half), x.v) != nullptr &&
                    BN_bin2bn(xy + half, static_cast<int>(half), y.v) != nullptr &&
                    EC_POINT_set_affine_coordinates(group_, q, x.v, y.v, ctx.ctx) == 1;
    if (!ok) {
        EC_POINT_free(q);
        return false;
    }
    EC_POINT_free(q_);
    q_ = q;
    return true;
}

// The key takes ownership of both pointers and frees whatever it held before.
void EcKey::Adopt(BIGNUM* d, EC_POINT* q)
{
    BN_clear_free(d_);
    EC_POINT_free(q_);
    d_ = d;
    q_ = q;
}

// out must hold 2*bs_ bytes. Each coordinate is written big-endian and left-padded with zeros to
// bs_.
bool EcKey::WritePublic(unsigned char* out) const
{
    if (q_ == nullptr) return false;
    BnCtx ctx;
    Bn x, y;
    return ctx.ctx != nullptr && EC_POINT_get_affine_coordinates(group_, q_, x.v, y.v, ctx.ctx) == 1 &&
           BN_bn2binpad(x.v, out, static_cast<int>(bs_)) == static_cast<int>(bs_) &&
           BN_bn2binpad(y.v, out + bs_, static_cast<int>(bs_)) == static_cast<int>(bs_);
}

EcdsaSig::EcdsaSig() : r(BN_new()), s(BN_new()) {}

EcdsaSig::~EcdsaSig()
{
    BN_free(r);
    BN_free(s);
}

// This is rejection sampling: each draw takes as many random bytes as n has (32 on P-256), and it
// repeats until the value lies in 1..n-1.
bool DrawScalar(const BIGNUM* n, BIGNUM* out)
{
    const size_t len = static_cast<size_t>(BN_num_bytes(n));
    std::vector<unsigned char> buf(len);
    for (;;) {
        if (!RandomBytes(buf.data(), len)) return false;
        if (BN_bin2bn(buf.data(), static_cast<int>(len), out) == nullptr) return false;
        if (InRange(out, n)) break;
    }
    OPENSSL_cleanse(buf.data(), len);
    return true;
}

// This computes s = k^-1 (e + d*r) mod n with a fresh nonce k. It draws again whenever r or s
// comes out zero, and returns null on any failure.
std::unique_ptr<EcdsaSig> ecdsa_do_sign(const unsigned char* dgst, size_t dlen, const EcKey& key)
{
    if (!key.Valid() || key.Private() == nullptr) return nullptr;
    const EC_GROUP* group = key.Group();
    const BIGNUM* n = key.Order();
    BnCtx ctx;
    Bn e, k, kinv, nMinus2, x1, tmp;
    Point R(group);
    auto sig = std::make_unique<EcdsaSig>();
    if (ctx.ctx == nullptr || R.v == nullptr || sig->r == nullptr || sig->s == nullptr) return nullptr;
    if (!DigestToScalar(dgst, dlen, n, e.v)) return nullptr;
    if (BN_copy(nMinus2.v, n) == nullptr || BN_sub_word(nMinus2.v, 2) != 1) return nullptr;
    // The constant-time flag is set before k is drawn, so every value of k carries it.
    BN_set_flags(k.v, BN_FLG_CONSTTIME);
    for (;;) {
        if (!DrawScalar(n, k.v)) return nullptr;
        if (EC_POINT_mul(group, R.v, k.v, nullptr, nullptr, ctx.ctx) != 1 ||
            EC_POINT_get_affine_coordinates(group, R.v, x1.v, nullptr, ctx.ctx) != 1 ||
            BN_nnmod(sig->r, x1.v, n, ctx.ctx) != 1)
            return nullptr;
        // A zero r would make the signature independent of the private key, so a new nonce is
        // drawn.
        if (BN_is_zero(sig->r)) continue;
        // k^-1 by Fermat (n is prime) with a constant-time exponentiation.
        if (BN_mod_exp_mont_consttime(kinv.v, k.v, nMinus2.v, n, ctx.ctx, EC_GROUP_get_mont_data(group)) != 1 ||
            BN_mod_mul(tmp.v, key.Private(), sig->r, n, ctx.ctx) != 1 ||
            BN_mod_add(tmp.v, tmp.v, e.v, n, ctx.ctx) != 1 || BN_mod_mul(sig->s, kinv.v, tmp.v, n, ctx.ctx) != 1)
            return nullptr;
        if (!BN_is_zero(sig->s)) break;
    }
    return sig;
}

// The result is 1 for a valid signature, 0 for an invalid one (including r or s outside 1..n-1),
// and -1 for a bad key or a library failure.
int ecdsa_do_verify(const unsigned char* dgst, size_t dlen, const EcdsaSig& sig, const EcKey* key)
{
    if (key == nullptr || !key->Valid() || key->Public() == nullptr) return -1;
    const EC_GROUP* group = key->Group();
    const BIGNUM* n = key->Order();
    if (!InRange(sig.r, n) || !InRange(sig.s, n)) return 0;
    BnCtx ctx;
    Bn e, w, u1, u2, x;
    Point X(group);
    if (ctx.ctx == nullptr || X.v == nullptr) return -1;
    // With w = s^-1, this computes X = (e*w)*G + (r*w)*Q.
    if (!DigestToScalar(dgst, dlen, n, e.v) || BN_mod_inverse(w.v, sig.s, n, ctx.ctx) == nullptr ||
        BN_mod_mul(u1.v, e.v, w.v, n, ctx.ctx) != 1 || BN_mod_mul(u2.v, sig.r, w.v, n, ctx.ctx) != 1 ||
        EC_POINT_mul(group, X.v, u1.v, key->Public(), u2.v, ctx.ctx) != 1)
        return -1;
    if (EC_POINT_is_at_infinity(group, X.v)) return 0;
    if (EC_POINT_get_affine_coordinates(group, X.v, x.v, nullptr, ctx.ctx) != 1 || BN_nnmod(x.v, x.v, n, ctx.ctx) != 1)
        return -1;
    // The signature holds when x(X) mod n equals r.
    return BN_cmp(x.v, sig.r) == 0 ? 1 : 0;
}

// The output is fixed-width r||s, each value left-padded to bs bytes rather than DER-encoded. The
// result is 0 if either value is longer than bs.
int i2d_ECDSA_SIG(const EcdsaSig& sig, unsigned bs, unsigned char* out)
{
    const int b = static_cast<int>(bs);
    if (BN_bn2binpad(sig.r, out, b) != b || BN_bn2binpad(sig.s, out + bs, b) != b) return 0;
    return 2 * b;
}

// Only exactly 2*bs bytes are accepted; the first half is read as r and the second as s.
std::unique_ptr<EcdsaSig> d2i_ECDSA_SIG(const unsigned char* in, size_t len, unsigned bs)
{
    if (in == nullptr || len != 2 * static_cast<size_t>(bs)) return nullptr;
    auto sig = std::make_unique<EcdsaSig>();
    if (sig->r == nullptr || sig->s == nullptr || BN_bin2bn(in, static_cast<int>(bs), sig->r) == nullptr ||
        BN_bin2bn(in + bs, static_cast<int>(bs), sig->s) == nullptr)
        return nullptr;
    return sig;
}

// *siglen is set even on failure, to 0. The sig buffer must hold 2*BlockSize bytes.
int ECDSA_sign(const unsigned char* dgst, size_t dlen, unsigned char* sig, unsigned* siglen, const EcKey& key)
{
    std::unique_ptr<EcdsaSig> rs = ecdsa_do_sign(dgst, dlen, key);
    const int n = rs ? i2d_ECDSA_SIG(*rs, key.BlockSize(), sig) : 0;
    *siglen = static_cast<unsigned>(n);
    return n > 0 ? 1 : 0;
}

// A wrongly sized signature gives 0 (invalid) rather than -1 (error).
int ECDSA_verify(const unsigned char* dgst, size_t dlen, const unsigned char* sig, size_t siglen, const EcKey& key)
{
    std::unique_ptr<EcdsaSig> rs = d2i_ECDSA_SIG(sig, siglen, key.BlockSize());
    if (!rs) return 0;
    return ecdsa_do_verify(dgst, dlen, *rs, &key);
}

// A given value must decode to a scalar in 1..n-1; otherwise the scalar is drawn at random. On any
// failure both new objects are freed and the key is left unchanged.
int EC_KEY_generate_key(EcKey& key, const unsigned char* value, size_t len)
{
    if (!key.Valid()) return 0;
    BIGNUM* d = BN_new();
    EC_POINT* q = EC_POINT_new(key.Group());
    BnCtx ctx;
    bool ok = d != nullptr && q != nullptr && ctx.ctx != nullptr;
    if (ok) {
        BN_set_flags(d, BN_FLG_CONSTTIME);
        if (value != nullptr) {
            ok = BN_bin2bn(value, static_cast<int>(len), d) != nullptr && InRange(d, key.Order());
        } else {
            ok = DrawScalar(key.Order(), d);
        }
    }
    ok = ok && EC_POINT_mul(key.Group(), q, d, nullptr, nullptr, ctx.ctx) == 1;
    if (!ok) {
        BN_clear_free(d);
        EC_POINT_free(q);
        return 0;
    }
    key.Adopt(d, q);
    return 1;
}

}  // namespace qx
