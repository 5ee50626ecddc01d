// The cryptographic calls' operation rules through the built module against
// the emulated token (this binary runs under "zarq-emu run"), with session
// keys made by C_CreateObject: length queries, short buffers and repeats over
// every kind of class, the end of a verification, calls of the wrong kind,
// the context log-in of always-authenticate keys, public and SO sessions,
// key usage, arguments that change nothing, EC private keys that name no
// curve, and key material that cannot be changed.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cryptoki.h"
#include "tests/support/p11_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Module function list shared by every test in the suite; SetUpTestSuite fills it once, and each
// OneShot entry below reads its functions from it only when that entry is run.
CK_FUNCTION_LIST_PTR p11 = nullptr;
using harness::Hex;
using harness::kP256;
using harness::kSoPin;
using harness::kUserPin;
using harness::Template;
using namespace harness::testkey;

// A P-256 key pair made for these tests with python3-cryptography.
const Bytes kEcD = Hex("BE75B8C5011BBD8D7F5AD19202CF1CD3333E9D9B4F4A134B80674CB169249233");
const Bytes kEcPoint = Hex(
    "044104712DCC8DC30E7567E6591BFCEBBB09C0DCCD117F5FCDDFBF14B0789D095C523B33DA434E938BE59441E9A2CC544E0C139821F89B09"
    "CEFA8B12243CE477F48B92");

// A secret key from class, key type and value alone; usage flags such as CKA_ENCRYPT or CKA_SIGN
// are left to the module unless a caller adds them.
Template Secret(CK_KEY_TYPE type, const Bytes& value)
{
    Template t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Value(CKA_VALUE, value);
    return t;
}

// A complete RSA private key with all CRT components from harness::testkey; tests that need a key
// the module must refuse start from this and change one flag.
Template RsaPrivate()
{
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Value(CKA_MODULUS, kN);
    t.Value(CKA_PUBLIC_EXPONENT, kE).Value(CKA_PRIVATE_EXPONENT, kD).Value(CKA_PRIME_1, kP).Value(CKA_PRIME_2, kQ);
    t.Value(CKA_EXPONENT_1, kDp).Value(CKA_EXPONENT_2, kDq).Value(CKA_COEFFICIENT, kQi);
    return t;
}

// The public half of the same RSA key, so a signature from RsaPrivate verifies with it and data
// encrypted with it decrypts with RsaPrivate.
Template RsaPublic()
{
    Template t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Value(CKA_MODULUS, kN);
    t.Value(CKA_PUBLIC_EXPONENT, kE);
    return t;
}

// A session EC private key on P-256 with the scalar kEcD; ECDSA with it is randomised, so tests
// compare only that a signature was made, not its bytes.
Template EcPrivate()
{
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Value(CKA_EC_PARAMS, kP256).Value(CKA_VALUE, kEcD);
    return t;
}

// The same EC key as a token object, so it stays on the emulated token until it is destroyed.
Template TokenEcPrivate()
{
    Template t = EcPrivate();
    t.Flag(CKA_TOKEN, true);
    return t;
}

// Each test runs on one read-write session on slot 1 with the user logged in; the module is loaded
// and initialised once for the whole suite.
class CryptoRulesEmu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        // ASSERT in a static set-up stops only this function, so the error text from LoadModule is
        // shown before the first test fails on a null p11.
        p11 = harness::LoadModule(&error);
        ASSERT_NE(p11, nullptr) << error;
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    static void TearDownTestSuite() { p11->C_Finalize(nullptr); }

    void SetUp() override
    {
        // Slot 1 is the emulated token; CKF_SERIAL_SESSION is required by PKCS#11 for every
        // session, and RW lets tests create and destroy token objects.
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
        ASSERT_EQ(LogIn(s_), CKR_OK);
    }
    // Closing every session on the slot also ends the log-in and, under PKCS#11, the session
    // objects, so the next test starts from a fresh user log-in.
    void TearDown() override { p11->C_CloseAllSessions(1); }

    // The PIN goes in without its terminating NUL, since its length is taken with strlen; the
    // casts only strip const to fit the C API's pointer type.
    static CK_RV LogIn(CK_SESSION_HANDLE s, CK_USER_TYPE type = CKU_USER, const char* pin = kUserPin)
    {
        return p11->C_Login(s, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
    }

    // EXPECT rather than ASSERT lets a failed creation return handle 0 and the test go on; callers
    // that need a real key check for 0 themselves.
    CK_OBJECT_HANDLE Create(Template t)
    {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(p11->C_CreateObject(s_, t.data(), t.size(), &h), CKR_OK);
        return h;
    }

    CK_SESSION_HANDLE s_ = 0;
};

// Without a parameter the mechanism carries a null pointer and length 0, which the mechanisms here
// accept except AES-CBC-PAD, which needs its IV.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type, void* param = nullptr, CK_ULONG len = 0) { return {type, param, len}; }

using InitFn = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
using OneShotFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

// One single-part call with its Init, and whether its output is the same on
// every run (an ECDSA signature is not).
struct OneShot {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    // Which of the test's keys the case uses; at the lookup below any value other than Aes, Rsa,
    // RsaPub or Ec, None included, picks the HMAC key.
    enum Key { Aes, Rsa, RsaPub, Ec, Hmac, None } key;
    // Captureless lambdas that return p11's function when called, so the table holds no stale
    // pointer and needs no capture to convert to these plain pointer types.
    InitFn (*init)();
    OneShotFn (*call)();
    Bytes input;
    // False for RSA PKCS#1 encryption (random padding) and ECDSA, whose outputs differ on each
    // run, so the repeat check is skipped for them.
    bool deterministic;
};

TEST_F(CryptoRulesEmu, LengthQueryAndShortBufferKeepTheOperationSuccessEndsItForEveryKindOfClass)
{
    const CK_OBJECT_HANDLE aes = Create(Secret(CKK_AES, Bytes(16, 0x11)));
    const CK_OBJECT_HANDLE rsa = Create(RsaPrivate());
    const CK_OBJECT_HANDLE rsaPub = Create(RsaPublic());
    const CK_OBJECT_HANDLE ec = Create(EcPrivate());
    const CK_OBJECT_HANDLE hmac = Create(Secret(CKK_GENERIC_SECRET, Bytes(20, 0x22)));
    // A PKCS#1 v1.5 signature block of "abc", to recover.
    Bytes signedBlock;
    {
        CK_MECHANISM m = Mech(CKM_RSA_PKCS);
        // The signature is made first because it is the input of the verify-recover case, which
        // must recover "abc" from a real signature block.
        ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
        Bytes abc{'a', 'b', 'c'};
        // A 128-byte buffer fits the RSA test key, whose signatures are 128 bytes long.
        CK_ULONG n = 128;
        signedBlock.resize(n);
        ASSERT_EQ(p11->C_Sign(s_, abc.data(), abc.size(), signedBlock.data(), &n), CKR_OK);
    }
    const OneShot cases[] = {
        {"AES-CBC-PAD encrypt", CKM_AES_CBC_PAD, OneShot::Aes, [] { return p11->C_EncryptInit; },
         [] { return p11->C_Encrypt; }, Bytes(20, 1), true},
        {"AES-ECB decrypt", CKM_AES_ECB, OneShot::Aes, [] { return p11->C_DecryptInit; }, [] { return p11->C_Decrypt; },
         Bytes(32, 2), true},
        {"RSA-PKCS encrypt", CKM_RSA_PKCS, OneShot::RsaPub, [] { return p11->C_EncryptInit; },
         [] { return p11->C_Encrypt; }, Bytes(10, 3), false},
        {"SHA256-RSA-PKCS sign", CKM_SHA256_RSA_PKCS, OneShot::Rsa, [] { return p11->C_SignInit; },
         [] { return p11->C_Sign; }, Bytes(100, 4), true},
        {"RSA-PKCS sign-recover", CKM_RSA_PKCS, OneShot::Rsa, [] { return p11->C_SignRecoverInit; },
         [] { return p11->C_SignRecover; }, Bytes(5, 5), true},
        {"ECDSA-SHA256 sign", CKM_ECDSA_SHA256, OneShot::Ec, [] { return p11->C_SignInit; }, [] { return p11->C_Sign; },
         Bytes(50, 6), false},
        {"SHA256-HMAC sign", CKM_SHA256_HMAC, OneShot::Hmac, [] { return p11->C_SignInit; }, [] { return p11->C_Sign; },
         Bytes(7, 7), true},
        {"RSA-PKCS verify-recover", CKM_RSA_PKCS, OneShot::RsaPub, [] { return p11->C_VerifyRecoverInit; },
         [] { return p11->C_VerifyRecover; }, signedBlock, true},
    };
    for (const OneShot& c : cases) {
        SCOPED_TRACE(c.name);
        // The nested conditional maps the case's key enum to a handle, with the HMAC key as the
        // fall-through for every other value.
        const CK_OBJECT_HANDLE key = c.key == OneShot::Aes      ? aes
                                     : c.key == OneShot::Rsa    ? rsa
                                     : c.key == OneShot::RsaPub ? rsaPub
                                     : c.key == OneShot::Ec     ? ec
                                                                : hmac;
        // A zero IV is needed only by AES-CBC-PAD; it lives through the whole iteration because m
        // points at it, also for the second Init below.
        Bytes iv(16, 0);
        CK_MECHANISM m = Mech(c.mechanism);
        if (c.mechanism == CKM_AES_CBC_PAD) m = Mech(c.mechanism, iv.data(), iv.size());
        ASSERT_EQ(c.init()(s_, &m, key), CKR_OK);
        Bytes in = c.input;
        CK_ULONG needed = 0;
        // A null output buffer is a length query: it must succeed and leave the operation running;
        // for example, 20 bytes under CBC-PAD pad to two blocks, so needed is 32.
        ASSERT_EQ(c.call()(s_, in.data(), in.size(), nullptr, &needed), CKR_OK);
        ASSERT_GT(needed, 0u);
        // Eight spare bytes filled with 0xEE let the test see whether any call writes past or
        // before its reported length.
        Bytes out(needed + 8, 0xEE);
        // One byte short of the queried size must give CKR_BUFFER_TOO_SMALL, report the needed
        // length and write nothing, so out[0] keeps its 0xEE.
        CK_ULONG len = needed - 1;
        EXPECT_EQ(c.call()(s_, in.data(), in.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, needed);
        EXPECT_EQ(out[0], 0xEE);
        len = out.size();
        // The final length may be below the queried one, as for padding removed, which is why only
        // len <= needed is required.
        ASSERT_EQ(c.call()(s_, in.data(), in.size(), out.data(), &len), CKR_OK);
        EXPECT_LE(len, needed);
        out.resize(len);
        len = needed;
        // A successful single-part call ends the operation, so even with a big enough buffer the
        // next call finds nothing running.
        EXPECT_EQ(c.call()(s_, in.data(), in.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
        if (!c.deterministic) continue;
        // A second run gives the same bytes: nothing was consumed by the query or the short buffer.
        ASSERT_EQ(c.init()(s_, &m, key), CKR_OK);
        Bytes again(needed);
        len = needed;
        ASSERT_EQ(c.call()(s_, in.data(), in.size(), again.data(), &len), CKR_OK);
        again.resize(len);
        EXPECT_EQ(again, out);
    }
}

// RSA PKCS#1 v1.5 signing is deterministic, so the sign-recover output must match C_Sign byte for
// byte and verify-recover must return the message.
TEST_F(CryptoRulesEmu, VerifyEndsWhateverTheVerdictAndSignRecoverEqualsSign)
{
    const CK_OBJECT_HANDLE rsa = Create(RsaPrivate());
    const CK_OBJECT_HANDLE pub = Create(RsaPublic());
    Bytes data{'m', 's', 'g'};
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    Bytes sig(128), recovered(128);
    CK_ULONG n = sig.size();
    ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
    ASSERT_EQ(p11->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
    ASSERT_EQ(p11->C_SignRecoverInit(s_, &m, rsa), CKR_OK);
    n = recovered.size();
    ASSERT_EQ(p11->C_SignRecover(s_, data.data(), data.size(), recovered.data(), &n), CKR_OK);
    EXPECT_EQ(recovered, sig);
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    ASSERT_EQ(p11->C_VerifyRecoverInit(s_, &pkcs, pub), CKR_OK);
    n = recovered.size();
    ASSERT_EQ(p11->C_VerifyRecover(s_, sig.data(), sig.size(), recovered.data(), &n), CKR_OK);
    // Only the first n bytes are the recovered message ("msg", 3 bytes); the rest of the 128-byte
    // buffer still holds older bytes.
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + n), data);

    ASSERT_EQ(p11->C_VerifyInit(s_, &m, pub), CKR_OK);
    EXPECT_EQ(p11->C_Verify(s_, data.data(), data.size(), sig.data(), sig.size()), CKR_OK);
    // A successful verification ends the operation just as a successful sign does, so a repeat
    // finds nothing initialised.
    EXPECT_EQ(p11->C_Verify(s_, data.data(), data.size(), sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);
    // Flipping one bit of byte 10 breaks the signature; the failed verdict must end the operation
    // too, as the next call shows.
    sig[10] ^= 1;
    ASSERT_EQ(p11->C_VerifyInit(s_, &m, pub), CKR_OK);
    EXPECT_EQ(p11->C_Verify(s_, data.data(), data.size(), sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(p11->C_Verify(s_, data.data(), data.size(), sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);

    // Multi-part verification ends at its Final, also on a wrong signature.
    CK_MECHANISM sha = Mech(CKM_SHA256_RSA_PKCS);
    ASSERT_EQ(p11->C_VerifyInit(s_, &sha, pub), CKR_OK);
    EXPECT_EQ(p11->C_VerifyUpdate(s_, data.data(), data.size()), CKR_OK);
    // The signature was made over the raw message with CKM_RSA_PKCS, so a SHA-256 verification of
    // it fails in any case, which is all this check needs.
    EXPECT_NE(p11->C_VerifyFinal(s_, sig.data(), sig.size()), CKR_OK);
    EXPECT_EQ(p11->C_VerifyFinal(s_, sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoRulesEmu, DataCallsOfAnotherKindFindNoOperation)
{
    const CK_OBJECT_HANDLE rsa = Create(RsaPrivate());
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    // With only a signature running, every data call of another kind must report no operation
    // rather than use or end the signing.
    ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
    Bytes data(4, 1), out(256);
    CK_ULONG n = out.size();
    EXPECT_EQ(p11->C_Encrypt(s_, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_Decrypt(s_, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_Digest(s_, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_SignRecover(s_, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_Verify(s_, data.data(), data.size(), out.data(), 128), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_VerifyRecover(s_, out.data(), 128, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    // A single-part mechanism has no Update: the signature ends.
    EXPECT_EQ(p11->C_SignUpdate(s_, data.data(), data.size()), CKR_FUNCTION_NOT_SUPPORTED);
    // C_SignUpdate is refused for the single-part CKM_RSA_PKCS, and the refusal ends the
    // signature, so the single-part C_Sign that follows finds nothing.
    EXPECT_EQ(p11->C_Sign(s_, data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoRulesEmu, AlwaysAuthenticateKeyNeedsAContextLogInForEveryUse)
{
    Template t = RsaPrivate();
    t.Flag(CKA_ALWAYS_AUTHENTICATE, true);
    const CK_OBJECT_HANDLE rsa = Create(std::move(t));
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    Bytes data(8, 9), sig(128);
    CK_ULONG n = sig.size();
    ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
    // Without a context log-in the key refuses the signature, but the operation stays: after the
    // log-in C_Sign succeeds with no new Init.
    EXPECT_EQ(p11->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LogIn(s_, CKU_CONTEXT_SPECIFIC), CKR_OK);
    n = sig.size();
    EXPECT_EQ(p11->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
    EXPECT_EQ(n, 128u);
    // The context log-in is spent by one signature, so a new SignInit on the same key asks for it
    // again.
    ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
    EXPECT_EQ(p11->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LogIn(s_, CKU_CONTEXT_SPECIFIC), CKR_OK);
    // n still holds 128 from the signature just before, which is large enough for this one.
    EXPECT_EQ(p11->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
    // The Update path is not asked; its Final is.
    CK_MECHANISM sha = Mech(CKM_SHA256_RSA_PKCS);
    ASSERT_EQ(p11->C_SignInit(s_, &sha, rsa), CKR_OK);
    EXPECT_EQ(p11->C_SignUpdate(s_, data.data(), data.size()), CKR_OK);
    // The key is checked at the end of a multi-part signature, not at Update, and the refused
    // Final keeps the operation for the retry.
    EXPECT_EQ(p11->C_SignFinal(s_, sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LogIn(s_, CKU_CONTEXT_SPECIFIC), CKR_OK);
    EXPECT_EQ(p11->C_SignFinal(s_, sig.data(), &n), CKR_OK);
    // A wrong PIN gives no use of the key. The card forgets a verified PIN on
    // any failed VERIFY, so the session shows the user logged out, as the
    // card has it, and a new user log-in restores it.
    ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
    // A wrong PIN for the context log-in fails; the sign that follows is refused, and the session
    // then reports only public state.
    EXPECT_EQ(LogIn(s_, CKU_CONTEXT_SPECIFIC, "00000000"), CKR_PIN_INCORRECT);
    EXPECT_NE(p11->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_OK);
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11->C_GetSessionInfo(s_, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    // A plain user log-in restores the user session state that the failed context log-in took
    // away.
    ASSERT_EQ(LogIn(s_), CKR_OK);
    ASSERT_EQ(p11->C_GetSessionInfo(s_, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(CryptoRulesEmu, PublicSessionRefusesSingleSignButNotUpdateAndFinal)
{
    const CK_OBJECT_HANDLE rsa = Create(RsaPrivate());
    CK_MECHANISM m = Mech(CKM_SHA256_RSA_PKCS);
    Bytes data(40, 3), expected(128), sig(128);
    CK_ULONG n = expected.size();
    ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
    // A PKCS#1 v1.5 signature is deterministic, so this signature made while logged in is the
    // reference for the one finished after logout.
    ASSERT_EQ(p11->C_Sign(s_, data.data(), data.size(), expected.data(), &n), CKR_OK);

    ASSERT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_OK);
    // Logging out while the signature is initialised must refuse the single-part C_Sign but let
    // the multi-part path carry on.
    ASSERT_EQ(p11->C_Logout(s_), CKR_OK);
    n = sig.size();
    EXPECT_EQ(p11->C_Sign(s_, data.data(), data.size(), sig.data(), &n), CKR_SESSION_HANDLE_INVALID);
    // The 40 bytes are fed as 10 and 30; the final signature must equal the one-shot reference, so
    // the split changes nothing.
    EXPECT_EQ(p11->C_SignUpdate(s_, data.data(), 10), CKR_OK);
    EXPECT_EQ(p11->C_SignUpdate(s_, data.data() + 10, 30), CKR_OK);
    ASSERT_EQ(p11->C_SignFinal(s_, sig.data(), &n), CKR_OK);
    EXPECT_EQ(sig, expected);
}

TEST_F(CryptoRulesEmu, StartMatrixKeyUsageAndMechanismRefusals)
{
    const CK_OBJECT_HANDLE aes = Create(Secret(CKK_AES, Bytes(16, 1)));
    const CK_OBJECT_HANDLE rsa = Create(RsaPrivate());
    Template noEncrypt = Secret(CKK_DES3, Bytes(24, 0x40));
    noEncrypt.Flag(CKA_ENCRYPT, false);
    const CK_OBJECT_HANDLE des3 = Create(std::move(noEncrypt));
    Template noSign = Secret(CKK_GENERIC_SECRET, Bytes(16, 2));
    noSign.Flag(CKA_SIGN, false);
    const CK_OBJECT_HANDLE generic = Create(std::move(noSign));
    Template rsaNoSign = RsaPrivate();
    rsaNoSign.Flag(CKA_SIGN, false);
    const CK_OBJECT_HANDLE rsaNoSignKey = Create(std::move(rsaNoSign));

    CK_MECHANISM ecb = Mech(CKM_AES_ECB), rsaPkcs = Mech(CKM_RSA_PKCS), sha1 = Mech(CKM_SHA_1);
    CK_MECHANISM des3Ecb = Mech(CKM_DES3_ECB), hmac = Mech(CKM_SHA256_HMAC), md5 = Mech(CKM_MD5);
    CK_MECHANISM ripemd = Mech(CKM_RIPEMD160);
    // Each refusal is tested separately: an RSA private key for encryption, a digest mechanism for
    // encryption, a key with CKA_ENCRYPT false, and a handle no object was created under.
    EXPECT_EQ(p11->C_EncryptInit(s_, &rsaPkcs, rsa), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(p11->C_EncryptInit(s_, &sha1, aes), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11->C_EncryptInit(s_, &des3Ecb, des3), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(p11->C_EncryptInit(s_, &ecb, 0x80777777), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(p11->C_SignInit(s_, &rsaPkcs, rsaNoSignKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // RIPEMD-160 is refused both as a signature and as a digest mechanism.
    EXPECT_EQ(p11->C_SignInit(s_, &ripemd, rsa), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11->C_DigestInit(s_, &ripemd), CKR_MECHANISM_INVALID);

    // A generic secret key signs without CKA_SIGN.
    ASSERT_EQ(p11->C_SignInit(s_, &hmac, generic), CKR_OK);
    // While the HMAC signature runs, neither a digest nor a decryption may start beside it.
    EXPECT_EQ(p11->C_DigestInit(s_, &md5), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(p11->C_DecryptInit(s_, &ecb, aes), CKR_OPERATION_ACTIVE);
    // Encryption starts beside anything and a signature beside it.
    ASSERT_EQ(p11->C_EncryptInit(s_, &ecb, aes), CKR_OK);
    // A second EncryptInit over a running encryption succeeds and replaces it, and a new SignInit
    // then replaces the HMAC signature beside the encryption.
    ASSERT_EQ(p11->C_EncryptInit(s_, &ecb, aes), CKR_OK);
    EXPECT_EQ(p11->C_SignInit(s_, &hmac, generic), CKR_OK);
    Bytes out(32);
    CK_ULONG n = out.size();
    Bytes data(16, 5);
    // Finishing the signature leaves only the encryption running, which sets up the next set of
    // rules.
    ASSERT_EQ(p11->C_Sign(s_, data.data(), data.size(), out.data(), &n), CKR_OK);
    // Beside the encryption alone a decryption may not start; a digest may, and
    // beside the digest a decryption may, also over a running one.
    EXPECT_EQ(p11->C_DecryptInit(s_, &ecb, aes), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(p11->C_DigestInit(s_, &md5), CKR_OK);
    n = out.size();
    // Encrypting 16 bytes under ECB gives 16 bytes in out[0..16] and ends the encryption, leaving
    // only the digest running.
    ASSERT_EQ(p11->C_Encrypt(s_, data.data(), data.size(), out.data(), &n), CKR_OK);
    // Beside the digest a decryption may start, and a second DecryptInit over it succeeds as well.
    EXPECT_EQ(p11->C_DecryptInit(s_, &ecb, aes), CKR_OK);
    EXPECT_EQ(p11->C_DecryptInit(s_, &ecb, aes), CKR_OK);
    // The 16 ciphertext bytes are decrypted into the back half of out, which must then equal the
    // original data.
    n = out.size() - 16;
    ASSERT_EQ(p11->C_Decrypt(s_, out.data(), 16, out.data() + 16, &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), data);
    // With a digest and a decryption both running, no signature may start.
    EXPECT_EQ(p11->C_SignInit(s_, &rsaPkcs, rsa), CKR_OPERATION_ACTIVE);
    // A decryption alone is not replaced.
    CK_SESSION_HANDLE other = 0;
    // A second session holds only a decryption, and there another DecryptInit is refused rather
    // than replacing it.
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    ASSERT_EQ(p11->C_DecryptInit(other, &ecb, aes), CKR_OK);
    EXPECT_EQ(p11->C_DecryptInit(other, &ecb, aes), CKR_OPERATION_ACTIVE);
}

TEST_F(CryptoRulesEmu, DigestLogInAndSecurityOfficerSessions)
{
    CK_SESSION_HANDLE ro = 0;
    // Logging out s_ makes every session on the slot public, so the read-only session opened next
    // has no user.
    ASSERT_EQ(p11->C_Logout(s_), CKR_OK);
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    CK_MECHANISM sha1 = Mech(CKM_SHA_1), sha256 = Mech(CKM_SHA256), md5 = Mech(CKM_MD5);
    // On this token SHA-1 and SHA-256 digests need a logged-in user, while MD5 runs in a public
    // session.
    EXPECT_EQ(p11->C_DigestInit(ro, &sha1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11->C_DigestInit(ro, &sha256), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(p11->C_DigestInit(ro, &md5), CKR_OK);
    Bytes out(16);
    CK_ULONG n = out.size();
    ASSERT_EQ(p11->C_Digest(ro, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>("abc")), 3, out.data(), &n), CKR_OK);
    // MD5("abc") as RFC 1321 gives it.
    EXPECT_EQ(out, Hex("900150983CD24FB0D6963F7D28E17F72"));
    ASSERT_EQ(p11->C_CloseSession(ro), CKR_OK);

    // The keys are created as the user, then the session switches to the security officer, who may
    // use the public key but not the private one.
    ASSERT_EQ(LogIn(s_), CKR_OK);
    const CK_OBJECT_HANDLE rsa = Create(RsaPrivate());
    const CK_OBJECT_HANDLE pub = Create(RsaPublic());
    ASSERT_EQ(p11->C_Logout(s_), CKR_OK);
    ASSERT_EQ(LogIn(s_, CKU_SO, kSoPin), CKR_OK);
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    EXPECT_EQ(p11->C_SignInit(s_, &m, rsa), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(p11->C_DecryptInit(s_, &m, rsa), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(p11->C_VerifyInit(s_, &m, pub), CKR_OK);
    EXPECT_EQ(p11->C_EncryptInit(s_, &m, pub), CKR_OK);
}

TEST_F(CryptoRulesEmu, TokenKeysAskForAUserSession)
{
    Template prvTemplate = RsaPrivate();
    // Token objects with CKA_ID 0x7A for both halves; they remain on the token after the session,
    // so they are destroyed at the end under a user log-in.
    prvTemplate.Flag(CKA_TOKEN, true).Value(CKA_ID, Bytes{0x7A});
    Template pubTemplate = RsaPublic();
    pubTemplate.Flag(CKA_TOKEN, true).Value(CKA_ID, Bytes{0x7A});
    const CK_OBJECT_HANDLE prv = Create(std::move(prvTemplate));
    const CK_OBJECT_HANDLE pub = Create(std::move(pubTemplate));
    // The checks below rely on prv being a token object's handle, which the test tells by a clear
    // top bit.
    ASSERT_EQ(prv & 0x80000000ul, 0u);
    CK_MECHANISM m = Mech(CKM_RSA_PKCS);
    ASSERT_EQ(p11->C_Logout(s_), CKR_OK);
    // After logout the token private key gives different refusals by call: session handle invalid
    // for sign and decrypt, not logged in for sign-recover, and the same for encryption with the
    // token public key.
    EXPECT_EQ(p11->C_SignInit(s_, &m, prv), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_DecryptInit(s_, &m, prv), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_SignRecoverInit(s_, &m, prv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11->C_EncryptInit(s_, &m, pub), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LogIn(s_, CKU_SO, kSoPin), CKR_OK);
    // Under the security officer the token private key is refused by user type, and the token
    // public key still asks for a user log-in.
    EXPECT_EQ(p11->C_SignInit(s_, &m, prv), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(p11->C_EncryptInit(s_, &m, pub), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(p11->C_Logout(s_), CKR_OK);
    ASSERT_EQ(LogIn(s_), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(s_, prv), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(s_, pub), CKR_OK);
}

TEST_F(CryptoRulesEmu, BadArgumentsChangeNothing)
{
    const CK_OBJECT_HANDLE aes = Create(Secret(CKK_AES, Bytes(16, 1)));
    CK_MECHANISM ecb = Mech(CKM_AES_ECB);
    // A null mechanism is refused by each Init with CKR_ARGUMENTS_BAD and starts nothing.
    EXPECT_EQ(p11->C_EncryptInit(s_, nullptr, aes), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_DigestInit(s_, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SignInit(s_, nullptr, aes), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_EncryptInit(s_, &ecb, aes), CKR_OK);
    Bytes data(16, 7), out(16, 0xEE);
    CK_ULONG n = out.size();
    // Null input or a null length pointer in single- or multi-part calls must be refused without
    // ending or changing the encryption.
    EXPECT_EQ(p11->C_Encrypt(s_, nullptr, 16, out.data(), &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Encrypt(s_, data.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_EncryptUpdate(s_, data.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_EncryptFinal(s_, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    // Lengths above 32 bits exist only where CK_ULONG is wider than 4 bytes.
    if (sizeof(CK_ULONG) > 4) {
        // 0xFFFFFFFF + 17 is 0x100000010, a length no 32-bit field can hold, so it must be refused
        // with CKR_DATA_LEN_RANGE.
        const CK_ULONG huge = CK_ULONG(0xFFFFFFFFul) + 17;
        EXPECT_EQ(p11->C_Encrypt(s_, data.data(), huge, out.data(), &n), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(p11->C_EncryptUpdate(s_, data.data(), huge, out.data(), &n), CKR_DATA_LEN_RANGE);
    }
    // None of the refused calls may have written the length or the output: n stays 16 and out
    // keeps its 0xEE bytes.
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(out, Bytes(16, 0xEE));
    // The encryption is still there, with nothing held.
    n = out.size();
    // The encryption still runs with nothing buffered from the refused calls, so one block in
    // gives one block out.
    ASSERT_EQ(p11->C_Encrypt(s_, data.data(), 16, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    // An output capacity above 32 bits is as good as any large one.
    ASSERT_EQ(p11->C_EncryptInit(s_, &ecb, aes), CKR_OK);
    Bytes big(16);
    // On 64-bit builds 0xFFFFFFFF + 5 is 0x100000004; on 32-bit builds the largest value is used;
    // either way the capacity is accepted and set to 16.
    CK_ULONG huge = sizeof(CK_ULONG) > 4 ? CK_ULONG(0xFFFFFFFFul) + 5 : 0xFFFFFFFFul;
    ASSERT_EQ(p11->C_Encrypt(s_, data.data(), 16, big.data(), &huge), CKR_OK);
    EXPECT_EQ(huge, 16u);
    // ECB with the same key and block gives the same ciphertext, so the result must equal the
    // earlier encryption.
    EXPECT_EQ(big, out);
}

// What a key gives one single-part use: a signature, or for an AES key the
// encryption of a block; empty when the use fails.
Bytes Use(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key)
{
    CK_MECHANISM m = Mech(mechanism);
    Bytes in(16, 0x5A), out(256);
    CK_ULONG n = out.size();
    // Only CKM_AES_ECB encrypts; every other mechanism passed here is used for a signature.
    const bool encrypt = mechanism == CKM_AES_ECB;
    // An empty result stands for any refusal at Init or at the call, which callers test with
    // empty().
    if ((encrypt ? p11->C_EncryptInit(s, &m, key) : p11->C_SignInit(s, &m, key)) != CKR_OK) return {};
    const CK_RV rv = encrypt ? p11->C_Encrypt(s, in.data(), in.size(), out.data(), &n)
                             : p11->C_Sign(s, in.data(), in.size(), out.data(), &n);
    if (rv != CKR_OK) return {};
    // The 256-byte buffer is cut to the length the call reports, so results of different
    // mechanisms compare correctly.
    out.resize(n);
    return out;
}

// An EC private key names its curve: without CKA_EC_PARAMS no signature could
// be made with it, so it is refused wherever it would be made (a session or a
// token key, an unwrapped one).
TEST_F(CryptoRulesEmu, EcPrivateKeyWithoutItsCurveIsRefusedWhereverItIsMade)
{
    // The same incomplete template is tried as a session key and as a token key, and both must
    // fail with CKR_TEMPLATE_INCOMPLETE.
    for (const bool token : {false, true}) {
        SCOPED_TRACE(token ? "token key" : "session key");
        Template t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Value(CKA_VALUE, kEcD);
        t.Flag(CKA_SIGN, true).Flag(CKA_TOKEN, token);
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = p11->C_CreateObject(s_, t.data(), t.size(), &h);
        EXPECT_EQ(rv, CKR_TEMPLATE_INCOMPLETE);
        // If the module creates the key anyway, it is destroyed so a token copy does not remain
        // for later runs.
        if (rv == CKR_OK) {
            EXPECT_EQ(p11->C_DestroyObject(s_, h), CKR_OK);
        }
    }

    // A token RSA private key with CKA_UNWRAP set unwraps what its public half encrypts.
    Template unwrapping = RsaPrivate();
    unwrapping.Flag(CKA_TOKEN, true).Flag(CKA_UNWRAP, true);
    const CK_OBJECT_HANDLE unwrapKey = Create(std::move(unwrapping));
    const CK_OBJECT_HANDLE pub = Create(RsaPublic());
    CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    Bytes scalar = kEcD, wrapped(128);
    CK_ULONG wrappedLength = wrapped.size();
    ASSERT_EQ(p11->C_EncryptInit(s_, &pkcs, pub), CKR_OK);
    // PKCS#1 v1.5 encryption of the 32-byte EC scalar gives a 128-byte wrapped key.
    ASSERT_EQ(p11->C_Encrypt(s_, scalar.data(), scalar.size(), wrapped.data(), &wrappedLength), CKR_OK);
    for (const bool curve : {false, true}) {
        SCOPED_TRACE(curve ? "unwrapped with its curve" : "unwrapped without its curve");
        Template t;
        t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_EC).Flag(CKA_SIGN, true);
        if (curve) t.Value(CKA_EC_PARAMS, kP256);
        CK_OBJECT_HANDLE h = 0;
        const CK_RV rv = p11->C_UnwrapKey(s_, &pkcs, unwrapKey, wrapped.data(), wrappedLength, t.data(), t.size(), &h);
        // The unwrap must fail without CKA_EC_PARAMS and succeed with it; the key with its curve
        // must then make an ECDSA signature.
        EXPECT_EQ(rv, curve ? CKR_OK : CKR_TEMPLATE_INCOMPLETE);
        if (rv == CKR_OK) {
            EXPECT_FALSE(Use(s_, CKM_ECDSA_SHA256, h).empty());
        }
    }
    // The token unwrap key outlives the session, so it is destroyed here.
    EXPECT_EQ(p11->C_DestroyObject(s_, unwrapKey), CKR_OK);
}

// What makes up a private or secret key stays as the key was made: a change
// is CKR_ATTRIBUTE_READ_ONLY and the key works as before (a session EC key
// given the value zero or the curve's order would fail every signature).
TEST_F(CryptoRulesEmu, KeyMaterialCannotBeChanged)
{
    // The P-256 group order as given by the test's own comment above.
    const Bytes order = Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    Bytes otherModulus = kN, otherExponent = kD;
    // Flipping a bit of the last byte gives a different modulus and private exponent of the same
    // length.
    otherModulus.back() ^= 2;
    otherExponent.back() ^= 2;
    const struct {
        const char* name;
        Template (*key)();
        CK_MECHANISM_TYPE use;
        // ECDSA rows are false because their signatures differ on each use, so only success is
        // compared for them, not bytes.
        bool deterministic;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    } rows[] = {
        {"EC value zero", EcPrivate, CKM_ECDSA_SHA256, false, CKA_VALUE, Bytes(32, 0)},
        {"EC value the order", EcPrivate, CKM_ECDSA_SHA256, false, CKA_VALUE, order},
        {"EC curve", EcPrivate, CKM_ECDSA_SHA256, false, CKA_EC_PARAMS, Hex("06052B81040022")},
        {"token EC value", TokenEcPrivate, CKM_ECDSA_SHA256, false, CKA_VALUE, Bytes(32, 0)},
        {"RSA private exponent", RsaPrivate, CKM_RSA_PKCS, true, CKA_PRIVATE_EXPONENT, otherExponent},
        {"RSA prime", RsaPrivate, CKM_RSA_PKCS, true, CKA_PRIME_1, kQ},
        {"RSA modulus", RsaPrivate, CKM_RSA_PKCS, true, CKA_MODULUS, otherModulus},
        {"secret value", [] { return Secret(CKK_AES, Bytes(16, 0x11)); }, CKM_AES_ECB, true, CKA_VALUE,
         Bytes(16, 0x99)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const CK_OBJECT_HANDLE key = Create(r.key());
        ASSERT_NE(key, 0u);
        const Bytes before = Use(s_, r.use, key);
        // The key must work before the change, or an empty after result could not be blamed on the
        // change.
        ASSERT_FALSE(before.empty());
        Bytes value = r.value;
        // The value is copied because CK_ATTRIBUTE holds a non-const pointer.
        CK_ATTRIBUTE change{r.type, value.data(), value.size()};
        // Each attempt must be refused with CKR_ATTRIBUTE_READ_ONLY, and the key must still work;
        // for deterministic mechanisms its output must be unchanged.
        EXPECT_EQ(p11->C_SetAttributeValue(s_, key, &change, 1), CKR_ATTRIBUTE_READ_ONLY);
        const Bytes after = Use(s_, r.use, key);
        EXPECT_FALSE(after.empty());
        if (r.deterministic) {
            EXPECT_EQ(after, before);
        }
        // The key's other attributes still change.
        char label[] = "still-changes";
        // sizeof label is 14 with the NUL, so 13 bytes are sent; a label change must still
        // succeed, showing that only key material is protected.
        CK_ATTRIBUTE relabel{CKA_LABEL, label, sizeof label - 1};
        EXPECT_EQ(p11->C_SetAttributeValue(s_, key, &relabel, 1), CKR_OK);
        // Destroying each key frees the token copy of the token EC row, which would otherwise
        // remain after the session.
        EXPECT_EQ(p11->C_DestroyObject(s_, key), CKR_OK);
    }
}

}  // namespace
