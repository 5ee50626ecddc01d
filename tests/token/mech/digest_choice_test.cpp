// The card factory's digest choice: the card class when the card lists the
// mechanism, the host class otherwise; card classes registered with
// QX_REGISTER_HARD_ALG reach every new token's factory.
#include <gtest/gtest.h>

#include "common/algs/digest_soft.h"
#include "tests/token/mech/fake_mech_token.h"
#include "token/mech/alg_factory_hard.h"

namespace qx {
namespace {

// Stands in for the card's SHA-1 class: computes on the host, but is the
// class filed for the card.
class MarkedSHA1 : public SHA1Soft {
public:
    explicit MarkedSHA1(ICardMechanisms*) {}
};
QX_REGISTER_HARD_ALG(CKM_SHA_1, MarkedSHA1);

class ListingToken : public qxtest::FakeMechToken {
public:
    bool IsHardwareSupportAlg(CK_MECHANISM_TYPE type) override { return listsSha1 && type == CKM_SHA_1; }
    bool listsSha1 = false;
};

TEST(CardDigestChoice, CardClassOnlyWhenTheCardListsTheMechanism)
{
    ListingToken token;
    AlgFactoryHard factory(&token);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};

    std::unique_ptr<AlgMultiPart> digest;
    ASSERT_EQ(factory.CreateDigestAlg(&sha1, &digest), CKR_OK);
    EXPECT_EQ(dynamic_cast<MarkedSHA1*>(digest.get()), nullptr);

    token.listsSha1 = true;
    ASSERT_EQ(factory.CreateDigestAlg(&sha1, &digest), CKR_OK);
    EXPECT_NE(dynamic_cast<MarkedSHA1*>(digest.get()), nullptr);
    // Listed or not, SHA-256 has no card class here: the host computes it.
    ASSERT_EQ(factory.CreateDigestAlg(&sha256, &digest), CKR_OK);
    EXPECT_EQ(digest->GetFunc(), uint32_t(QX_MECH_FUNC_DIGEST));

    EXPECT_EQ(factory.CreateDigestAlg(nullptr, &digest), CKR_ARGUMENTS_BAD);
    CK_MECHANISM unknown{0x80001234, nullptr, 0};
    EXPECT_EQ(factory.CreateDigestAlg(&unknown, &digest), QXR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace qx
