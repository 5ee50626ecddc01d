// RSA key loading and raw operations over mbedtls 2.28.
#include "common/algs/pk/rsa_key.h"

#include <mbedtls/bignum.h>

#include "common/algs/pk/pk_random.h"

namespace qx {
namespace {

class Mpi {
 public:
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  mbedtls_mpi v;
};

int Read(mbedtls_mpi* x, const Bytes& b) { return mbedtls_mpi_read_binary(x, b.data(), b.size()); }

size_t SignificantLength(const Bytes& b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return b.size() - i;
}

// E = D^-1 mod lcm(P-1, Q-1): the exponent mbedtls needs to check its private results.
int DeriveE(const mbedtls_mpi& D, const mbedtls_mpi& P, const mbedtls_mpi& Q, mbedtls_mpi* E) {
  Mpi p1, q1, g, l, r;
  int ret = mbedtls_mpi_sub_int(&p1.v, &P, 1);
  if (ret == 0) ret = mbedtls_mpi_sub_int(&q1.v, &Q, 1);
  if (ret == 0) ret = mbedtls_mpi_gcd(&g.v, &p1.v, &q1.v);
  if (ret == 0) ret = mbedtls_mpi_mul_mpi(&l.v, &p1.v, &q1.v);
  if (ret == 0) ret = mbedtls_mpi_div_mpi(&l.v, &r.v, &l.v, &g.v);
  if (ret == 0) ret = mbedtls_mpi_inv_mod(E, &D, &l.v);
  return ret;
}

}  // namespace

RsaKey::RsaKey() { mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V15, 0); }

RsaKey::~RsaKey() { mbedtls_rsa_free(&ctx_); }

CK_RV RsaKey::SetPublic(const Bytes& n, const Bytes& e) {
  const size_t k = SignificantLength(n);
  if (k < kRsaMinModulusBytes || k > kRsaMaxModulusBytes) return CKR_KEY_SIZE_RANGE;
  if (mbedtls_rsa_import_raw(&ctx_, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0, e.data(), e.size()) != 0 ||
      mbedtls_rsa_complete(&ctx_) != 0)
    return CKR_GENERAL_ERROR;
  len_ = mbedtls_rsa_get_len(&ctx_);
  bits_ = mbedtls_mpi_bitlen(&ctx_.N);
  return CKR_OK;
}

CK_RV RsaKey::SetPrivate(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q,
                         const Bytes& dp, const Bytes& dq, const Bytes& qinv) {
  const size_t k = SignificantLength(n);
  if (k < kRsaMinModulusBytes || k > kRsaMaxModulusBytes) return CKR_KEY_SIZE_RANGE;
  Mpi N, E, D, P, Q;
  int ret = Read(&N.v, n);
  if (ret == 0) ret = Read(&D.v, d);
  if (ret == 0) ret = Read(&P.v, p);
  if (ret == 0) ret = Read(&Q.v, q);
  if (ret == 0 && SignificantLength(e) != 0) {
    ret = Read(&E.v, e);
  } else if (ret == 0) {
    ret = DeriveE(D.v, P.v, Q.v, &E.v);
  }
  if (ret == 0) ret = mbedtls_rsa_import(&ctx_, &N.v, &P.v, &Q.v, &D.v, &E.v);
  if (ret == 0) ret = Read(&ctx_.DP, dp);
  if (ret == 0) ret = Read(&ctx_.DQ, dq);
  if (ret == 0) ret = Read(&ctx_.QP, qinv);
  if (ret == 0) ret = mbedtls_rsa_complete(&ctx_);
  if (ret != 0) return CKR_GENERAL_ERROR;
  len_ = mbedtls_rsa_get_len(&ctx_);
  bits_ = mbedtls_mpi_bitlen(&ctx_.N);
  return CKR_OK;
}

bool RsaKey::BelowModulus(const unsigned char* in, size_t len) const {
  Mpi x;
  if (mbedtls_mpi_read_binary(&x.v, in, len) != 0) return false;
  return mbedtls_mpi_cmp_mpi(&x.v, &ctx_.N) < 0;
}

int RsaKey::Public(const unsigned char* in, unsigned char* out) { return mbedtls_rsa_public(&ctx_, in, out); }

int RsaKey::Private(const unsigned char* in, unsigned char* out) {
  return mbedtls_rsa_private(&ctx_, RandomForLibrary, nullptr, in, out);
}

Bytes RsaKey::Export(const mbedtls_mpi& x) {
  Bytes b(mbedtls_mpi_size(&x));
  if (!b.empty()) mbedtls_mpi_write_binary(&x, b.data(), b.size());
  return b;
}

}  // namespace qx
