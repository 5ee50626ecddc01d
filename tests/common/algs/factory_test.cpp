// The algorithm factory: the software registry against the mechanism table,
// the software-or-card routing, ownership on failed Init, and registration rules.
#include <gtest/gtest.h>

#include <functional>
#include <typeindex>

#include "common/algs/alg_factory.h"
#include "common/algs/cipher_soft.h"
#include "common/algs/digest_soft.h"
#include "common/algs/hmac_soft.h"
#include "common/algs/keygen_soft.h"
#include "platform/pin_hash.h"
#include "test_util.h"

namespace qx {
namespace {

struct Entry {
    CK_MECHANISM_TYPE mech;
    uint32_t kind;
    // The dynamic class a creator for this mechanism and kind must make.
    std::type_index cls;
};

// Builds one Entry, turning the class name into a type_index for comparison with typeid of a
// created object.
#define E(mech, kind, cls) \
    Entry { mech, kind, std::type_index(typeid(cls)) }
const uint32_t ENC = QX_MECH_FUNC_ENCRYPT, DEC = QX_MECH_FUNC_DECRYPT, SIG = QX_MECH_FUNC_SIGN,
               VER = QX_MECH_FUNC_VERIFY, DIG = QX_MECH_FUNC_DIGEST, GEN = QX_MECH_FUNC_GENERATE_KEY;

// The software mechanisms of digests, HMAC, secret-key generation and the
// symmetric ciphers (the public-key rows live with their own layer).
const std::vector<Entry>& Table()
{
    // 53 rows: 7 digests with HMAC sign and verify (21), 7 rows each for DES, triple DES, AES and
    // RC2 (28), 3 for RC4 and 1 for generic secrets.
    static const std::vector<Entry> table = {
        E(CKM_MD2, DIG, MD2Soft),
        E(CKM_MD2_HMAC, SIG, MD2HmacSignSoft),
        E(CKM_MD2_HMAC, VER, MD2HmacVerifySoft),
        E(CKM_MD5, DIG, MD5Soft),
        E(CKM_MD5_HMAC, SIG, MD5HmacSignSoft),
        E(CKM_MD5_HMAC, VER, MD5HmacVerifySoft),
        E(CKM_SHA_1, DIG, SHA1Soft),
        E(CKM_SHA_1_HMAC, SIG, SHA1HmacSignSoft),
        E(CKM_SHA_1_HMAC, VER, SHA1HmacVerifySoft),
        E(CKM_SHA256, DIG, SHA256Soft),
        E(CKM_SHA256_HMAC, SIG, SHA256HmacSignSoft),
        E(CKM_SHA256_HMAC, VER, SHA256HmacVerifySoft),
        E(CKM_SHA224, DIG, SHA224Soft),
        E(CKM_SHA224_HMAC, SIG, SHA224HmacSignSoft),
        E(CKM_SHA224_HMAC, VER, SHA224HmacVerifySoft),
        E(CKM_SHA384, DIG, SHA384Soft),
        E(CKM_SHA384_HMAC, SIG, SHA384HmacSignSoft),
        E(CKM_SHA384_HMAC, VER, SHA384HmacVerifySoft),
        E(CKM_SHA512, DIG, SHA512Soft),
        E(CKM_SHA512_HMAC, SIG, SHA512HmacSignSoft),
        E(CKM_SHA512_HMAC, VER, SHA512HmacVerifySoft),
        E(CKM_DES_KEY_GEN, GEN, GenerateKeyDESSoft),
        E(CKM_DES_ECB, ENC, DESECBSoftEnc),
        E(CKM_DES_CBC, ENC, DESCBCSoftEnc),
        E(CKM_DES_CBC_PAD, ENC, DESCBCPADSoftEnc),
        E(CKM_DES_ECB, DEC, DESECBSoftDec),
        E(CKM_DES_CBC, DEC, DESCBCSoftDec),
        E(CKM_DES_CBC_PAD, DEC, DESCBCPADSoftDec),
        E(CKM_DES3_KEY_GEN, GEN, GenerateKeyDES3Soft),
        E(CKM_DES3_ECB, ENC, DES3ECBSoftEnc),
        E(CKM_DES3_CBC, ENC, DES3CBCSoftEnc),
        E(CKM_DES3_CBC_PAD, ENC, DES3CBCPADSoftEnc),
        E(CKM_DES3_ECB, DEC, DES3ECBSoftDec),
        E(CKM_DES3_CBC, DEC, DES3CBCSoftDec),
        E(CKM_DES3_CBC_PAD, DEC, DES3CBCPADSoftDec),
        E(CKM_AES_KEY_GEN, GEN, GenerateKeyAESSoft),
        E(CKM_AES_ECB, ENC, AESECBSoftEnc),
        E(CKM_AES_CBC, ENC, AESCBCSoftEnc),
        E(CKM_AES_CBC_PAD, ENC, AESCBCPADSoftEnc),
        E(CKM_AES_ECB, DEC, AESECBSoftDec),
        E(CKM_AES_CBC, DEC, AESCBCSoftDec),
        E(CKM_AES_CBC_PAD, DEC, AESCBCPADSoftDec),
        E(CKM_RC2_KEY_GEN, GEN, GenerateKeyRC2Soft),
        E(CKM_RC2_ECB, ENC, RC2ECBSoftEnc),
        E(CKM_RC2_CBC, ENC, RC2CBCSoftEnc),
        E(CKM_RC2_CBC_PAD, ENC, RC2CBCPADSoftEnc),
        E(CKM_RC2_ECB, DEC, RC2ECBSoftDec),
        E(CKM_RC2_CBC, DEC, RC2CBCSoftDec),
        E(CKM_RC2_CBC_PAD, DEC, RC2CBCPADSoftDec),
        E(CKM_RC4_KEY_GEN, GEN, GenerateKeyRC4Soft),
        E(CKM_RC4, ENC, RC4SoftEnc),
        E(CKM_RC4, DEC, RC4SoftDec),
        E(CKM_GENERIC_SECRET_KEY_GEN, GEN, GenerateKeyGenericSoft),
    };
    return table;
}
#undef E

// The check runs both ways. Every registered creator must appear in the table, make the listed
// class and report the key's kind from GetFunc. Every table row must be registered exactly once.
TEST(AlgRegistryTest, HoldsExactlyTheTable)
{
    std::map<AlgRegistryKey, std::type_index> expected;
    // emplace fails on a repeated mechanism and kind, so a duplicate row stops the test before the
    // registry is read.
    for (const auto& e : Table()) ASSERT_TRUE(expected.emplace(AlgRegistryKey{e.mech, e.kind}, e.cls).second);
    EXPECT_EQ(expected.size(), 53u);
    const auto& registry = AlgFactory::GetSoftCreators();
    for (const auto& [key, creator] : registry) {
        SCOPED_TRACE(testing::Message() << std::hex << key.first << " kind " << std::dec << key.second);
        auto it = expected.find(key);
        ASSERT_NE(it, expected.end()) << "registered but not in the table";
        // Each creator is called once so the dynamic type and function of its product can be
        // checked.
        std::unique_ptr<Alg> made = creator();
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(std::type_index(typeid(*made)), it->second);
        EXPECT_EQ(made->GetFunc(), key.second);
    }
    for (const auto& [key, cls] : expected)
        EXPECT_EQ(registry.count(key), 1u) << std::hex << key.first << " kind " << std::dec << key.second;
}

// A card class for the routing tests: an encrypting engine that says where it came from.
class CardProbe : public AlgMultiPart {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_ENCRYPT; }
    uint32_t GetBlockSize() const override { return 8; }
};
class CardKeyGenProbe : public AlgGenerateKey {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_GENERATE_KEY; }
    CK_RV Init(const CK_MECHANISM*, const IObjPtr&) override { return CKR_OK; }
    CK_RV Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_OK; }
};

// Routing never touches the token itself: any non-null pointer stands for one.
ICardMechanisms* FakeToken()
{
    static int place;
    // A static, so every call gives the same non-null address.
    return reinterpret_cast<ICardMechanisms*>(&place);
}

IObjPtr Key(bool onToken, unsigned int fid, bool withFid)
{
    // An 8-byte DES session or token key, with CKA_TOKEN stored as one byte and the key file id
    // added only when asked for.
    IObjPtr key = test::SecretKey(test::Bytes(8, 1), CKK_DES);
    key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(onToken));
    if (withFid) key->SetAttr<CKA_VENDOR_KEY_FID>(fid);
    return key;
}

// The card class is used only when the factory has a token, the key has CKA_TOKEN true and it has
// a non-zero key file id. A key meant for the card is never moved to software, and a CKA_TOKEN
// value that is not one byte fails before any routing.
TEST(AlgFactoryTest, RoutingTable)
{
    AlgFactory card(FakeToken());
    // Only CKM_DES_ECB gets a card class, which is why the CKM_DES_CBC row has nothing to route
    // to.
    ASSERT_TRUE(
        card.RegisterHardAlg(CKM_DES_ECB, [](ICardMechanisms*) { return std::unique_ptr<Alg>(new CardProbe); }));
    AlgFactory tokenless;
    struct Row {
        const char* name;
        AlgFactory* factory;
        CK_MECHANISM_TYPE mech;
        IObjPtr key;
        CK_RV rv;
        const char* made;  // "soft", "card" or nullptr
    };
    IObjPtr badToken = Key(false, 0, false);
    badToken->SetAttr(CKA_TOKEN, "ab", 2);  // two bytes: not readable as a boolean
    const std::vector<Row> rows = {
        {"session key", &card, CKM_DES_ECB, Key(false, 0, false), CKR_OK, "soft"},
        {"token key without key file", &card, CKM_DES_ECB, Key(true, 0, false), CKR_OK, "soft"},
        {"token key with key file id 0", &card, CKM_DES_ECB, Key(true, 0, true), CKR_OK, "soft"},
        {"token key with key file", &card, CKM_DES_ECB, Key(true, 0x3F01, true), CKR_OK, "card"},
        {"session key with key file id", &card, CKM_DES_ECB, Key(false, 0x3F01, true), CKR_OK, "soft"},
        {"card key, no card class: no fallback", &card, CKM_DES_CBC, Key(true, 0x3F01, true), QXR_NOT_SUPPORTED,
         nullptr},
        {"card key without a token", &tokenless, CKM_DES_ECB, Key(true, 0x3F01, true), CKR_GENERAL_ERROR, nullptr},
        {"unreadable CKA_TOKEN", &card, CKM_DES_ECB, badToken, QXR_BUFFER_TOO_SMALL, nullptr},
        {"mechanism not registered", &card, CKM_RSA_PKCS, Key(false, 0, false), QXR_NOT_SUPPORTED, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CK_MECHANISM mech{r.mech, nullptr, 0};
        std::unique_ptr<AlgMultiPart> alg;
        EXPECT_EQ(r.factory->CreateEncAlg(&mech, r.key, &alg), r.rv);
        if (!r.made) {
            // Failing rows must leave the output empty.
            EXPECT_EQ(alg, nullptr);
            continue;
        }
        ASSERT_NE(alg, nullptr);
        const bool isCard = dynamic_cast<CardProbe*>(alg.get()) != nullptr;
        EXPECT_EQ(isCard, std::string(r.made) == "card");
        if (!isCard) {
            // Software routing must give the registered soft class for CKM_DES_ECB.
            EXPECT_NE(dynamic_cast<DESECBSoftEnc*>(alg.get()), nullptr);
        }
    }
}

// Key generation routes on CKA_TOKEN alone; no key file id is needed. A token template goes to the
// card class, and a session template goes to the soft AES generator.
TEST(AlgFactoryTest, KeyGenerationRoutesOnCkaTokenAlone)
{
    AlgFactory card(FakeToken());
    ASSERT_TRUE(card.RegisterHardAlg(CKM_AES_KEY_GEN,
                                     [](ICardMechanisms*) { return std::unique_ptr<Alg>(new CardKeyGenProbe); }));
    AlgFactory tokenless;
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    auto templ = [](bool onToken) {
        IObjPtr key = test::SecretKey({}, CKK_AES);
        key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(onToken));
        return key;
    };
    std::unique_ptr<AlgGenerateKey> gen;
    EXPECT_EQ(card.CreateGenerateKeyAlg(&mech, templ(true), &gen), CKR_OK);
    EXPECT_NE(dynamic_cast<CardKeyGenProbe*>(gen.get()), nullptr);
    EXPECT_EQ(card.CreateGenerateKeyAlg(&mech, templ(false), &gen), CKR_OK);
    EXPECT_NE(dynamic_cast<GenerateKeyAESSoft*>(gen.get()), nullptr);
    // Clears gen, so the check below shows that the failing call stored nothing.
    gen.reset();
    EXPECT_EQ(tokenless.CreateGenerateKeyAlg(&mech, templ(true), &gen), CKR_GENERAL_ERROR);
    EXPECT_EQ(gen, nullptr);
}

// Three cases. A 5-byte DES key fails Init with CKR_KEY_SIZE_RANGE, yet the created engine is
// still handed out. A DES key generator given an AES template fails with
// CKR_TEMPLATE_INCONSISTENT, and out keeps its earlier object. A null mechanism, and a null list
// with a null count, are refused.
TEST(AlgFactoryTest, FailedInitOwnership)
{
    AlgFactory factory;
    // Kinds 1 to 7: the object stays with the caller, Init's code is returned.
    CK_MECHANISM des{CKM_DES_ECB, nullptr, 0};
    std::unique_ptr<AlgMultiPart> alg;
    EXPECT_EQ(factory.CreateEncAlg(&des, test::SecretKey(test::Bytes(5)), &alg), CKR_KEY_SIZE_RANGE);
    EXPECT_NE(alg, nullptr);
    // Kinds 8 to 13: the object is dropped and *out left as it was.
    CK_MECHANISM gen{CKM_DES_KEY_GEN, nullptr, 0};
    // out owns before; only the address is kept to show the failed call did not replace it.
    auto before = new GenerateKeyDESSoft;
    std::unique_ptr<AlgGenerateKey> out(before);
    EXPECT_EQ(factory.CreateGenerateKeyAlg(&gen, test::SecretKey({}, CKK_AES), &out), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(out.get(), before);
    // No software class serves sign-with-recovery.
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(factory.CreateSignRecoveryAlg(&rsa, test::SecretKey({}), &alg), QXR_NOT_SUPPORTED);
    EXPECT_EQ(factory.CreateEncAlg(nullptr, test::SecretKey({}), &alg), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(factory.GetMechanismList(nullptr, nullptr), CKR_GENERAL_ERROR);
}

class VendorProbe : public CardProbe {};
class VendorProbe2 : public CardProbe {};
class NotAnEngine : public Alg {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_ENCRYPT; }
    CK_RV Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_OK; }
};

// Registers only in the vendor range, so the fixed table is not affected. The kind is taken from
// the made object's GetFunc, so a later creator for the same key replaces the first. A creator
// that makes nothing, or that makes an Alg that is not a multi-part engine, is refused. The same
// mechanism under decrypt stays unsupported.
TEST(AlgFactoryTest, RegistrationRules)
{
    constexpr CK_MECHANISM_TYPE kVendor = CKM_VENDOR_DEFINED + 0x7E57;
    EXPECT_TRUE(AlgFactory::RegisterSoftAlg(kVendor, [] { return std::unique_ptr<Alg>(new VendorProbe); }));
    EXPECT_TRUE(AlgFactory::RegisterSoftAlg(kVendor, [] { return std::unique_ptr<Alg>(new VendorProbe2); }));
    std::unique_ptr<Alg> made;
    CK_MECHANISM mech{kVendor, nullptr, 0};
    ASSERT_EQ(AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_ENCRYPT, &made), CKR_OK);
    EXPECT_NE(dynamic_cast<VendorProbe2*>(made.get()), nullptr);  // the later one replaced the first
    EXPECT_FALSE(AlgFactory::RegisterSoftAlg(kVendor + 1, [] { return std::unique_ptr<Alg>(); }));
    EXPECT_FALSE(AlgFactory::RegisterSoftAlg(kVendor + 1, [] { return std::unique_ptr<Alg>(new NotAnEngine); }));
    EXPECT_EQ(AlgFactory::CreateSoftAlg(&mech, QX_MECH_FUNC_DECRYPT, &made), QXR_NOT_SUPPORTED);
    // Removes the row so the shared registry again holds exactly the table for
    // HoldsExactlyTheTable, whatever the test order.
    AlgFactory::GetSoftCreators().erase({kVendor, QX_MECH_FUNC_ENCRYPT});
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The PIN hash is SHA-1 of the PIN then its length big-endian: the same bytes
// as a factory without a token asked for CKM_SHA_1.
TEST(AlgFactoryTest, TokenlessSha1MatchesThePinHash)
{
    const std::string pin = "1234";
    AlgFactory factory;
    CK_MECHANISM mech{CKM_SHA_1, nullptr, 0};
    std::unique_ptr<AlgMultiPart> sha1;
    ASSERT_EQ(factory.CreateDigestAlg(&mech, &sha1), CKR_OK);
    EXPECT_NE(dynamic_cast<SHA1Soft*>(sha1.get()), nullptr);
    test::Bytes digest(20);
    uint32_t len = 20;
    ASSERT_EQ(sha1->Do(reinterpret_cast<const uint8_t*>(pin.data()), uint32_t(pin.size()), digest.data(), &len),
              CKR_OK);
    // "1234" has length 4, giving 00 00 00 04 after the 20 digest bytes, 24 bytes in all.
    digest.insert(digest.end(), {0, 0, 0, 4});
    EXPECT_EQ(GetPinHash(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()), digest);
}

}  // namespace
}  // namespace qx
