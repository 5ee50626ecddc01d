// RSA key-pair generation over mbedtls big numbers with the module random source.
#include "common/algs/pk/rsa_keygen.h"

#include <mbedtls/bignum.h>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/pk_random.h"

namespace qx {
namespace {

// The fixed public exponent of every generated key.
constexpr int kPublicExponent = 65537;

// Big-endian minimal bytes of one of the key's numbers.
ByteVector Export(const mbedtls_mpi& x)
{
    // mbedtls_mpi_size gives the minimal byte count, 0 for zero, so a zero number yields an empty
    // vector and no write.
    ByteVector b(mbedtls_mpi_size(&x));
    if (!b.empty()) mbedtls_mpi_write_binary(&x, b.data(), b.size());
    return b;
}

// The generated key, wiped when freed.
class RsaContext {
public:
    RsaContext() { mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }
    ~RsaContext() { mbedtls_rsa_free(&ctx); }
    RsaContext(const RsaContext&) = delete;
    RsaContext& operator=(const RsaContext&) = delete;
    mbedtls_rsa_context ctx;
};

// All eight numbers are initialised up front, so each can be freed unconditionally on whichever
// path leaves GenerateRsaKey.
struct Mpis {
    Mpis()
    {
        for (mbedtls_mpi& m : v) mbedtls_mpi_init(&m);
    }
    ~Mpis()
    {
        for (mbedtls_mpi& m : v) mbedtls_mpi_free(&m);
    }
    mbedtls_mpi v[8];
};

}  // namespace

int GenerateRsaKey(mbedtls_rsa_context* ctx, unsigned nbits)
{
    if (nbits < kRsaGenMinBits || nbits > kRsaGenMaxBits) return MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
    Mpis m;
    mbedtls_mpi& P = m.v[0];
    mbedtls_mpi& Q = m.v[1];
    mbedtls_mpi& N = m.v[2];
    mbedtls_mpi& E = m.v[3];
    mbedtls_mpi& D = m.v[4];
    mbedtls_mpi& P1 = m.v[5];
    mbedtls_mpi& Q1 = m.v[6];
    mbedtls_mpi& T = m.v[7];
    // Odd sizes take primes of ceil and floor half length; each prime is at least
    // sqrt(2) * 2^(bits-1), so the product has exactly nbits bits.
    const size_t pbits = (nbits + 1) / 2;
    // For nbits 2049, pbits is 1025 and qbits 1024; for 2048, both are 1024.
    const size_t qbits = nbits / 2;
    // Any nonzero library code ends the loop and is returned as is, while continue draws both
    // primes again.
    int ret = mbedtls_mpi_lset(&E, kPublicExponent);
    while (ret == 0) {
        // FIPS 186-4 asks for a 2^-100 error bound: the low-error flag gives
        // 2^-128 where the default rounds give 2^-80.
        ret = mbedtls_mpi_gen_prime(&P, pbits, MBEDTLS_MPI_GEN_PRIME_FLAG_LOW_ERR, RandomForLibrary, nullptr);
        if (ret == 0)
            ret = mbedtls_mpi_gen_prime(&Q, qbits, MBEDTLS_MPI_GEN_PRIME_FLAG_LOW_ERR, RandomForLibrary, nullptr);
        if (ret != 0) break;
        // Equal primes are redrawn. Otherwise p is made the larger, so P - Q below is positive.
        if (mbedtls_mpi_cmp_mpi(&P, &Q) == 0) continue;
        if (mbedtls_mpi_cmp_mpi(&P, &Q) < 0) mbedtls_mpi_swap(&P, &Q);
        // |p - q| must not be small (FIPS 186-4 B.3.1).
        ret = mbedtls_mpi_sub_mpi(&T, &P, &Q);
        if (ret != 0) break;
        // For nbits 2048, the difference must exceed 924 bits. Below 200 bits, any non-zero gap
        // passes.
        if (mbedtls_mpi_bitlen(&T) <= (nbits >= 200 ? nbits / 2 - 100 : 0)) continue;
        ret = mbedtls_mpi_mul_mpi(&N, &P, &Q);
        if (ret != 0) break;
        // A pair whose product does not have exactly nbits bits is drawn again.
        if (mbedtls_mpi_bitlen(&N) != nbits) continue;
        ret = mbedtls_mpi_sub_int(&P1, &P, 1);
        if (ret == 0) ret = mbedtls_mpi_sub_int(&Q1, &Q, 1);
        if (ret == 0) ret = mbedtls_mpi_mul_mpi(&T, &P1, &Q1);
        // gcd(E, (p-1)(q-1)) must be 1 for the inverse to exist. D holds the gcd here and is then
        // overwritten by the inverse.
        if (ret == 0) ret = mbedtls_mpi_gcd(&D, &E, &T);
        if (ret != 0) break;
        if (mbedtls_mpi_cmp_int(&D, 1) != 0) continue;
        ret = mbedtls_mpi_inv_mod(&D, &E, &T);
        break;
    }
    // Import and complete fill DP, DQ and QP from N, P, Q, D and E, and the private-key check runs
    // over the finished context.
    if (ret == 0) ret = mbedtls_rsa_import(ctx, &N, &P, &Q, &D, &E);
    if (ret == 0) ret = mbedtls_rsa_complete(ctx);
    if (ret == 0) ret = mbedtls_rsa_check_privkey(ctx);
    return ret;
}

CK_RV GenerateKeyPairRSASoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey)
{
    // Only the two key-pair mechanisms are accepted. CKA_CLASS and CKA_KEY_TYPE are read from both
    // objects and must match, and a failed read returns its own code.
    if (mechanism == nullptr || !publicKey || !privateKey) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism->mechanism != CKM_RSA_X9_31_KEY_PAIR_GEN)
        return CKR_ARGUMENTS_BAD;
    const struct {
        const IObjPtr* obj;
        CK_ATTRIBUTE_TYPE type;
        unsigned int expected;
    } checks[] = {{&publicKey, CKA_CLASS, CKO_PUBLIC_KEY},
                  {&privateKey, CKA_CLASS, CKO_PRIVATE_KEY},
                  {&publicKey, CKA_KEY_TYPE, CKK_RSA},
                  {&privateKey, CKA_KEY_TYPE, CKK_RSA}};
    for (const auto& c : checks) {
        unsigned int value = 0;
        CK_RV rv = (*c.obj)->DoGetAttr(static_cast<uint32_t>(c.type), value);
        if (rv != CKR_OK) return rv;
        if (value != c.expected) return CKR_ARGUMENTS_BAD;
    }
    // The objects are only kept here; Do generates the key.
    public_ = publicKey;
    private_ = privateKey;
    return CKR_OK;
}

CK_RV GenerateKeyPairRSASoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    if (!public_ || !private_) return CKR_GENERAL_ERROR;
    for (const IObjPtr* obj : {&public_, &private_}) {
        unsigned char onToken = 0;
        CK_RV rv = (*obj)->GetAttr<CKA_TOKEN>(onToken);
        if (rv != CKR_OK) return rv;
        // Any non-zero CKA_TOKEN on either object is refused with CKR_TEMPLATE_INCONSISTENT.
        if (onToken != 0) return CKR_TEMPLATE_INCONSISTENT;
    }
    unsigned int bits = 0;
    if (public_->GetAttr<CKA_MODULUS_BITS>(bits) != CKR_OK) return CKR_TEMPLATE_INCONSISTENT;
    // Only the upper bound is checked here. A size below kRsaGenMinBits is refused inside
    // GenerateRsaKey and reported as CKR_GENERAL_ERROR.
    if (bits > kRsaGenMaxBits) return CKR_KEY_SIZE_RANGE;
    RsaContext key;
    if (GenerateRsaKey(&key.ctx, bits) != 0) return CKR_GENERAL_ERROR;
    const mbedtls_rsa_context* ctx = &key.ctx;
    const ByteVector n = Export(ctx->N);
    const ByteVector e = Export(ctx->E);
    const struct {
        IObj* obj;
        CK_ATTRIBUTE_TYPE type;
        ByteVector value;
    } writes[] = {{public_.get(), CKA_MODULUS, n},
                  {private_.get(), CKA_MODULUS, n},
                  {public_.get(), CKA_PUBLIC_EXPONENT, e},
                  {private_.get(), CKA_PUBLIC_EXPONENT, e},
                  {private_.get(), CKA_PRIVATE_EXPONENT, Export(ctx->D)},
                  {private_.get(), CKA_PRIME_1, Export(ctx->P)},
                  {private_.get(), CKA_PRIME_2, Export(ctx->Q)},
                  {private_.get(), CKA_EXPONENT_1, Export(ctx->DP)},
                  {private_.get(), CKA_EXPONENT_2, Export(ctx->DQ)},
                  {private_.get(), CKA_COEFFICIENT, Export(ctx->QP)}};
    // Writes go in table order and stop at the first failure, so earlier attributes may already be
    // set when an error is returned.
    for (const auto& w : writes) {
        CK_RV rv = w.obj->DoSetAttr(static_cast<uint32_t>(w.type), w.value);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// Each key-pair mechanism is bound in the software registry to its class.
QX_SOFT_ALG_CREATOR(GenerateKeyPairRSASoft)
QX_SOFT_ALG_CREATOR(GenerateKeyPairRSAX931Soft)
QX_REGISTER_SOFT_ALG(CKM_RSA_PKCS_KEY_PAIR_GEN, GenerateKeyPairRSASoft);
QX_REGISTER_SOFT_ALG(CKM_RSA_X9_31_KEY_PAIR_GEN, GenerateKeyPairRSAX931Soft);

}  // namespace qx
