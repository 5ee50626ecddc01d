// The card factory's digest choice: the card class when the card lists the
// mechanism, the host class otherwise; rows of the card-class table reach
// every new token's factory, and a second row for a filed pair is refused.
#include <gtest/gtest.h>

#include "common/algs/digest_soft.h"
#include "tests/token/mech/fake_mech_token.h"
#include "token/mech/alg_factory_hard.h"
#include "token/mech/digest_hard.h"

namespace qx {
namespace {

// A digest class filed for the card that computes on the host.
class MarkedDigest : public SHA1Soft {
public:
    explicit MarkedDigest(ICardMechanisms*) {}
};

std::unique_ptr<Alg> CreateMarkedDigest(ICardMechanisms* token)
{
    return std::unique_ptr<Alg>(new MarkedDigest(token));
}

class ListingToken : public qxtest::FakeMechToken {
public:
    bool IsHardwareSupportAlg(CK_MECHANISM_TYPE type) override { return listsSha1 && type == CKM_SHA_1; }
    bool listsSha1 = false;
};

// Rows added by a test leave the process-wide table with the test.
struct ExtraRows {
    ~ExtraRows() { CardAlgTable().resize(kept); }
    const size_t kept = CardAlgTable().size();
};

TEST(CardDigestChoice, CardClassOnlyWhenTheCardListsTheMechanism)
{
    ListingToken token;
    AlgFactoryHard factory(&token);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};

    std::unique_ptr<AlgMultiPart> digest;
    ASSERT_EQ(factory.CreateDigestAlg(&sha1, &digest), CKR_OK);
    EXPECT_EQ(dynamic_cast<SHA1Hard*>(digest.get()), nullptr);

    token.listsSha1 = true;
    ASSERT_EQ(factory.CreateDigestAlg(&sha1, &digest), CKR_OK);
    EXPECT_NE(dynamic_cast<SHA1Hard*>(digest.get()), nullptr);
    // Listed or not, SHA-256 has no card class here: the host computes it.
    ASSERT_EQ(factory.CreateDigestAlg(&sha256, &digest), CKR_OK);
    EXPECT_EQ(digest->GetFunc(), uint32_t(QX_MECH_FUNC_DIGEST));

    EXPECT_EQ(factory.CreateDigestAlg(nullptr, &digest), CKR_ARGUMENTS_BAD);
    CK_MECHANISM unknown{0x80001234, nullptr, 0};
    EXPECT_EQ(factory.CreateDigestAlg(&unknown, &digest), QXR_NOT_SUPPORTED);
}

TEST(CardDigestChoice, NewRowReachesNewFactoriesAndASecondRowForAFiledPairIsRefused)
{
    constexpr CK_MECHANISM_TYPE kVendorDigest = CKM_VENDOR_DEFINED + 0x7E58;
    ExtraRows rows;
    ASSERT_TRUE(AddCardAlg(kVendorDigest, &CreateMarkedDigest));
    ASSERT_TRUE(AddCardAlg(CKM_SHA_1, &CreateMarkedDigest));

    ListingToken token;
    token.listsSha1 = true;
    AlgFactoryHard factory(&token);
    EXPECT_EQ(factory.GetHardCreators().count({kVendorDigest, QX_MECH_FUNC_DIGEST}), 1u);

    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    std::unique_ptr<AlgMultiPart> digest;
    ASSERT_EQ(factory.CreateDigestAlg(&sha1, &digest), CKR_OK);
    EXPECT_NE(dynamic_cast<SHA1Hard*>(digest.get()), nullptr);  // the filed class stays
    ASSERT_EQ(factory.RefusedRows().size(), 1u);
    EXPECT_EQ(factory.RefusedRows()[0].mechanism, CKM_SHA_1);
    EXPECT_EQ(factory.RefusedRows()[0].creator, &CreateMarkedDigest);
}

}  // namespace
}  // namespace qx
