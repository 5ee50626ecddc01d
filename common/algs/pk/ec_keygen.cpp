// EC key-pair generation: d from the module random source, Q = d*G.
#include "common/algs/pk/ec_keygen.h"

#include <vector>

#include "common/algs/alg_factory.h"
#include "common/algs/pk/ecc_alg.h"
#include "common/algs/pk/ecdsa.h"

namespace qx {

// Init only records the two objects after all four checks pass, so a failed Init leaves any
// earlier pair in place. Both templates must be EC keys of the right class, and the mechanism must
// be CKM_EC_KEY_PAIR_GEN.
CK_RV GenerateKeyPairECCSoft::Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey)
{
    if (mechanism == nullptr || !publicKey || !privateKey || mechanism->mechanism != CKM_EC_KEY_PAIR_GEN)
        return CKR_ARGUMENTS_BAD;
    const struct {
        const IObjPtr* obj;
        CK_ATTRIBUTE_TYPE type;
        unsigned int expected;
    } checks[] = {{&publicKey, CKA_CLASS, CKO_PUBLIC_KEY},
                  {&privateKey, CKA_CLASS, CKO_PRIVATE_KEY},
                  {&publicKey, CKA_KEY_TYPE, CKK_EC},
                  {&privateKey, CKA_KEY_TYPE, CKK_EC}};
    for (const auto& c : checks) {
        unsigned int value = 0;
        CK_RV rv = (*c.obj)->DoGetAttr(static_cast<uint32_t>(c.type), value);
        if (rv != CKR_OK) return rv;
        if (value != c.expected) return CKR_ARGUMENTS_BAD;
    }
    public_ = publicKey;
    private_ = privateKey;
    return CKR_OK;
}

// The buffers are ignored, and the results go only into the key objects' attributes. Do needs a
// successful Init first.
CK_RV GenerateKeyPairECCSoft::Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*)
{
    if (!public_ || !private_) return CKR_GENERAL_ERROR;
    unsigned char pubToken = 0;
    unsigned char prvToken = 0;
    CK_RV rv = public_->GetAttr<CKA_TOKEN>(pubToken);
    if (rv != CKR_OK) return rv;
    rv = private_->GetAttr<CKA_TOKEN>(prvToken);
    if (rv != CKR_OK) return rv;
    // A pair of token objects is made on the card.
    if (pubToken != 0 && prvToken != 0) return CKR_ARGUMENTS_BAD;
    // The curve is taken from the public template's CKA_EC_PARAMS alone. The private template's
    // parameters are not read.
    const EcCurve* curve = nullptr;
    rv = ReadCurve(*public_, &curve);
    if (rv != CKR_OK) return rv;
    EcKey key(*curve);
    if (!key.Valid()) return CKR_HOST_MEMORY;
    // A null value makes the scalar come from the random source.
    if (EC_KEY_generate_key(key, nullptr, 0) != 1) return CKR_GENERAL_ERROR;
    // BN_num_bytes gives the minimal length, so leading zero bytes are dropped. A P-256 scalar can
    // come out 31 bytes long.
    ByteVector d(static_cast<size_t>(BN_num_bytes(key.Private())));
    BN_bn2bin(key.Private(), d.data());
    // X and Y are each left-padded to the block size, for example 2*32 = 64 bytes on P-256.
    ByteVector point(2 * key.BlockSize());
    if (!key.WritePublic(point.data())) return CKR_GENERAL_ERROR;
    rv = private_->SetAttr<CKA_VALUE>(d);
    // The scalar copy is wiped whether or not storing it succeeded.
    OPENSSL_cleanse(d.data(), d.size());
    if (rv != CKR_OK) return rv;
    // The private value is already stored when this runs, so a failure here leaves the private
    // object with a CKA_VALUE.
    return public_->SetAttr<CKA_EC_POINT>(point);
}

QX_SOFT_ALG_CREATOR(GenerateKeyPairECCSoft)
QX_REGISTER_SOFT_ALG(CKM_EC_KEY_PAIR_GEN, GenerateKeyPairECCSoft);

}  // namespace qx
