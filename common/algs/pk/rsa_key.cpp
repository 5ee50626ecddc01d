// RSA key loading and raw operations over OpenSSL 3's key interface.
#include "common/algs/pk/rsa_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

namespace qx {
namespace {

// Owns a number; private numbers are wiped when freed.
class Bn {
public:
    // BN_clear_free wipes before freeing, so every number parsed here, private or not, is cleared
    // when it leaves scope.
    Bn() : v(BN_new()) {}
    ~Bn() { BN_clear_free(v); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    BIGNUM* v;
};

class BnCtx {
public:
    BnCtx() : v(BN_CTX_new()) {}
    ~BnCtx() { BN_CTX_free(v); }
    BnCtx(const BnCtx&) = delete;
    BnCtx& operator=(const BnCtx&) = delete;
    BN_CTX* v;
};

// BN_bin2bn reads b as unsigned big-endian. An empty vector gives zero, which the Positive checks
// later refuse.
bool Read(BIGNUM* x, const Bytes& b)
{
    return x != nullptr && BN_bin2bn(b.data(), static_cast<int>(b.size()), x) != nullptr;
}

// Counts the bytes after the leading zeros: {00, 00, 01, 02} gives 2, and an empty or all-zero
// value gives 0. The modulus size check uses this, so a zero-padded modulus is measured by its
// value.
size_t SignificantLength(const Bytes& b)
{
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    return b.size() - i;
}

bool Positive(const BIGNUM* x) { return !BN_is_zero(x) && !BN_is_negative(x); }
bool PositiveOdd(const BIGNUM* x) { return Positive(x) && BN_is_odd(x); }

// E = D^-1 mod lcm(P-1, Q-1): private results are checked with E.
bool DeriveE(const BIGNUM* D, const BIGNUM* P, const BIGNUM* Q, BIGNUM* E, BN_CTX* ctx)
{
    // lcm is computed as (p-1)(q-1)/gcd. For example, p=5 and q=7 give 4 and 6, gcd 2, lcm 12, and
    // d=5 gives E=5 since 25 mod 12 = 1. BN_mod_inverse fails when d shares a factor with the lcm,
    // and the chain then returns false.
    Bn p1, q1, g, l, r;
    return BN_sub(p1.v, P, BN_value_one()) == 1 && BN_sub(q1.v, Q, BN_value_one()) == 1 &&
           BN_gcd(g.v, p1.v, q1.v, ctx) == 1 && BN_mul(l.v, p1.v, q1.v, ctx) == 1 &&
           BN_div(l.v, r.v, l.v, g.v, ctx) == 1 && BN_mod_inverse(E, D, l.v, ctx) != nullptr;
}

// dP = d mod (p-1), dQ = d mod (q-1), qInv = q^-1 mod p, each only where it is zero.
bool DeriveCrt(const BIGNUM* D, const BIGNUM* P, const BIGNUM* Q, BIGNUM* DP, BIGNUM* DQ, BIGNUM* QP, BN_CTX* ctx)
{
    Bn p1, q1;
    if (BN_sub(p1.v, P, BN_value_one()) != 1 || BN_sub(q1.v, Q, BN_value_one()) != 1) return false;
    // Only zero (absent) parts are computed. Supplied values are kept as given and are compared
    // later by CrtMatches.
    if (BN_is_zero(DP) && BN_mod(DP, D, p1.v, ctx) != 1) return false;
    if (BN_is_zero(DQ) && BN_mod(DQ, D, q1.v, ctx) != 1) return false;
    if (BN_is_zero(QP) && BN_mod_inverse(QP, Q, P, ctx) == nullptr) return false;
    return true;
}

// Whether the CRT parts are those of N, d, p and q. The private operation works
// through them, so a key whose parts disagree signs nothing (rather than falling back
// to d, which the library would do).
bool CrtMatches(const BIGNUM* N, const BIGNUM* D, const BIGNUM* P, const BIGNUM* Q, const BIGNUM* DP, const BIGNUM* DQ,
                const BIGNUM* QP, BN_CTX* ctx)
{
    Bn p1, q1, x;
    // Checks that p*q equals N, that dP and dQ equal d mod (p-1) and d mod (q-1), and that qInv*q
    // mod p is 1. A failed library step also counts as a mismatch.
    return BN_sub(p1.v, P, BN_value_one()) == 1 && BN_sub(q1.v, Q, BN_value_one()) == 1 &&
           BN_mul(x.v, P, Q, ctx) == 1 && BN_cmp(x.v, N) == 0 && BN_mod(x.v, D, p1.v, ctx) == 1 &&
           BN_cmp(x.v, DP) == 0 && BN_mod(x.v, D, q1.v, ctx) == 1 && BN_cmp(x.v, DQ) == 0 &&
           BN_mod_mul(x.v, QP, Q, P, ctx) == 1 && BN_is_one(x.v);
}

EVP_PKEY* FromData(OSSL_PARAM_BLD* bld, int selection)
{
    // The parameter array is released only after the key is built, so its copies of the numbers
    // can be wiped first. key stays null on any failure.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, selection, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    // The built parameters hold copies of the private numbers.
    for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p)
        if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
    return key;
}

EVP_PKEY_CTX* RawContext(EVP_PKEY* key, bool encrypt)
{
    // Both contexts use RSA_NO_PADDING, so encrypt and decrypt are the bare modular exponentiation
    // on exactly k bytes.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (ctx == nullptr) return nullptr;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

RsaKey::RsaKey() = default;

RsaKey::~RsaKey() = default;

RsaKey::State::~State()
{
    EVP_PKEY_CTX_free(pub);
    EVP_PKEY_CTX_free(prv);
    EVP_PKEY_free(key);
    BN_free(n);
}

CK_RV RsaKey::SetPublic(const Bytes& n, const Bytes& e)
{
    // The size is judged before the old state is dropped, so an out-of-range modulus leaves the
    // previous key loaded. Every later failure returns with s_ already reset, leaving no key.
    const size_t k = SignificantLength(n);
    if (k < kRsaMinModulusBytes || k > kRsaMaxModulusBytes) return CKR_KEY_SIZE_RANGE;
    s_.reset();
    Bn N, E;
    if (!Read(N.v, n) || !Read(E.v, e) || !PositiveOdd(N.v) || !Positive(E.v)) return CKR_GENERAL_ERROR;
    auto s = std::make_shared<State>();
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const bool pushed = bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, N.v) == 1 &&
                        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, E.v) == 1;
    s->key = pushed ? FromData(bld, EVP_PKEY_PUBLIC_KEY) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    // n is duplicated into the state for BelowModulus and Modulus. Failure at any of these steps
    // returns with s_ empty.
    if (s->key == nullptr || (s->pub = RawContext(s->key, true)) == nullptr || (s->n = BN_dup(N.v)) == nullptr)
        return CKR_GENERAL_ERROR;
    // len comes from the number, not the input bytes: a modulus given as 257 bytes with one
    // leading zero gives len 256.
    s->len = static_cast<size_t>(BN_num_bytes(s->n));
    s->bits = static_cast<size_t>(BN_num_bits(s->n));
    s_ = std::move(s);
    return CKR_OK;
}

CK_RV RsaKey::SetPrivate(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q,
                         const Bytes& dp, const Bytes& dq, const Bytes& qinv)
{
    const size_t k = SignificantLength(n);
    if (k < kRsaMinModulusBytes || k > kRsaMaxModulusBytes) return CKR_KEY_SIZE_RANGE;
    s_.reset();
    BnCtx ctx;
    Bn N, E, D, P, Q, DP, DQ, QP;
    bool ok = ctx.v != nullptr && Read(N.v, n) && Read(D.v, d) && Read(P.v, p) && Read(Q.v, q) && Read(DP.v, dp) &&
              Read(DQ.v, dq) && Read(QP.v, qinv) && PositiveOdd(N.v) && PositiveOdd(P.v) && PositiveOdd(Q.v) &&
              Positive(D.v);
    // An e that is empty or all zeros counts as absent, and E is then derived from d, p and q.
    if (ok && SignificantLength(e) != 0) {
        ok = Read(E.v, e);
    } else if (ok) {
        ok = DeriveE(D.v, P.v, Q.v, E.v, ctx.v);
    }
    // The CRT parts must be positive after derivation. A supplied zero part is replaced by the
    // derived value, not refused.
    ok = ok && Positive(E.v) && DeriveCrt(D.v, P.v, Q.v, DP.v, DQ.v, QP.v, ctx.v) && Positive(DP.v) && Positive(DQ.v) &&
         Positive(QP.v);
    if (!ok) return CKR_GENERAL_ERROR;
    auto s = std::make_shared<State>();
    // A mismatch does not stop loading: the public side still works, while Private refuses every
    // call.
    s->crtMismatch = !CrtMatches(N.v, D.v, P.v, Q.v, DP.v, DQ.v, QP.v, ctx.v);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const struct {
        const char* name;
        const BIGNUM* value;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, N.v},          {OSSL_PKEY_PARAM_RSA_E, E.v},
                 {OSSL_PKEY_PARAM_RSA_D, D.v},          {OSSL_PKEY_PARAM_RSA_FACTOR1, P.v},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, Q.v},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, DP.v},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, DQ.v}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, QP.v}};
    bool pushed = bld != nullptr;
    // After the first failed push, the && chain skips the remaining pushes.
    for (const auto& part : parts) pushed = pushed && OSSL_PARAM_BLD_push_BN(bld, part.name, part.value) == 1;
    s->key = pushed ? FromData(bld, EVP_PKEY_KEYPAIR) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    if (s->key == nullptr || (s->pub = RawContext(s->key, true)) == nullptr ||
        (s->prv = RawContext(s->key, false)) == nullptr || (s->n = BN_dup(N.v)) == nullptr)
        return CKR_GENERAL_ERROR;
    s->len = static_cast<size_t>(BN_num_bytes(s->n));
    s->bits = static_cast<size_t>(BN_num_bits(s->n));
    s_ = std::move(s);
    return CKR_OK;
}

bool RsaKey::BelowModulus(const unsigned char* in, size_t len) const
{
    if (!s_) return false;
    Bn x;
    // in is read as unsigned big-endian of any length, leading zeros included. Without a loaded
    // key, nothing counts as below.
    if (x.v == nullptr || BN_bin2bn(in, static_cast<int>(len), x.v) == nullptr) return false;
    return BN_ucmp(x.v, s_->n) < 0;
}

int RsaKey::PublicLocked(State& s, const unsigned char* in, unsigned char* out) const
{
    size_t outLen = s.len;
    // The input is always s.len bytes, and a result of any other length counts as failure.
    return EVP_PKEY_encrypt(s.pub, out, &outLen, in, s.len) == 1 && outLen == s.len ? 0 : -1;
}

int RsaKey::Public(const unsigned char* in, unsigned char* out)
{
    if (!s_ || s_->pub == nullptr) return -1;
    // The lock lives in the shared state, so all copies of this key take turns on its contexts.
    std::lock_guard<std::mutex> hold(s_->use);
    return PublicLocked(*s_, in, out);
}

int RsaKey::Private(const unsigned char* in, unsigned char* out)
{
    if (!s_ || s_->prv == nullptr || s_->crtMismatch) return -1;
    State& s = *s_;
    const size_t len = s.len;
    // The result must give the input back under E: a key whose parts do not belong
    // together yields no result at all, and the output stays untouched.
    Bytes result(len), back(len);
    size_t outLen = len;
    bool ok;
    {
        std::lock_guard<std::mutex> hold(s.use);
        // Decryption and the re-encryption run under one lock because PublicLocked uses the same
        // state's public context.
        ok = EVP_PKEY_decrypt(s.prv, result.data(), &outLen, in, len) == 1 && outLen == len &&
             PublicLocked(s, result.data(), back.data()) == 0 && CRYPTO_memcmp(back.data(), in, len) == 0;
    }
    // result is copied out only after the check passes, and it is wiped either way.
    if (ok) std::memcpy(out, result.data(), len);
    OPENSSL_cleanse(result.data(), result.size());
    return ok ? 0 : -1;
}

}  // namespace qx
