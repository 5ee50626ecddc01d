// An RSA key held in an mbedtls context: loading from key attributes' bytes (the public
// exponent derived when a private key lacks it), and the raw public and private operations.
#pragma once

#include <mbedtls/rsa.h>

#include <cstddef>
#include <vector>

#include "platform/cryptoki.h"

namespace qx {

using Bytes = std::vector<unsigned char>;

// Moduli the software RSA classes serve: at least 12 bytes (PKCS#1 v1.5 needs 11 of
// padding), at most the library's 8192 bits.
constexpr size_t kRsaMinModulusBytes = 12;
constexpr size_t kRsaMaxModulusBytes = 1024;

class RsaKey {
 public:
  RsaKey();
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  // N and E, big-endian. CKR_KEY_SIZE_RANGE for a modulus outside the served sizes,
  // CKR_GENERAL_ERROR when the library refuses the numbers.
  CK_RV SetPublic(const Bytes& n, const Bytes& e);
  // All CRT parts are required; e may be empty, then E = d^-1 mod lcm(p-1, q-1).
  CK_RV SetPrivate(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q,
                   const Bytes& dp, const Bytes& dq, const Bytes& qinv);

  size_t Len() const { return len_; }      // k, modulus bytes without leading zeros
  size_t Bits() const { return bits_; }    // modBits
  // True when the big-endian number in[0..len) is below N.
  bool BelowModulus(const unsigned char* in, size_t len) const;
  // k bytes in, k bytes out. Non-zero (an mbedtls error) when the input is not below N
  // or the library fails.
  int Public(const unsigned char* in, unsigned char* out);
  int Private(const unsigned char* in, unsigned char* out);

  mbedtls_rsa_context* Context() { return &ctx_; }
  // Big-endian minimal bytes of one of the context's numbers.
  static Bytes Export(const mbedtls_mpi& x);

 private:
  mbedtls_rsa_context ctx_;
  size_t len_ = 0;
  size_t bits_ = 0;
};

}  // namespace qx
