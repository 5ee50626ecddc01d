// The module's ECDSA core (X9.62 / SEC 1) over OpenSSL's group and point arithmetic, the
// curve table read from CKA_EC_PARAMS, the raw r||s signature form and key generation.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>
#include <memory>

namespace qx {

struct EcCurve {
    unsigned char der[10];  // first 10 bytes of CKA_EC_PARAMS: the curve's OID in DER
    int nid;
    unsigned bs;  // bytes of a coordinate and of r, s
};

extern const unsigned char curve_der256[10];
extern const unsigned char curve_der192[10];

// The curve whose identifier begins params, or null (also for fewer than 10 bytes).
const EcCurve* FindCurve(const unsigned char* params, size_t len);

// A curve group with an optional private scalar d and public point Q.
class EcKey {
public:
    explicit EcKey(const EcCurve& curve);
    ~EcKey();
    EcKey(const EcKey&) = delete;
    EcKey& operator=(const EcKey&) = delete;

    bool Valid() const { return group_ != nullptr && order_ != nullptr; }
    unsigned BlockSize() const { return bs_; }
    const EC_GROUP* Group() const { return group_; }
    const BIGNUM* Order() const { return order_; }
    const BIGNUM* Private() const { return d_; }
    const EC_POINT* Public() const { return q_; }

    // d from big-endian bytes; refused unless 1 <= d < n.
    bool SetPrivate(const unsigned char* value, size_t len);
    // Q from X||Y (each half of the value; an odd last byte ignored); refused when not on the curve.
    bool SetPublic(const unsigned char* xy, size_t len);
    // Takes ownership of d (in range) and q.
    void Adopt(BIGNUM* d, EC_POINT* q);
    // X||Y, each left-padded to the block size (2*bs bytes).
    bool WritePublic(unsigned char* out) const;

private:
    const EC_GROUP* group_ = nullptr;  // the curve's shared group
    const BIGNUM* order_ = nullptr;
    BIGNUM* d_ = nullptr;
    EC_POINT* q_ = nullptr;
    unsigned bs_ = 0;
};

struct EcdsaSig {
    EcdsaSig();
    ~EcdsaSig();
    EcdsaSig(const EcdsaSig&) = delete;
    EcdsaSig& operator=(const EcdsaSig&) = delete;
    BIGNUM* r;
    BIGNUM* s;
};

// Draws a scalar uniformly from [1, n-1] with the module random source.
bool DrawScalar(const BIGNUM* n, BIGNUM* out);

// (r, s), or null without a private scalar or when the random source fails.
std::unique_ptr<EcdsaSig> ecdsa_do_sign(const unsigned char* dgst, size_t dlen, const EcKey& key);
// 1 valid, 0 invalid, -1 no key.
int ecdsa_do_verify(const unsigned char* dgst, size_t dlen, const EcdsaSig& sig, const EcKey* key);

// r||s each padded to bs bytes; returns 2*bs, or 0 when a number does not fit.
int i2d_ECDSA_SIG(const EcdsaSig& sig, unsigned bs, unsigned char* out);
// Reads exactly 2*bs bytes by halves; any other length is no signature.
std::unique_ptr<EcdsaSig> d2i_ECDSA_SIG(const unsigned char* in, size_t len, unsigned bs);

// 1 and 2*bs bytes in sig on success; 0 and *siglen 0 on failure.
int ECDSA_sign(const unsigned char* dgst, size_t dlen, unsigned char* sig, unsigned* siglen, const EcKey& key);
// 1 valid, 0 invalid (a signature of any length but 2*bs included), -1 error.
int ECDSA_verify(const unsigned char* dgst, size_t dlen, const unsigned char* sig, size_t siglen, const EcKey& key);

// d uniform in [1, n-1] from the module random source (or the given value, which must lie
// in that range), Q = d*G. 1 on success, 0 on failure.
int EC_KEY_generate_key(EcKey& key, const unsigned char* value, size_t len);

}  // namespace qx
