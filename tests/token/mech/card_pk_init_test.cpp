// Init of the card RSA and ECDSA classes: which key objects, moduli, mechanisms and
// parameters they take, checked with key objects no card would hold (no card command).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/token/mech/fake_mech_token.h"
#include "token/mech/ecc_prv_hard.h"
#include "token/mech/rsa_hash_prv_hard.h"
#include "token/mech/rsa_prv_hard.h"

namespace qx {
namespace {

// Builds a bare key object holding only class, key type, token flag and one fixed key file id, so
// each check can vary just the attribute it is about.
IObjPtr Key(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, bool onToken)
{
    auto key = std::make_shared<IObj>();
    key->SetAttr<CKA_CLASS>(unsigned(cls));
    key->SetAttr<CKA_KEY_TYPE>(unsigned(type));
    key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(onToken ? 1 : 0));
    key->SetAttr<CKA_VENDOR_KEY_FID>(0x7001u);
    return key;
}

// The modulus is modulusLength bytes of 0xC5. With leadingZero the first byte is 0, so a 129-byte
// modulus then holds 128 significant bytes.
IObjPtr RsaKey(size_t modulusLength, bool leadingZero = false, bool onToken = true)
{
    IObjPtr key = Key(CKO_PRIVATE_KEY, CKK_RSA, onToken);
    ByteVector n(modulusLength, 0xC5);
    if (leadingZero) n[0] = 0;
    key->SetAttr<CKA_MODULUS>(n);
    return key;
}

class CardPkInit : public ::testing::Test {
protected:
    // One fake token serves the fixture. Each row builds a fresh class object on it, so no earlier
    // Init result carries into the next row.
    qxtest::FakeMechToken token;
};

// Card key files hold 512- to 2048-bit moduli in 64-byte steps.
TEST_F(CardPkInit, ModulusLengthsTheCardCanHold)
{
    // Lengths are in bytes: 64 to 256 bytes is 512 to 2048 bits. 192 (1536 bits) passes, 96 (768
    // bits) is off the 64-byte step, and 320 (2560 bits) is above the top. 129 bytes with a zero
    // first byte is still refused, as is an empty modulus.
    const struct {
        size_t length;
        bool leadingZero;
        CK_RV expected;
    } table[] = {{64, false, CKR_OK},
                 {128, false, CKR_OK},
                 {192, false, CKR_OK},
                 {256, false, CKR_OK},
                 {129, true, CKR_KEY_SIZE_RANGE},
                 {320, false, CKR_KEY_SIZE_RANGE},
                 {96, false, CKR_KEY_SIZE_RANGE},
                 {0, false, CKR_KEY_SIZE_RANGE}};
    const CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    for (const auto& t : table) {
        RSAPKCSPrvHardSign alg(&token);
        EXPECT_EQ(alg.Init(&mech, RsaKey(t.length, t.leadingZero)), t.expected) << t.length;
    }
}

TEST_F(CardPkInit, KeysAndMechanismsTheClassesRefuse)
{
    const CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    RSAPKCSPrvHardSign sign(&token);
    // A null mechanism or a null key gives CKR_ARGUMENTS_BAD.
    EXPECT_EQ(sign.Init(nullptr, RsaKey(128)), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(sign.Init(&pkcs, nullptr), CKR_ARGUMENTS_BAD);
    // The key-kind checks (a session key, an RSA public key, an EC private key) all give
    // CKR_GENERAL_ERROR rather than an argument error.
    EXPECT_EQ(sign.Init(&pkcs, RsaKey(128, false, false)), CKR_GENERAL_ERROR);  // a session key
    EXPECT_EQ(sign.Init(&pkcs, Key(CKO_PUBLIC_KEY, CKK_RSA, true)), CKR_GENERAL_ERROR);
    EXPECT_EQ(sign.Init(&pkcs, Key(CKO_PRIVATE_KEY, CKK_EC, true)), CKR_GENERAL_ERROR);
    const CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0};
    // The PKCS#1 v1.5 signer takes CKM_RSA_PKCS only; raw X.509 through it is a mechanism error.
    EXPECT_EQ(sign.Init(&x509, RsaKey(128)), CKR_MECHANISM_INVALID);

    // SHA-512 DigestInfo does not fit a 512-bit modulus.
    const CK_MECHANISM sha512{CKM_SHA512_RSA_PKCS, nullptr, 0};
    RSASHA512PrvHardSign s512(&token);
    // A SHA-512 DigestInfo is 19 + 64 = 83 bytes and PKCS#1 v1.5 padding adds at least 11, so 94
    // bytes cannot fit a 64-byte modulus; 128 bytes leaves room. A second object keeps the failed
    // Init apart from the passing one.
    EXPECT_EQ(s512.Init(&sha512, RsaKey(64)), CKR_ARGUMENTS_BAD);
    RSASHA512PrvHardSign s512b(&token);
    EXPECT_EQ(s512b.Init(&sha512, RsaKey(128)), CKR_OK);

    // A PSS leaf takes exactly its own hash and MGF1.
    const struct {
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        CK_ULONG length;
        CK_RV expected;
    } pss[] = {{CKM_SHA256, CKG_MGF1_SHA256, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_OK},
               {CKM_SHA256, CKG_MGF1_SHA1, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_MECHANISM_INVALID},
               {CKM_SHA_1, CKG_MGF1_SHA256, sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_MECHANISM_INVALID},
               {CKM_SHA256, CKG_MGF1_SHA256, sizeof(CK_RSA_PKCS_PSS_PARAMS) - 1, CKR_MECHANISM_INVALID}};
    for (const auto& p : pss) {
        // Salt length is 0 in every row; only the hash, the MGF and the stated parameter length
        // vary.
        CK_RSA_PKCS_PSS_PARAMS params{p.hash, p.mgf, 0};
        const CK_MECHANISM mech{CKM_SHA256_RSA_PKCS_PSS, &params, p.length};
        RSASHA256PSSPrvHardSign alg(&token);
        // A parameter block one byte short of the structure counts as an invalid mechanism, not as
        // a bad parameter.
        EXPECT_EQ(alg.Init(&mech, RsaKey(128)), p.expected) << p.hash << " " << p.mgf;
    }
}

TEST_F(CardPkInit, OaepParametersTheDecryptionTakes)
{
    // The rows point at 512 or at all 600 bytes of this buffer, so the accepted label limit lies
    // from 512 up to 599 bytes.
    std::vector<uint8_t> label(600, 0x4C);
    const struct {
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        CK_RSA_PKCS_OAEP_SOURCE_TYPE source;
        void* data;
        CK_ULONG length;
        CK_RV expected;
    } table[] = {
        {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0, CKR_OK},
        {CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, label.data(), 512, CKR_OK},
        {CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0, CKR_OK},  // what common clients send for no label
        {CKM_SHA_1, CKG_MGF1_SHA1, 0, label.data(), 4, CKR_MECHANISM_INVALID},
        {CKM_SHA_1, CKG_MGF1_SHA1, 2, nullptr, 0, CKR_MECHANISM_INVALID},
        {CKM_SHA_1, 6, CKZ_DATA_SPECIFIED, nullptr, 0, CKR_MECHANISM_INVALID},
        {CKM_MD5, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0, CKR_MECHANISM_INVALID},
        {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, label.data(), 600, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 5, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const auto& t : table) {
        // Source 0 with no label is taken like CKZ_DATA_SPECIFIED, but source 0 with label bytes
        // is refused. A wrong hash, MGF or source gives CKR_MECHANISM_INVALID, while a null label
        // with nonzero length or an overlong label gives CKR_MECHANISM_PARAM_INVALID.
        CK_RSA_PKCS_OAEP_PARAMS params{t.hash, t.mgf, t.source, t.data, t.length};
        const CK_MECHANISM mech{CKM_RSA_PKCS_OAEP, &params, sizeof params};
        RSAOAEPPrvHardDecrypt alg(&token);
        EXPECT_EQ(alg.Init(&mech, RsaKey(128)), t.expected) << t.hash << " " << t.source << " " << t.length;
    }
    CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // Parameters that are valid but whose stated length is one byte short of the structure are
    // refused as CKR_MECHANISM_INVALID.
    const CK_MECHANISM shortParams{CKM_RSA_PKCS_OAEP, &params, sizeof params - 1};
    RSAOAEPPrvHardDecrypt alg(&token);
    EXPECT_EQ(alg.Init(&shortParams, RsaKey(128)), CKR_MECHANISM_INVALID);
}

// The curve comes from the start of CKA_EC_PARAMS; the signature is twice its coordinate.
TEST_F(CardPkInit, CurvesTheEcdsaClassesTake)
{
    // The second row has two extra bytes after the first row's curve bytes and still passes with a
    // 32-byte coordinate. The last row is the first row minus its final byte and fails.
    const struct {
        ByteVector params;
        CK_RV expected;
        uint32_t coordinate;
    } table[] = {
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, CKR_OK, 32},
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0xFF, 0xEE}, CKR_OK, 32},
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, CKR_OK, 24},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, CKR_ARGUMENTS_BAD, 0},  // P-384
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01}, CKR_ARGUMENTS_BAD, 0},
    };
    const CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    for (const auto& t : table) {
        IObjPtr key = Key(CKO_PRIVATE_KEY, CKK_EC, true);
        key->SetAttr<CKA_EC_PARAMS>(t.params);
        ECCECDSAPrvHardSign alg(&token);
        // ASSERT stops the test at a wrong Init, so Do never runs on an object that did not
        // initialize.
        ASSERT_EQ(alg.Init(&mech, key), t.expected) << t.params.size();
        if (t.expected != CKR_OK) continue;
        uint32_t len = 0;
        const uint8_t hash[32] = {};
        // A null output buffer asks only for the length: twice the coordinate, so 64 for a 32-byte
        // coordinate.
        EXPECT_EQ(alg.Do(hash, 32, nullptr, &len), CKR_OK);
        EXPECT_EQ(len, 2 * t.coordinate);
        // 33 - 5 = 28 bytes, a hash length the class refuses with CKR_DATA_LEN_RANGE.
        EXPECT_EQ(alg.Do(hash, 33 - 5, nullptr, &len), CKR_DATA_LEN_RANGE);
    }
    IObjPtr rsaKey = RsaKey(128);
    ECCECDSAPrvHardSign alg(&token);
    // An RSA key under the ECDSA class gets the same general error as an EC key under the RSA
    // class.
    EXPECT_EQ(alg.Init(&mech, rsaKey), CKR_GENERAL_ERROR);
    IObjPtr ecKey = Key(CKO_PRIVATE_KEY, CKK_EC, true);
    ecKey->SetAttr<CKA_EC_PARAMS>(table[0].params);
    const CK_MECHANISM other{CKM_ECDSA_SHA1, nullptr, 0};
    ECCECDSASHA256PrvHardSign sha256(&token);
    // The SHA-256 ECDSA class refuses the SHA-1 mechanism even when given a valid EC key.
    EXPECT_EQ(sha256.Init(&other, ecKey), CKR_MECHANISM_INVALID);
}

}  // namespace
}  // namespace qx
