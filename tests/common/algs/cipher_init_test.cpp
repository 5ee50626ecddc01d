// Cipher Init rules: key lengths, IV and RC2 parameters, key-type leniency.
#include <gtest/gtest.h>

#include <cstring>

#include "common/algs/alg_factory.h"
#include "test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::Hex;

// Wraps keyValue in a secret key and returns the factory's code. With nullParamBytes the parameter
// keeps its length but gets a null pointer, which tests a length given with no bytes.
CK_RV InitWith(CK_MECHANISM_TYPE type, const Bytes& keyValue, const Bytes* param, bool nullParamBytes = false)
{
    AlgFactory factory;
    CK_MECHANISM mech{type, nullptr, 0};
    if (param) {
        mech.pParameter = nullParamBytes ? nullptr : const_cast<uint8_t*>(param->data());
        mech.ulParameterLen = param->size();
    }
    std::unique_ptr<AlgMultiPart> alg;
    return factory.CreateEncAlg(&mech, test::SecretKey(keyValue), &alg);
}

// Puts the effective bit count in the first CK_ULONG, in host byte order, followed by extra zero
// bytes. For CBC the 8 extra bytes stand in for the IV.
Bytes Rc2Param(CK_ULONG bits, size_t extra)
{
    Bytes p(sizeof(CK_ULONG) + extra);
    std::memcpy(p.data(), &bits, sizeof(bits));
    return p;
}

// Every key is keyLen bytes of 0x5C. The rows pin the accepted ranges: DES 8, triple DES 16 or 24,
// AES 24 but not 20, CBC IVs up to 256 bytes, short IVs included. RC2 ECB takes exactly the bit
// count, and RC2 CBC takes exactly the bit count plus 8. RC2 keys run from 1 to 128 bytes and RC4
// keys from 5 to 256.
TEST(CipherInitTest, Table)
{
    const Bytes iv4(4, 1), iv256(256, 1), iv257(257, 1), rc2Ecb = Rc2Param(64, 0), rc2Short(4),
                                                         rc2Cbc = Rc2Param(64, 8), rc2Long = Rc2Param(64, 16);
    struct Row {
        const char* name;
        CK_MECHANISM_TYPE mech;
        size_t keyLen;
        const Bytes* param;
        CK_RV rv;
        bool nullParamBytes;
    };
    const std::vector<Row> rows = {
        {"des 8", CKM_DES_ECB, 8, nullptr, CKR_OK, false},
        {"des 16", CKM_DES_ECB, 16, nullptr, CKR_KEY_SIZE_RANGE, false},
        {"des3 16", CKM_DES3_ECB, 16, nullptr, CKR_OK, false},
        {"des3 24", CKM_DES3_CBC, 24, nullptr, CKR_OK, false},
        {"des3 20", CKM_DES3_ECB, 20, nullptr, CKR_KEY_SIZE_RANGE, false},
        {"aes 24", CKM_AES_ECB, 24, nullptr, CKR_OK, false},
        {"aes 20", CKM_AES_CBC_PAD, 20, nullptr, CKR_KEY_SIZE_RANGE, false},
        {"cbc short iv", CKM_AES_CBC, 16, &iv4, CKR_OK, false},
        {"cbc 256-byte iv", CKM_DES_CBC, 8, &iv256, CKR_OK, false},
        {"cbc 257-byte iv", CKM_DES_CBC, 8, &iv257, CKR_MECHANISM_PARAM_INVALID, false},
        {"cbc length without bytes", CKM_AES_CBC, 16, &iv4, CKR_MECHANISM_PARAM_INVALID, true},
        {"rc2 ecb", CKM_RC2_ECB, 16, &rc2Ecb, CKR_OK, false},
        {"rc2 ecb short parameter", CKM_RC2_ECB, 16, &rc2Short, CKR_MECHANISM_PARAM_INVALID, false},
        {"rc2 ecb no parameter", CKM_RC2_ECB, 16, nullptr, CKR_MECHANISM_PARAM_INVALID, false},
        {"rc2 cbc", CKM_RC2_CBC, 1, &rc2Cbc, CKR_OK, false},
        {"rc2 cbc 24-byte parameter", CKM_RC2_CBC_PAD, 16, &rc2Long, CKR_MECHANISM_PARAM_INVALID, false},
        {"rc2 key 0", CKM_RC2_CBC, 0, &rc2Cbc, CKR_KEY_SIZE_RANGE, false},
        {"rc2 key 129", CKM_RC2_ECB, 129, &rc2Ecb, CKR_KEY_SIZE_RANGE, false},
        {"rc4 key 4", CKM_RC4, 4, nullptr, CKR_KEY_SIZE_RANGE, false},
        {"rc4 key 5", CKM_RC4, 5, nullptr, CKR_OK, false},
        {"rc4 key 256", CKM_RC4, 256, nullptr, CKR_OK, false},
        {"rc4 key 257", CKM_RC4, 257, nullptr, CKR_KEY_SIZE_RANGE, false},
    };
    for (const auto& r : rows) {
        // Labels any failure with the row name, since the rows share one test.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(InitWith(r.mech, Bytes(r.keyLen, 0x5C), r.param, r.nullParamBytes), r.rv);
    }
}

// A secret-key object with no CKA_VALUE gives QXR_NOT_FOUND. A key with a value but class
// CKO_PRIVATE_KEY gives CKR_GENERAL_ERROR.
TEST(CipherInitTest, KeyWithoutValueOrOfAnotherClass)
{
    AlgFactory factory;
    CK_MECHANISM mech{CKM_AES_ECB, nullptr, 0};
    std::unique_ptr<AlgMultiPart> alg;
    auto noValue = std::make_shared<IObj>();
    noValue->SetAttr<CKA_CLASS>(static_cast<unsigned int>(CKO_SECRET_KEY));
    EXPECT_EQ(factory.CreateEncAlg(&mech, noValue, &alg), QXR_NOT_FOUND);
    auto priv = test::SecretKey(Bytes(16));
    priv->SetAttr<CKA_CLASS>(static_cast<unsigned int>(CKO_PRIVATE_KEY));
    EXPECT_EQ(factory.CreateEncAlg(&mech, priv, &alg), CKR_GENERAL_ERROR);
}

Bytes EncryptOnce(CK_MECHANISM_TYPE type, const Bytes& key, Bytes* param, const Bytes& plain)
{
    AlgFactory factory;
    CK_MECHANISM mech{type, param ? param->data() : nullptr, param ? param->size() : 0};
    std::unique_ptr<AlgMultiPart> alg;
    EXPECT_EQ(factory.CreateEncAlg(&mech, test::SecretKey(key), &alg), CKR_OK);
    // The extra 16 bytes leave room for a padding block; len goes in as the buffer size and comes
    // back as the count written, which trims out.
    Bytes out(plain.size() + 16);
    uint32_t len = uint32_t(out.size());
    EXPECT_EQ(alg->Do(plain.data(), uint32_t(plain.size()), out.data(), &len), CKR_OK);
    out.resize(len);
    return out;
}

TEST(CipherInitTest, IvAndKeyLeniency)
{
    const Bytes key8 = Hex("133457799bbcdff1"), plain = Hex("0123456789abcdef");
    // The FIPS DES example; a flipped parity bit changes nothing.
    EXPECT_EQ(test::ToHex(EncryptOnce(CKM_DES_ECB, key8, nullptr, plain)), "85e813540f0ab405");
    EXPECT_EQ(test::ToHex(EncryptOnce(CKM_DES_ECB, Hex("123457799bbcdff1"), nullptr, plain)), "85e813540f0ab405");
    // No parameter is an all-zero IV; a short one is zero-extended; only the first block counts.
    Bytes zero(8, 0), four = Hex("01020304"), padded = Hex("0102030400000000"),
                      long24 = Hex("0102030400000000ffffffffffffffffeeeeeeeeeeeeeeee");
    // Three pairs that must match: a null parameter against 8 zero bytes, a 4-byte IV against the
    // same bytes padded with zeros, and 24 bytes against their first 8.
    EXPECT_EQ(EncryptOnce(CKM_DES_CBC, key8, nullptr, plain), EncryptOnce(CKM_DES_CBC, key8, &zero, plain));
    EXPECT_EQ(EncryptOnce(CKM_DES_CBC, key8, &four, plain), EncryptOnce(CKM_DES_CBC, key8, &padded, plain));
    EXPECT_EQ(EncryptOnce(CKM_DES_CBC, key8, &long24, plain), EncryptOnce(CKM_DES_CBC, key8, &padded, plain));
    // Only the value length counts: a 16-byte value serves triple DES (two-key) whatever its type.
    const Bytes k16 = Hex("0123456789abcdeffedcba9876543210");
    Bytes k24 = k16;
    // k24 is k16 followed by its first 8 bytes (K1 K2 K1), so the 16-byte key must act as two-key
    // triple DES.
    k24.insert(k24.end(), k16.begin(), k16.begin() + 8);
    EXPECT_EQ(EncryptOnce(CKM_DES3_ECB, k16, nullptr, plain), EncryptOnce(CKM_DES3_ECB, k24, nullptr, plain));
    // RC2 effective bits 0 and above 1024 mean 1024.
    const Bytes rc2Key(16, 0x77);
    // 0 and 2000 must encrypt like 1024, while 64 must differ, which shows the bit count is really
    // used.
    Bytes b0 = Rc2Param(0, 0), b1024 = Rc2Param(1024, 0), b2000 = Rc2Param(2000, 0), b64 = Rc2Param(64, 0);
    const Bytes r1024 = EncryptOnce(CKM_RC2_ECB, rc2Key, &b1024, plain);
    EXPECT_EQ(EncryptOnce(CKM_RC2_ECB, rc2Key, &b0, plain), r1024);
    EXPECT_EQ(EncryptOnce(CKM_RC2_ECB, rc2Key, &b2000, plain), r1024);
    EXPECT_NE(EncryptOnce(CKM_RC2_ECB, rc2Key, &b64, plain), r1024);
}

}  // namespace
}  // namespace qx
