// Secret-key generation: template checks, settled lengths, values from the
// module's random source (a fixed test source here).
#include <gtest/gtest.h>

#include "common/algs/alg_factory.h"
#include "common/algs/keygen_soft.h"
#include "test_util.h"
#include "token/random_source.h"

namespace qx {
namespace {

using test::Bytes;

// Each Generate call installs a fixed random source over pattern_, so every generated value can be
// compared with a prefix of pattern_. TearDown hands SetRandomSourceForTest an empty source, so
// the one installed during a test does not carry into the next.
class KeygenTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Since 7 is odd, i * 7 + 3 taken mod 256 gives each of the 256 byte values exactly once
        // (0 gives 3, 1 gives 10, 37 gives 6), so bytes drawn from the wrong offset cannot match.
        for (int i = 0; i < 256; ++i) pattern_[i] = uint8_t(i * 7 + 3);
    }
    void TearDown() override { SetRandomSourceForTest({}); }

    // Init then Do on a template; the value made, or the code of the step that failed.
    CK_RV Generate(CK_MECHANISM_TYPE mech, CK_KEY_TYPE type, long valueLen, Bytes* value,
                   CK_OBJECT_CLASS cls = CKO_SECRET_KEY)
    {
        // The source is installed afresh on every call, so each row of LengthTable starts at
        // pattern_[0] rather than where the previous row stopped.
        SetRandomSourceForTest(MakeFixedRandomSource(pattern_, sizeof(pattern_)));  // from its start
        auto key = std::make_shared<IObj>();
        key->SetAttr<CKA_CLASS>(static_cast<unsigned int>(cls));
        key->SetAttr<CKA_KEY_TYPE>(static_cast<unsigned int>(type));
        key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(0));
        // A negative valueLen leaves CKA_VALUE_LEN out of the template, so the mechanism's own
        // default length is used. In LengthTable that default is 24 bytes for DES3 and 64 for
        // generic secrets.
        if (valueLen >= 0) {
            CK_ULONG len = CK_ULONG(valueLen);  // as an application gives it: 8 bytes
            key->SetAttr(CKA_VALUE_LEN, &len, sizeof(len));
        }
        AlgFactory factory;
        CK_MECHANISM m{mech, nullptr, 0};
        std::unique_ptr<AlgGenerateKey> alg;
        // A failure from the factory is returned as it is, so an expected error code may come from
        // here or from Do; the tests do not tell the two apart.
        CK_RV rv = factory.CreateGenerateKeyAlg(&m, key, &alg);
        if (rv != CKR_OK) return rv;
        rv = alg->Do(nullptr, 0, nullptr, nullptr);
        if (rv != CKR_OK) return rv;
        EXPECT_FALSE(key->AttrExist(CKA_LOCAL));
        // The result is GetAttr's code, so a key left without CKA_VALUE fails the comparison with
        // CKR_OK.
        return key->GetAttr<CKA_VALUE>(*value);
    }

    uint8_t pattern_[256];
};

TEST_F(KeygenTest, LengthTable)
{
    struct Row {
        CK_MECHANISM_TYPE mech;
        CK_KEY_TYPE type;
        long valueLen;  // -1: absent
        CK_RV rv;
        size_t made;
    };
    const CK_RV bad = CKR_TEMPLATE_INCONSISTENT;
    // The rows show what each leaf accepts: DES only 8, DES3 16 and 24 but not 0, AES 32 but not
    // 20, RC2 128 but not 129, RC4 1 and 256 but not 257, and generic secrets 256 but not 0. The
    // last row pairs the DES mechanism with a DES3 key type and is refused.
    const std::vector<Row> rows = {
        {CKM_DES_KEY_GEN, CKK_DES, -1, CKR_OK, 8},
        {CKM_DES_KEY_GEN, CKK_DES, 8, CKR_OK, 8},
        {CKM_DES_KEY_GEN, CKK_DES, 7, bad, 0},
        {CKM_DES_KEY_GEN, CKK_DES, 16, bad, 0},
        {CKM_DES3_KEY_GEN, CKK_DES3, 16, CKR_OK, 16},
        {CKM_DES3_KEY_GEN, CKK_DES3, -1, CKR_OK, 24},
        {CKM_DES3_KEY_GEN, CKK_DES3, 0, bad, 0},
        {CKM_AES_KEY_GEN, CKK_AES, -1, CKR_OK, 16},
        {CKM_AES_KEY_GEN, CKK_AES, 32, CKR_OK, 32},
        {CKM_AES_KEY_GEN, CKK_AES, 20, bad, 0},
        {CKM_RC2_KEY_GEN, CKK_RC2, -1, CKR_OK, 5},
        {CKM_RC2_KEY_GEN, CKK_RC2, 128, CKR_OK, 128},
        {CKM_RC2_KEY_GEN, CKK_RC2, 129, bad, 0},
        {CKM_RC4_KEY_GEN, CKK_RC4, -1, CKR_OK, 5},
        {CKM_RC4_KEY_GEN, CKK_RC4, 1, CKR_OK, 1},
        {CKM_RC4_KEY_GEN, CKK_RC4, 256, CKR_OK, 256},
        {CKM_RC4_KEY_GEN, CKK_RC4, 257, bad, 0},
        {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, -1, CKR_OK, 64},
        {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 256, CKR_OK, 256},
        {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 0, bad, 0},
        {CKM_DES_KEY_GEN, CKK_DES3, -1, bad, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.mech << " len " << std::dec << r.valueLen);
        Bytes value;
        EXPECT_EQ(Generate(r.mech, r.type, r.valueLen, &value), r.rv);
        if (r.rv != CKR_OK) continue;
        // ASSERT here ends the whole test at the first wrong length, skipping the remaining rows.
        ASSERT_EQ(value.size(), r.made);
        // The bytes are the random source's, as drawn (no DES parity adjustment).
        EXPECT_EQ(value, Bytes(pattern_, pattern_ + r.made));
    }
}

// A template whose class is not a secret key gives CKR_GENERAL_ERROR, as does a foreign or null
// mechanism passed to the leaf's Init. A key without CKA_KEY_TYPE gives QXR_NOT_FOUND.
TEST_F(KeygenTest, ClassAndMechanismChecks)
{
    Bytes value;
    EXPECT_EQ(Generate(CKM_AES_KEY_GEN, CKK_AES, -1, &value, CKO_DATA), CKR_GENERAL_ERROR);
    // Another leaf's mechanism, asked of this leaf directly.
    GenerateKeyAESSoft aes;
    auto key = test::SecretKey({}, CKK_AES);
    CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
    EXPECT_EQ(aes.Init(&des, key), CKR_GENERAL_ERROR);
    EXPECT_EQ(aes.Init(nullptr, key), CKR_GENERAL_ERROR);
    auto noType = std::make_shared<IObj>();
    noType->SetAttr<CKA_CLASS>(static_cast<unsigned int>(CKO_SECRET_KEY));
    CK_MECHANISM own{CKM_AES_KEY_GEN, nullptr, 0};
    EXPECT_EQ(aes.Init(&own, noType), QXR_NOT_FOUND);
}

TEST_F(KeygenTest, ShortRandomSourceIsHostMemory)
{
    GenerateKeyAESSoft aes;
    auto key = test::SecretKey({}, CKK_AES);
    CK_MECHANISM own{CKM_AES_KEY_GEN, nullptr, 0};
    // The short source is installed only after Init succeeds, so the shortfall is seen by Do.
    ASSERT_EQ(aes.Init(&own, key), CKR_OK);
    // The lambda writes nothing and reports one byte fewer than was requested.
    SetRandomSourceForTest([](unsigned char*, size_t length) { return length - 1; });
    EXPECT_EQ(aes.Do(nullptr, 0, nullptr, nullptr), CKR_HOST_MEMORY);
}

}  // namespace
}  // namespace qx
