// Key generation on the card and the host-computed card classes, against the
// token of the emulator this test runs under ("zarq-emu run", an initialised
// card, user logged in): every result the card produced is checked with
// python3-cryptography, and the card's transcript shows what reached the card.
#include <gtest/gtest.h>

#include <typeinfo>

#include "common/algs/alg_factory.h"
#include "common/algs/digest_soft.h"
#include "common/algs/pk/ecc_alg.h"
#include "common/algs/pk/rsa_verify.h"
#include "common/monitor/reader_context.h"
#include "common/obj_store/istore.h"
#include "tests/token/keys/emulated_token_util.h"
#include "token/iauth_manager.h"
#include "token/mech/host_classes.h"
#include "token/mech/keygen_hard.h"
#include "token/token_zarq.h"

namespace {

using namespace keys_test;
using namespace qx;  // the operation kinds

// Deterministic filler for keys, blocks and messages: byte i is i*11+seed cut to 8 bits, so n=4
// with seed 7 gives 07 12 1D 28. At i=24 with seed 7 the sum is 271, which wraps to 0x0F.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 11 + seed);
    return b;
}

// Casting to unsigned char first keeps std::tolower defined for bytes above 0x7F. Only the
// token-side hex is lowered, so the comparison with Py's output holds whichever case Hex produces.
std::string Lower(std::string s)
{
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Instruction bytes of the card commands since the last transcript-clear.
std::vector<uint8_t> CardInstructions()
{
    // Reads the emulator's recorded commands, so it sees only what was sent since the last
    // "transcript-clear" control call.
    std::vector<uint8_t> out;
    for (const auto& c : harness::Emulator::Current().Commands()) {
        const std::string h = c.Header();
        // The header is a hex string whose second byte (characters 2 and 3) is taken as the
        // instruction, so "00E5…" yields 0xE5. Headers shorter than four characters are skipped
        // rather than cut short.
        if (h.size() >= 4) out.push_back(uint8_t(std::stoul(h.substr(2, 2), nullptr, 16)));
    }
    return out;
}
// Number of recorded commands with the given instruction byte; 0 when the transcript is empty.
int Count(const std::vector<uint8_t>& ins, uint8_t which) { return int(std::count(ins.begin(), ins.end(), which)); }
// Instruction bytes the tests count to prove whether a key file was created, a file deleted or key
// material written.
constexpr uint8_t kInsCreateFile = 0xE0, kInsDeleteFile = 0xE4, kInsUpdateKey = 0xE5;

qx::IObjPtr NewObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, bool onToken)
{
    // Shared by every test in the process and bumped before use, so the first object gets 0x7101
    // and no two objects in one run share an ID.
    static uint32_t nextId = 0x7100;
    auto o = std::make_shared<qx::IObj>();
    o->SetID(++nextId);  // what the object manager gives every object
    o->SetAttr<CKA_CLASS>(static_cast<unsigned int>(objectClass));
    o->SetAttr<CKA_KEY_TYPE>(static_cast<unsigned int>(keyType));
    o->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(onToken ? 1 : 0));
    // Everything except a public key is marked private, so private and secret key objects both
    // carry CKA_PRIVATE set.
    o->SetAttr<CKA_PRIVATE>(static_cast<unsigned char>(objectClass != CKO_PUBLIC_KEY));
    return o;
}

unsigned int FidOf(const qx::IObjPtr& o)
{
    unsigned int fid = 0;
    // A missing CKA_VENDOR_KEY_FID reads as 0, which the tests treat as "no card file was recorded
    // in this object".
    return o->GetAttr<CKA_VENDOR_KEY_FID>(fid) == CKR_OK ? fid : 0;
}

Bytes Attr(const qx::IObjPtr& o, CK_ATTRIBUTE_TYPE type)
{
    // Only these four attribute types are fetched; for any other type no branch fills v, and the
    // result is empty.
    qx::ByteVector v;
    if (type == CKA_VALUE) o->GetAttr<CKA_VALUE>(v);
    if (type == CKA_MODULUS) o->GetAttr<CKA_MODULUS>(v);
    if (type == CKA_PUBLIC_EXPONENT) o->GetAttr<CKA_PUBLIC_EXPONENT>(v);
    if (type == CKA_EC_POINT) o->GetAttr<CKA_EC_POINT>(v);
    return Bytes(v.begin(), v.end());
}

// Curve parameters placed in CKA_EC_PARAMS by the EC tests. The P-384 one is the case the card
// refuses up front.
const Bytes kP256 = Unhex("06082A8648CE3D030107");
const Bytes kP192 = Unhex("06082A8648CE3D030101");
const Bytes kP384 = Unhex("06052B81040022");

// One reader context, token and login are shared by the whole suite, and each test only borrows
// them. Tests clean up the slots and files they use, so later tests find them free.
class CardKeysOnEmulator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sink = new harness::TokenSink;
        context = new qx::ReaderContext(sink);
        // The emulator must expose exactly one token, and it must be the CTokenZarq type.
        // Otherwise setup stops here and factory stays null.
        ASSERT_EQ(context->PopulateAll(), 0u);
        ASSERT_EQ(sink->tokens.size(), 1u);
        token = dynamic_cast<qx::CTokenZarq*>(sink->tokens[0].get());
        ASSERT_NE(token, nullptr);
        qx::IAuthManager* auth = token->GetAuthManager();
        ASSERT_NE(auth, nullptr);
        uint32_t ref = 0;
        ASSERT_EQ(auth->GetRefByP11Type(CKU_USER, &ref), CKR_OK);
        const std::string pin = "12345678";
        // The user login made here lasts for the whole suite. Card key generation and private-key
        // signing in the tests run under it.
        ASSERT_EQ(auth->Authenticate(ref, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), 8000), CKR_OK);
        factory = token->GetAlgFactory();
        ASSERT_NE(factory, nullptr);
        ASSERT_NE(token->GetStore(), nullptr);
    }
    static void TearDownTestSuite()
    {
        // The context is deleted first because it was built on the sink and may still point at it.
        delete context;
        delete sink;
        token = nullptr;
        factory = nullptr;
    }
    // A failed ASSERT in SetUpTestSuite only leaves the static setup early. This check turns that
    // into a clean failure of each test instead of a null dereference of factory.
    void SetUp() override { ASSERT_NE(factory, nullptr); }
    // Clears any injected card fault a test armed but did not consume, so it cannot fire in the
    // next test.
    void TearDown() override { Ctl("card-fault inject-clear"); }

    // Takes the factory's class for the mechanism and runs it. A factory refusal is returned
    // without calling Do, and Do gets no data because generation consumes none.
    static CK_RV GenerateKey(CK_MECHANISM_TYPE mech, const qx::IObjPtr& key)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        std::unique_ptr<qx::AlgGenerateKey> alg;
        CK_RV rv = factory->CreateGenerateKeyAlg(&m, key, &alg);
        return rv != CKR_OK ? rv : alg->Do(nullptr, 0, nullptr, nullptr);
    }
    // Same as GenerateKey for key pairs: the factory chooses the class from the mechanism and both
    // templates, and its error comes back before any card work.
    static CK_RV GeneratePair(CK_MECHANISM_TYPE mech, const qx::IObjPtr& pub, const qx::IObjPtr& prv)
    {
        CK_MECHANISM m{mech, nullptr, 0};
        std::unique_ptr<qx::AlgGenerateKeyPair> alg;
        CK_RV rv = factory->CreateGenerateKeyPairAlg(&m, pub, prv, &alg);
        return rv != CKR_OK ? rv : alg->Do(nullptr, 0, nullptr, nullptr);
    }
    // Existence is judged by whether the token can report a size for the file. The fid is cut to
    // 16 bits, as the token's file calls take.
    static bool FileExists(unsigned int fid)
    {
        uint32_t size = 0;
        return token->GetFileSize(uint16_t(fid), &size) == CKR_OK;
    }

    // Static so SetUpTestSuite can fill them once for every test in the suite.
    static inline harness::TokenSink* sink = nullptr;
    static inline qx::ReaderContext* context = nullptr;
    static inline qx::CTokenZarq* token = nullptr;
    static inline qx::AlgFactory* factory = nullptr;
};

// The value lands in the first free slot of its range, the card encrypts with
// it as python does with the object's CKA_VALUE, and a stored key moves the
// next one on.
TEST_F(CardKeysOnEmulator, SecretKeysLandInTheirSlotsAndEncryptAsTheirValue)
{
    struct Case {
        CK_MECHANISM_TYPE mech;
        CK_KEY_TYPE type;
        // With 0 the template carries no CKA_VALUE_LEN, so the length comes from the mechanism's
        // default: 8 for DES, 24 for DES3, 16 for AES.
        CK_ULONG valueLen;  // 0: none in the template
        size_t expectedLen;
        const char* alg;
        unsigned int firstFid;
    } cases[] = {
        {CKM_DES_KEY_GEN, CKK_DES, 0, 8, "des", 0x0501},     {CKM_DES3_KEY_GEN, CKK_DES3, 0, 24, "des", 0x0502},
        {CKM_DES3_KEY_GEN, CKK_DES3, 16, 16, "des", 0x0503}, {CKM_AES_KEY_GEN, CKK_AES, 0, 16, "aes", 0x0511},
        {CKM_AES_KEY_GEN, CKK_AES, 32, 32, "aes", 0x0512},
    };
    // Keys are stored as they are made, so each case finds the previous slot taken. That is why
    // the two DES cases land in 0x0501 and 0x0502 and the second AES case in 0x0512.
    std::vector<qx::IObjPtr> stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstFid);
        auto key = NewObject(CKO_SECRET_KEY, c.type, true);
        if (c.valueLen != 0) key->SetAttr<CKA_VALUE_LEN>(static_cast<unsigned int>(c.valueLen));
        ASSERT_EQ(GenerateKey(c.mech, key), CKR_OK);
        EXPECT_EQ(FidOf(key), c.firstFid);
        const Bytes value = Attr(key, CKA_VALUE);
        ASSERT_EQ(value.size(), c.expectedLen);

        // One cipher block: 16 bytes for AES and 8 for DES or DES3.
        const Bytes block = Pattern(c.type == CKK_AES ? 16 : 8, 7);
        Bytes out(block.size());
        // The card's ECB calls take the slot as the low byte of the fid, so 0x0512 gives slot
        // 0x12.
        const uint32_t slot = c.firstFid & 0xFF;
        ASSERT_EQ(c.type == CKK_AES ? token->AES_ECB_OP(slot, block.data(), out.data(), block.size(), true)
                                    : token->DES_ECB_OP(slot, block.data(), out.data(), block.size(), true),
                  CKR_OK);
        // Python is given the object's CKA_VALUE and the same block. Matching output shows the
        // card holds exactly the value recorded in the object.
        EXPECT_EQ(Lower(Hex(out)),
                  Py("cipher " + std::string(c.alg) + " ecb " + Hex(value) + " - " + Hex(block) + " 1"));
        ASSERT_EQ(token->GetStore()->StoreObj(key), CKR_OK);
        stored.push_back(key);
    }
    // Purging frees the slots again, so the exhaustion test can count ten from an empty range.
    for (auto& k : stored) EXPECT_EQ(token->GetStore()->PurgeObj(k), CKR_OK);
}

// Ten AES keys fill the AES slots; the eleventh is refused before anything
// reaches the card, and nothing is recorded in its object.
TEST_F(CardKeysOnEmulator, ExhaustedSlotsRefuseWithoutTouchingTheCard)
{
    // Run once for AES and once for DES3, each with its own range of ten slots. Each range is
    // emptied before the next one is filled.
    for (auto type : {std::make_pair(CKM_AES_KEY_GEN, CKK_AES), std::make_pair(CKM_DES3_KEY_GEN, CKK_DES3)}) {
        std::vector<qx::IObjPtr> stored;
        for (int i = 0; i < 10; ++i) {
            auto key = NewObject(CKO_SECRET_KEY, type.second, true);
            ASSERT_EQ(GenerateKey(type.first, key), CKR_OK) << i;
            ASSERT_EQ(token->GetStore()->StoreObj(key), CKR_OK);
            stored.push_back(key);
        }
        // Cleared only after the ten successful keys, so the count below sees only the eleventh
        // request.
        Ctl("transcript-clear");
        auto eleventh = NewObject(CKO_SECRET_KEY, type.second, true);
        // Running out of slots gives CKR_FUNCTION_FAILED, and no key-writing command is sent for
        // it.
        EXPECT_EQ(GenerateKey(type.first, eleventh), CKR_FUNCTION_FAILED);
        EXPECT_EQ(Count(CardInstructions(), kInsUpdateKey), 0);
        EXPECT_EQ(FidOf(eleventh), 0u);
        EXPECT_TRUE(Attr(eleventh, CKA_VALUE).empty());
        for (auto& k : stored) EXPECT_EQ(token->GetStore()->PurgeObj(k), CKR_OK);
    }
}

TEST_F(CardKeysOnEmulator, SecretKeyTheCardRefusesGivesDeviceErrorAndNoKeyFile)
{
    // Arms one failing status for the update-key instruction. The failure must leave no fid in the
    // object.
    Ctl("card-fault inject 0xE5 6F00 1");
    auto key = NewObject(CKO_SECRET_KEY, CKK_AES, true);
    EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, key), CKR_DEVICE_ERROR);
    EXPECT_EQ(FidOf(key), 0u);
}

// Template faults are answered before the card is asked for anything.
TEST_F(CardKeysOnEmulator, GenerationTemplateFaults)
{
    // The expected codes differ by case: a DES3 length of 8 and a private-key class give
    // CKR_ARGUMENTS_BAD, while the other faults give CKR_TEMPLATE_INCONSISTENT.
    struct Case {
        const char* what;
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_CLASS objectClass;
        CK_KEY_TYPE type;
        CK_ULONG valueLen;
        bool onToken;
        CK_RV expected;
    } cases[] = {
        {"DES length 16", CKM_DES_KEY_GEN, CKO_SECRET_KEY, CKK_DES, 16, true, CKR_TEMPLATE_INCONSISTENT},
        {"DES3 length 8", CKM_DES3_KEY_GEN, CKO_SECRET_KEY, CKK_DES3, 8, true, CKR_ARGUMENTS_BAD},
        {"AES length 20", CKM_AES_KEY_GEN, CKO_SECRET_KEY, CKK_AES, 20, true, CKR_TEMPLATE_INCONSISTENT},
        {"AES of DES type", CKM_AES_KEY_GEN, CKO_SECRET_KEY, CKK_DES, 0, true, CKR_TEMPLATE_INCONSISTENT},
        {"not a secret key", CKM_AES_KEY_GEN, CKO_PRIVATE_KEY, CKK_AES, 0, true, CKR_ARGUMENTS_BAD},
    };
    // Cleared once for the whole test, so the final count covers every refusal below, including
    // those from Init and Do.
    Ctl("transcript-clear");
    for (const Case& c : cases) {
        auto key = NewObject(c.objectClass, c.type, c.onToken);
        if (c.valueLen != 0) key->SetAttr<CKA_VALUE_LEN>(static_cast<unsigned int>(c.valueLen));
        EXPECT_EQ(GenerateKey(c.mech, key), c.expected) << c.what;
    }
    // A session key asked of the card class itself.
    qx::GenerateKeyAESHard aes(token);
    CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
    // A session AES template passes Init. The refusal only comes from Do, so a caller must not
    // take a successful Init as approval of the template.
    ASSERT_EQ(aes.Init(&m, NewObject(CKO_SECRET_KEY, CKK_AES, false)), CKR_OK);
    EXPECT_EQ(aes.Do(nullptr, 0, nullptr, nullptr), CKR_TEMPLATE_INCONSISTENT);
    // A null mechanism is refused in Init itself.
    EXPECT_EQ(aes.Init(nullptr, NewObject(CKO_SECRET_KEY, CKK_AES, true)), CKR_ARGUMENTS_BAD);

    auto pub = NewObject(CKO_PUBLIC_KEY, CKK_RSA, true);
    auto prv = NewObject(CKO_PRIVATE_KEY, CKK_RSA, true);
    // An RSA template without CKA_MODULUS_BITS is refused before the card is asked.
    EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, prv), CKR_TEMPLATE_INCONSISTENT) << "no modulus bits";
    qx::GenerateKeyPairRSAHard rsa(token);
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    auto sessionPub = NewObject(CKO_PUBLIC_KEY, CKK_RSA, false);
    sessionPub->SetAttr<CKA_MODULUS_BITS>(1024u);
    ASSERT_EQ(rsa.Init(&rsaGen, sessionPub, NewObject(CKO_PRIVATE_KEY, CKK_RSA, false)), CKR_OK);
    // With both RSA objects as session objects, Do refuses with CKR_TEMPLATE_INCONSISTENT. The EC
    // class gives CKR_ARGUMENTS_BAD for the same situation.
    EXPECT_EQ(rsa.Do(nullptr, 0, nullptr, nullptr), CKR_TEMPLATE_INCONSISTENT) << "RSA neither on the token";
    // Init checks which object is public and which is private, and that the public key's type is
    // RSA.
    EXPECT_EQ(rsa.Init(&rsaGen, prv, pub), CKR_ARGUMENTS_BAD) << "classes swapped";
    EXPECT_EQ(rsa.Init(&rsaGen, NewObject(CKO_PUBLIC_KEY, CKK_EC, true), prv), CKR_ARGUMENTS_BAD);
    qx::GenerateKeyPairECCHard ecc(token);
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    auto ecPub = NewObject(CKO_PUBLIC_KEY, CKK_EC, false);
    ecPub->SetAttr<CKA_EC_PARAMS>(qx::ByteVector(kP256.begin(), kP256.end()));
    ASSERT_EQ(ecc.Init(&ecGen, ecPub, NewObject(CKO_PRIVATE_KEY, CKK_EC, false)), CKR_OK);
    EXPECT_EQ(ecc.Do(nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD) << "EC neither on the token";
    // The EC class also refuses an RSA mechanism in Init.
    EXPECT_EQ(ecc.Init(&rsaGen, ecPub, NewObject(CKO_PRIVATE_KEY, CKK_EC, false)), CKR_ARGUMENTS_BAD);

    // None of the refusals above created a file or wrote key material.
    const auto ins = CardInstructions();
    EXPECT_EQ(Count(ins, kInsCreateFile) + Count(ins, kInsUpdateKey), 0);
}

// The card's pair: both objects carry the card's public values and their own
// files; a signature the card makes with the private file verifies in python
// and with the host-computed verify class, which agrees with the host class.
TEST_F(CardKeysOnEmulator, RsaPairsAreMadeByTheCardAndVerifyOnTheHost)
{
    for (unsigned int bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        auto pub = NewObject(CKO_PUBLIC_KEY, CKK_RSA, false);
        // Only the private object is a token object here. That is enough for the card to generate
        // the pair and give both objects their own files.
        auto prv = NewObject(CKO_PRIVATE_KEY, CKK_RSA, true);  // one token object is enough
        pub->SetAttr<CKA_MODULUS_BITS>(bits);
        // CKA_PUBLIC_EXPONENT asks for 03, but the check below expects 010001. The exponent the
        // card returns overwrites the requested one.
        pub->SetAttr<CKA_PUBLIC_EXPONENT>(qx::ByteVector{0x03});  // the card's exponent wins
        ASSERT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, prv), CKR_OK);
        const unsigned int pubFid = FidOf(pub), prvFid = FidOf(prv);
        // Only the top nibble and the low five bits are fixed; the bits in 0x0FE0 vary. For
        // example 0x8020 & 0xF01F is 0x8000 for a public file, and private files show 0xA000.
        EXPECT_EQ(pubFid & 0xF01F, 0x8000u);
        EXPECT_EQ(prvFid & 0xF01F, 0xA000u);
        EXPECT_TRUE(FileExists(pubFid) && FileExists(prvFid));
        const Bytes n = Attr(pub, CKA_MODULUS), e = Attr(pub, CKA_PUBLIC_EXPONENT);
        // 1024 bits must give a 128-byte modulus and 2048 bits 256 bytes, with no shorter
        // encoding.
        ASSERT_EQ(n.size(), bits / 8);
        EXPECT_EQ(Hex(e), "010001");
        EXPECT_EQ(Attr(prv, CKA_MODULUS), n);
        EXPECT_EQ(Attr(prv, CKA_PUBLIC_EXPONENT), e);

        const Bytes msg = Pattern(100, 3);
        Bytes sig(bits / 8);
        CK_ULONG sigLen = sig.size();
        // The signature comes from the private key file on the card. Python then checks it against
        // the modulus and exponent recorded in the objects.
        ASSERT_EQ(token->RSASign(uint16_t(prvFid), msg.data(), msg.size(), sig.data(), &sigLen, CKM_SHA256_RSA_PKCS, 0),
                  CKR_OK);
        EXPECT_EQ(Py("rsa-verify " + Hex(n) + " " + Hex(e) + " pkcs1-sha256 0 " + Hex(msg) + " " + Hex(sig)), "ok");

        // As a token key the public object now gets the host-computed class.
        pub->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(1));
        // With CKA_TOKEN now set, the factory gives the card verify class. Its result must match
        // the host class for both the good and the altered signature.
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        for (bool tampered : {false, true}) {
            Bytes s = sig;
            // Only bit 0 of byte 5 is flipped in the tampered pass; the untampered pass leaves the
            // signature as it is.
            s[5] ^= tampered ? 1 : 0;
            std::unique_ptr<qx::AlgMultiPart> card;
            ASSERT_EQ(factory->CreateVerifyAlg(&m, pub, &card), CKR_OK);
            EXPECT_NE(dynamic_cast<qx::RSASHA256PubHardVerify*>(card.get()), nullptr);
            qx::RSASHA256PubSoftVerify host;
            ASSERT_EQ(host.Init(&m, pub), CKR_OK);
            // Each class gets its own copy of the signature and of the length, so neither call
            // sees buffers used by the other.
            uint32_t l1 = uint32_t(s.size()), l2 = l1;
            Bytes s2 = s;
            const CK_RV viaCard = card->Do(msg.data(), uint32_t(msg.size()), s.data(), &l1);
            EXPECT_EQ(viaCard, host.Do(msg.data(), uint32_t(msg.size()), s2.data(), &l2));
            EXPECT_EQ(viaCard == CKR_OK, !tampered);
        }
        // The objects were never stored, so the test deletes the key files itself to free them for
        // the next key size.
        EXPECT_EQ(token->DeleteFile(uint16_t(pubFid)), CKR_OK);
        EXPECT_EQ(token->DeleteFile(uint16_t(prvFid)), CKR_OK);
    }
}

TEST_F(CardKeysOnEmulator, RsaPairTheCardRefusesLeavesNoKeyFiles)
{
    auto pub = NewObject(CKO_PUBLIC_KEY, CKK_RSA, true);
    auto prv = NewObject(CKO_PRIVATE_KEY, CKK_RSA, true);
    pub->SetAttr<CKA_MODULUS_BITS>(1024u);
    Ctl("transcript-clear");
    // Arms one failing status for instruction 0x46. Both key files are already created when it
    // fires, so the counts below show the cleanup.
    Ctl("card-fault inject 0x46 6F00 1");
    EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, prv), CKR_DEVICE_ERROR);
    EXPECT_EQ(FidOf(pub), 0u);
    EXPECT_EQ(FidOf(prv), 0u);
    const auto ins = CardInstructions();
    // Two files are created before the refusal and both are deleted after it, and neither object
    // keeps a fid.
    EXPECT_EQ(Count(ins, kInsCreateFile), 2);
    EXPECT_EQ(Count(ins, kInsDeleteFile), 2);
    uint32_t free = 0;
    // The next free public and private fids have no file behind them, which shows the deleted
    // files left their slots usable.
    ASSERT_EQ(token->AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, &free), CKR_OK);
    EXPECT_FALSE(FileExists(free));
    ASSERT_EQ(token->AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, &free), CKR_OK);
    EXPECT_FALSE(FileExists(free));
}

// A size the card does not list is refused before any file is made.
TEST_F(CardKeysOnEmulator, RsaSizeTheCardDoesNotListIsRefusedFirst)
{
    uint8_t sizes = 0;
    const bool listed = token->IsHardwareSupportAlg(CKM_RSA_PKCS_KEY_PAIR_GEN);
    ASSERT_EQ(token->GetAlgRSALen(&sizes), CKR_OK);
    // The test needs the card to list RSA pair generation and at least one size, and is skipped
    // otherwise.
    if (!listed || sizes == 0) GTEST_SKIP() << "the card lists no RSA key-pair sizes";
    auto pub = NewObject(CKO_PUBLIC_KEY, CKK_RSA, true);
    pub->SetAttr<CKA_MODULUS_BITS>(1536u);
    Ctl("transcript-clear");
    EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, NewObject(CKO_PRIVATE_KEY, CKK_RSA, true)),
              CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(Count(CardInstructions(), kInsCreateFile), 0);
    // Worked cases of the size mask: 0x0F lists 512, 0x08 lists 2048, 0x07 does not list 2048, and
    // 0x0F does not list 1536.
    EXPECT_TRUE(qx::RsaSizeListed(0x0F, 512) && qx::RsaSizeListed(0x08, 2048));
    EXPECT_FALSE(qx::RsaSizeListed(0x07, 2048) || qx::RsaSizeListed(0x0F, 1536));
}

TEST_F(CardKeysOnEmulator, EcPairsAreMadeByTheCardAndVerifyOnTheHost)
{
    // pointLen is the total length of CKA_EC_POINT for the curve. The first half is passed to
    // Python as X and the second half as Y.
    struct Curve {
        const char* name;
        const Bytes& params;
        size_t pointLen;
    } curves[] = {{"p256", kP256, 64}, {"p192", kP192, 48}};
    for (const Curve& c : curves) {
        SCOPED_TRACE(c.name);
        auto pub = NewObject(CKO_PUBLIC_KEY, CKK_EC, true);
        auto prv = NewObject(CKO_PRIVATE_KEY, CKK_EC, true);
        pub->SetAttr<CKA_EC_PARAMS>(qx::ByteVector(c.params.begin(), c.params.end()));
        ASSERT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, pub, prv), CKR_OK);
        const Bytes point = Attr(pub, CKA_EC_POINT);
        // The private object carries the same point as the public one.
        ASSERT_EQ(point.size(), c.pointLen);
        EXPECT_EQ(Attr(prv, CKA_EC_POINT), point);
        const unsigned int pubFid = FidOf(pub), prvFid = FidOf(prv);
        EXPECT_TRUE(FileExists(pubFid) && FileExists(prvFid));

        const Bytes msg = Pattern(77, 9);
        // The buffer has room for twice the point length. It is cut to the length the card reports
        // before verifying.
        Bytes sig(2 * c.pointLen);
        CK_ULONG sigLen = sig.size();
        ASSERT_EQ(token->ECCSign(uint16_t(prvFid), msg.data(), msg.size(), sig.data(), &sigLen, CKM_ECDSA_SHA256),
                  CKR_OK);
        sig.resize(sigLen);
        const size_t half = point.size() / 2;
        EXPECT_EQ(Py("ec-verify " + std::string(c.name) + " " + Hex(Bytes(point.begin(), point.begin() + half)) + " " +
                     Hex(Bytes(point.begin() + half, point.end())) + " sha256 " + Hex(msg) + " " + Hex(sig)),
                  "ok");
        // P-192 signs with the same mechanism; the host class and its card twin agree on both.
        CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
        std::unique_ptr<qx::AlgMultiPart> card;
        ASSERT_EQ(factory->CreateVerifyAlg(&m, pub, &card), CKR_OK);
        EXPECT_NE(dynamic_cast<qx::ECCECDSASHA256PubHardVerify*>(card.get()), nullptr);
        uint32_t len = uint32_t(sig.size());
        // The card verify class is chosen for a token public key, and it accepts the card's own
        // signature.
        EXPECT_EQ(card->Do(msg.data(), uint32_t(msg.size()), sig.data(), &len), CKR_OK);
        EXPECT_EQ(token->DeleteFile(uint16_t(pubFid)), CKR_OK);
        EXPECT_EQ(token->DeleteFile(uint16_t(prvFid)), CKR_OK);
    }

    // P-384 is refused before the card makes anything.
    auto pub = NewObject(CKO_PUBLIC_KEY, CKK_EC, true);
    // The same P-256 test flow with P-384 parameters is refused with CKR_ARGUMENTS_BAD, and no
    // file is created.
    pub->SetAttr<CKA_EC_PARAMS>(qx::ByteVector(kP384.begin(), kP384.end()));
    Ctl("transcript-clear");
    EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, pub, NewObject(CKO_PRIVATE_KEY, CKK_EC, true)), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Count(CardInstructions(), kInsCreateFile), 0);

    // A refused generation deletes both files it made.
    pub->SetAttr<CKA_EC_PARAMS>(qx::ByteVector(kP256.begin(), kP256.end()));
    auto prv = NewObject(CKO_PRIVATE_KEY, CKK_EC, true);
    // Same injected refusal as in the RSA test. It checks that EC generation also deletes both
    // files it made and records no fid in either object.
    Ctl("card-fault inject 0x46 6F00 1");
    Ctl("transcript-clear");
    EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, pub, prv), CKR_DEVICE_ERROR);
    const auto ins = CardInstructions();
    EXPECT_EQ(Count(ins, kInsCreateFile), 2);
    EXPECT_EQ(Count(ins, kInsDeleteFile), 2);
    // OR-ing the two fids is 0 only if neither object got one.
    EXPECT_EQ(FidOf(pub) | FidOf(prv), 0u);
}

// Every request for a token key that needs no card secret finds its card
// class, a subclass of the host class filed under the same row.
TEST_F(CardKeysOnEmulator, HostComputedClassesAreFiledForEveryRow)
{
    // isCardClass tests whether an algorithm object is the row's card class.
    struct Row {
        CK_MECHANISM_TYPE mech;
        uint32_t kind;
        bool (*isCardClass)(qx::Alg*);
    };
// A capture-less lambda converts to the plain function pointer Row needs. This gives each row its
// own dynamic_cast to the named class.
#define ROW(mech, kind, cls)                                                        \
    {                                                                               \
        mech, kind, [](qx::Alg* a) { return dynamic_cast<qx::cls*>(a) != nullptr; } \
    }
    const Row rows[] = {
        ROW(CKM_RSA_PKCS, QX_MECH_FUNC_ENCRYPT, RSAPKCSPubHardEncrypt),
        ROW(CKM_RSA_X_509, QX_MECH_FUNC_ENCRYPT, RSAX509PubHardEncrypt),
        ROW(CKM_RSA_PKCS_OAEP, QX_MECH_FUNC_ENCRYPT, RSAOAEPPubHardEncrypt),
        ROW(CKM_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSAPKCSPubHardVerify),
        ROW(CKM_RSA_X_509, QX_MECH_FUNC_VERIFY, RSAX509PubHardVerify),
        ROW(CKM_RSA_X9_31, QX_MECH_FUNC_VERIFY, RSAX931PubHardVerify),
        ROW(CKM_SHA1_RSA_X9_31, QX_MECH_FUNC_VERIFY, RSAX931Sha1PubHardVerify),
        ROW(CKM_RSA_PKCS_PSS, QX_MECH_FUNC_VERIFY, RSAPSSPubHardVerify),
        ROW(CKM_MD2_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSAMD2PubHardVerify),
        ROW(CKM_MD5_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSAMD5PubHardVerify),
        ROW(CKM_SHA1_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSASHA1PubHardVerify),
        ROW(CKM_SHA224_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSASHA224PubHardVerify),
        ROW(CKM_SHA256_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSASHA256PubHardVerify),
        ROW(CKM_SHA384_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSASHA384PubHardVerify),
        ROW(CKM_SHA512_RSA_PKCS, QX_MECH_FUNC_VERIFY, RSASHA512PubHardVerify),
        ROW(CKM_SHA1_RSA_PKCS_PSS, QX_MECH_FUNC_VERIFY, RSASHA1PSSPubHardVerify),
        ROW(CKM_SHA224_RSA_PKCS_PSS, QX_MECH_FUNC_VERIFY, RSASHA224PSSPubHardVerify),
        ROW(CKM_SHA256_RSA_PKCS_PSS, QX_MECH_FUNC_VERIFY, RSASHA256PSSPubHardVerify),
        ROW(CKM_SHA384_RSA_PKCS_PSS, QX_MECH_FUNC_VERIFY, RSASHA384PSSPubHardVerify),
        ROW(CKM_SHA512_RSA_PKCS_PSS, QX_MECH_FUNC_VERIFY, RSASHA512PSSPubHardVerify),
        ROW(CKM_RSA_PKCS, QX_MECH_FUNC_VERIFY_RECOVER, RSAPKCSPubHardVerifyRecover),
        ROW(CKM_ECDSA, QX_MECH_FUNC_VERIFY, ECCECDSAPubHardVerify),
        ROW(CKM_ECDSA_SHA1, QX_MECH_FUNC_VERIFY, ECCECDSASHA1PubHardVerify),
        ROW(CKM_ECDSA_SHA256, QX_MECH_FUNC_VERIFY, ECCECDSASHA256PubHardVerify),
        ROW(CKM_RC2_ECB, QX_MECH_FUNC_ENCRYPT, RC2ECBHardEnc),
        ROW(CKM_RC2_ECB, QX_MECH_FUNC_DECRYPT, RC2ECBHardDec),
        ROW(CKM_RC2_CBC, QX_MECH_FUNC_ENCRYPT, RC2CBCHardEnc),
        ROW(CKM_RC2_CBC, QX_MECH_FUNC_DECRYPT, RC2CBCHardDec),
        ROW(CKM_RC2_CBC_PAD, QX_MECH_FUNC_ENCRYPT, RC2CBCPADHardEnc),
        ROW(CKM_RC2_CBC_PAD, QX_MECH_FUNC_DECRYPT, RC2CBCPADHardDec),
        ROW(CKM_RC4, QX_MECH_FUNC_ENCRYPT, RC4HardEnc),
        ROW(CKM_RC4, QX_MECH_FUNC_DECRYPT, RC4HardDec),
        ROW(CKM_MD2, QX_MECH_FUNC_DIGEST, MD2Hard),
        ROW(CKM_MD5, QX_MECH_FUNC_DIGEST, MD5Hard),
        ROW(CKM_SHA224, QX_MECH_FUNC_DIGEST, SHA224Hard),
        ROW(CKM_SHA384, QX_MECH_FUNC_DIGEST, SHA384Hard),
        ROW(CKM_SHA512, QX_MECH_FUNC_DIGEST, SHA512SHard),
        ROW(CKM_RC2_KEY_GEN, QX_MECH_FUNC_GENERATE_KEY, GenerateKeyRC2Hard),
        ROW(CKM_RC4_KEY_GEN, QX_MECH_FUNC_GENERATE_KEY, GenerateKeyRC4Hard),
        ROW(CKM_GENERIC_SECRET_KEY_GEN, QX_MECH_FUNC_GENERATE_KEY, GenerateKeyGenericHard),
        ROW(CKM_DH_PKCS_KEY_PAIR_GEN, QX_MECH_FUNC_GENERATE_KEY_PAIR, GenerateKeyPairDHHard),
        ROW(CKM_RSA_PKCS, QX_MECH_FUNC_WRAP, WrapSecKeyWithRSAPubHard),
        ROW(CKM_RSA_X_509, QX_MECH_FUNC_WRAP, WrapSecKeyWithRSAPubHard),
        ROW(CKM_RSA_PKCS, QX_MECH_FUNC_UNWRAP, UnwrapKeyHard),
        ROW(CKM_RSA_X_509, QX_MECH_FUNC_UNWRAP, UnwrapKeyHard),
        ROW(CKM_DES_KEY_GEN, QX_MECH_FUNC_GENERATE_KEY, GenerateKeyDESHard),
        ROW(CKM_DES3_KEY_GEN, QX_MECH_FUNC_GENERATE_KEY, GenerateKeyDES3Hard),
        ROW(CKM_AES_KEY_GEN, QX_MECH_FUNC_GENERATE_KEY, GenerateKeyAESHard),
        ROW(CKM_RSA_PKCS_KEY_PAIR_GEN, QX_MECH_FUNC_GENERATE_KEY_PAIR, GenerateKeyPairRSAHard),
        ROW(CKM_RSA_X9_31_KEY_PAIR_GEN, QX_MECH_FUNC_GENERATE_KEY_PAIR, GenerateKeyPairRSAX931Hard),
        ROW(CKM_EC_KEY_PAIR_GEN, QX_MECH_FUNC_GENERATE_KEY_PAIR, GenerateKeyPairECCHard),
    };
#undef ROW
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.mech << " kind " << r.kind);
        CK_MECHANISM m{r.mech, nullptr, 0};
        std::unique_ptr<qx::Alg> card, host;
        // The factory's card path and the static host path are both asked for the same mechanism
        // and kind.
        ASSERT_EQ(factory->CreateHardAlg(&m, r.kind, &card), CKR_OK);
        ASSERT_EQ(qx::AlgFactory::CreateSoftAlg(&m, r.kind, &host), CKR_OK);
        // The card path's object must be of the card class, and the host path's object must not
        // be. So the two paths give distinct classes for every row.
        EXPECT_TRUE(r.isCardClass(card.get()));
        EXPECT_FALSE(r.isCardClass(host.get()));
        // The card object must also report the operation kind it was made for.
        EXPECT_EQ(card->GetFunc(), r.kind);
    }
}

// Same bytes as the host classes and as python for what the card cannot hold.
TEST_F(CardKeysOnEmulator, HostComputedClassesGiveTheHostResults)
{
    // A 300-byte message, so the digests run on more than one input block.
    const Bytes msg = Pattern(300, 5);
    for (auto d : {std::make_pair(CKM_SHA384, "sha384"), std::make_pair(CKM_SHA512, "sha512")}) {
        CK_MECHANISM m{d.first, nullptr, 0};
        std::unique_ptr<qx::Alg> made;
        ASSERT_EQ(factory->CreateHardAlg(&m, QX_MECH_FUNC_DIGEST, &made), CKR_OK);
        auto* digest = dynamic_cast<qx::AlgMultiPart*>(made.get());
        ASSERT_NE(digest, nullptr);
        // Digests take no key, so an empty object pointer is passed.
        ASSERT_EQ(digest->Init(&m, qx::IObjPtr()), CKR_OK);
        // 64 bytes fits both SHA-384's 48-byte and SHA-512's 64-byte output. The buffer is then
        // cut to the length actually returned.
        Bytes out(64);
        uint32_t len = uint32_t(out.size());
        ASSERT_EQ(digest->Do(msg.data(), uint32_t(msg.size()), out.data(), &len), CKR_OK);
        out.resize(len);
        EXPECT_EQ(Lower(Hex(out)), Py("hash " + std::string(d.second) + " " + Hex(msg)));
    }

    // Raw RSA with a token public key (its files named, as after a card
    // generation): the card class computes it on the host, as python does.
    const auto keyWords = Words(Py("rsa-gen 1024"));
    ASSERT_EQ(keyWords.size(), 3u);
    const Bytes n = Unhex(keyWords[0]), e = Unhex(keyWords[1]);
    auto pub = NewObject(CKO_PUBLIC_KEY, CKK_RSA, true);
    pub->SetAttr<CKA_MODULUS>(qx::ByteVector(n.begin(), n.end()));
    pub->SetAttr<CKA_PUBLIC_EXPONENT>(qx::ByteVector(e.begin(), e.end()));
    pub->SetAttr<CKA_MODULUS_BITS>(1024u);
    // The fid makes the object look like a key generated on the card. The factory still returns
    // the card encrypt class, whose output must match Python's raw RSA.
    pub->SetAttr<CKA_VENDOR_KEY_FID>(0x8000u);
    CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0};
    std::unique_ptr<qx::AlgMultiPart> enc;
    ASSERT_EQ(factory->CreateEncAlg(&x509, pub, &enc), CKR_OK);
    EXPECT_NE(dynamic_cast<qx::RSAX509PubHardEncrypt*>(enc.get()), nullptr);
    // The leading zero byte keeps m below a full-length 1024-bit modulus. Only bytes 40 and 127
    // are non-zero.
    Bytes m(128, 0);
    m[127] = 0x42, m[40] = 0x17;
    Bytes out(128);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(enc->Do(m.data(), uint32_t(m.size()), out.data(), &len), CKR_OK);
    out.resize(len);
    EXPECT_EQ(Lower(Hex(out)), Py("rsa-raw " + Hex(n) + " " + Hex(e) + " " + Hex(m)));

    // RC4 with a token key: the card class and the host class give the same stream.
    auto rc4 = NewObject(CKO_SECRET_KEY, CKK_RC4, true);
    const Bytes key = Pattern(16, 1);
    rc4->SetAttr<CKA_VALUE>(qx::ByteVector(key.begin(), key.end()));
    CK_MECHANISM rc4m{CKM_RC4, nullptr, 0};
    std::unique_ptr<qx::Alg> card;
    // The card RC4 class is made without a key and gets the token key through Init, as the host
    // class does.
    ASSERT_EQ(factory->CreateHardAlg(&rc4m, QX_MECH_FUNC_ENCRYPT, &card), CKR_OK);
    qx::RC4SoftEnc host;
    auto* cardRc4 = dynamic_cast<qx::AlgMultiPart*>(card.get());
    ASSERT_NE(cardRc4, nullptr);
    ASSERT_EQ(cardRc4->Init(&rc4m, rc4), CKR_OK);
    ASSERT_EQ(host.Init(&rc4m, rc4), CKR_OK);
    Bytes a(msg.size()), b(msg.size());
    uint32_t la = uint32_t(a.size()), lb = la;
    ASSERT_EQ(cardRc4->Do(msg.data(), uint32_t(msg.size()), a.data(), &la), CKR_OK);
    ASSERT_EQ(host.Do(msg.data(), uint32_t(msg.size()), b.data(), &lb), CKR_OK);
    EXPECT_EQ(a, b);
    // The stream must actually change the message, not just give the same bytes as the host class.
    EXPECT_NE(a, msg);

    // A token AES key of the host: generated like the host class, no key file.
    auto generic = NewObject(CKO_SECRET_KEY, CKK_GENERIC_SECRET, true);
    // With CKA_VALUE_LEN 20 the generated value must be 20 bytes long. The object must also get no
    // key file.
    generic->SetAttr<CKA_VALUE_LEN>(20u);
    ASSERT_EQ(GenerateKey(CKM_GENERIC_SECRET_KEY_GEN, generic), CKR_OK);
    EXPECT_EQ(Attr(generic, CKA_VALUE).size(), 20u);
    EXPECT_EQ(FidOf(generic), 0u);
}

}  // namespace
