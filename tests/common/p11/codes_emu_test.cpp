// What an application hears when the card refuses a command (this binary runs
// under "zarq-emu run"): every answer of the calls that reach the card is a
// code the Cryptoki header defines, and a refusal met while the token's
// storage or keys are being written is a device error or a full device.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cryptoki.h"
#include "tests/support/emu_harness.h"
#include "tests/support/p11_fixtures.h"

namespace {

using harness::Bytes;
using harness::Hex;
using harness::kP256;
using harness::kUserPin;
using harness::Template;

CK_FUNCTION_LIST_PTR p11 = nullptr;
const char kLabel[] = "codes-probe";

// The result codes of the Cryptoki header itself, read from its text.
std::set<CK_RV> HeaderCodes()
{
    std::ifstream in("/usr/include/p11-kit-1/p11-kit/pkcs11.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const std::regex define(R"(#define\s+(CKR_\w+)\s+\(\s*(0x[0-9a-fA-F]+|\d+)UL\s*\))");
    std::set<CK_RV> codes;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), define); it != std::sregex_iterator(); ++it)
        codes.insert(std::stoul((*it)[2].str(), nullptr, 0));
    return codes;
}

// Card commands that change what the card keeps: files, data objects, keys, PINs.
bool IsWriteCommand(const std::string& ins)
{
    static const std::set<std::string> writes = {"DA", "D6", "E0", "E4", "46", "E7", "E9", "E3", "E5"};
    return writes.count(ins) != 0;
}

CK_RV LogIn(CK_SESSION_HANDLE s)
{
    return p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                        std::strlen(kUserPin));
}

Template DataObject(size_t valueLength)
{
    Template t;
    t.Ulong(CKA_CLASS, CKO_DATA)
        .Flag(CKA_TOKEN, true)
        .Flag(CKA_PRIVATE, false)
        .Value(CKA_LABEL, Bytes(kLabel, kLabel + sizeof(kLabel) - 1))
        .Value(CKA_VALUE, Bytes(valueLength, 0x5A));
    return t;
}

// The test RSA key as a token private key; a second one is a copy of the
// first, which goes into a container of its own.
Template RsaPrivateKey()
{
    using namespace harness::testkey;
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Flag(CKA_TOKEN, true)
        .Flag(CKA_PRIVATE, true)
        .Flag(CKA_SIGN, true)
        .Value(CKA_LABEL, Bytes(kLabel, kLabel + sizeof(kLabel) - 1))
        .Value(CKA_MODULUS, kN)
        .Value(CKA_PUBLIC_EXPONENT, kE)
        .Value(CKA_PRIVATE_EXPONENT, kD)
        .Value(CKA_PRIME_1, kP)
        .Value(CKA_PRIME_2, kQ)
        .Value(CKA_EXPONENT_1, kDp)
        .Value(CKA_EXPONENT_2, kDq)
        .Value(CKA_COEFFICIENT, kQi);
    return t;
}

std::vector<CK_OBJECT_HANDLE> ProbeObjects(CK_SESSION_HANDLE s)
{
    Template t;
    t.Value(CKA_LABEL, Bytes(kLabel, kLabel + sizeof(kLabel) - 1));
    return harness::FindAll(p11, s, t.data(), t.size());
}

// One call under test: `prepare` runs before the fault is set, `call` with it.
struct Call {
    const char* name;
    bool writes;
    std::function<void(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*)> prepare;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> call;
};

std::vector<Call> Calls()
{
    auto makeObject = [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h) {
        Template t = DataObject(16);
        ASSERT_EQ(p11->C_CreateObject(s, t.data(), t.size(), h), CKR_OK);
    };
    auto none = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE*) {};
    return {
        {"C_CreateObject", true, none,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             Template t = DataObject(24);
             CK_OBJECT_HANDLE h = 0;
             return p11->C_CreateObject(s, t.data(), t.size(), &h);
         }},
        {"C_CreateObject of an RSA key held already", true,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h) {
             Template t = RsaPrivateKey();
             ASSERT_EQ(p11->C_CreateObject(s, t.data(), t.size(), h), CKR_OK);
         },
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             Template t = RsaPrivateKey();
             CK_OBJECT_HANDLE h = 0;
             return p11->C_CreateObject(s, t.data(), t.size(), &h);
         }},
        {"C_SetAttributeValue", true, makeObject,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
             Template t;
             t.Value(CKA_VALUE, Bytes(40, 0xA5));
             return p11->C_SetAttributeValue(s, h, t.data(), t.size());
         }},
        {"C_DestroyObject", true, makeObject,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return p11->C_DestroyObject(s, h); }},
        {"C_GenerateKeyPair", true, none,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             const Bytes label(kLabel, kLabel + sizeof(kLabel) - 1);
             Template pub, prv;
             pub.Flag(CKA_TOKEN, true).Value(CKA_EC_PARAMS, kP256).Value(CKA_LABEL, label).Flag(CKA_VERIFY, true);
             prv.Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, true).Value(CKA_LABEL, label).Flag(CKA_SIGN, true);
             CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
             CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
             return p11->C_GenerateKeyPair(s, &m, pub.data(), pub.size(), prv.data(), prv.size(), &hPub, &hPrv);
         }},
        {"C_GenerateKey", true, none,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             Template t;
             t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
                 .Ulong(CKA_KEY_TYPE, CKK_AES)
                 .Ulong(CKA_VALUE_LEN, 16)
                 .Flag(CKA_TOKEN, true)
                 .Value(CKA_LABEL, Bytes(kLabel, kLabel + sizeof(kLabel) - 1));
             CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
             CK_OBJECT_HANDLE h = 0;
             return p11->C_GenerateKey(s, &m, t.data(), t.size(), &h);
         }},
        {"C_Login", false, [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE*) { p11->C_Logout(s); },
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) { return LogIn(s); }},
        {"C_SetPIN", true, none,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             auto pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
             return p11->C_SetPIN(s, pin, std::strlen(kUserPin), pin, std::strlen(kUserPin));
         }},
        {"C_FindObjectsInit", false, none,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             Template t;
             t.Flag(CKA_TOKEN, true);
             const CK_RV rv = p11->C_FindObjectsInit(s, t.data(), t.size());
             p11->C_FindObjectsFinal(s);
             return rv;
         }},
        {"C_GetTokenInfo", false, none,
         [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
             CK_TOKEN_INFO info{};
             return p11->C_GetTokenInfo(1, &info);
         }},
        {"C_GenerateRandom", false, none,
         [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_BYTE bytes[16];
             return p11->C_GenerateRandom(s, bytes, sizeof(bytes));
         }},
    };
}

// A refusal: the instruction ("0xD6", or "any" with the position among the
// call's commands) and the status word the card answers instead.
struct Refusal {
    std::string ins;
    unsigned position;
    std::string sw;
};

std::vector<Refusal> Refusals(const std::string& sw)
{
    std::vector<Refusal> rows;
    for (const char* ins : {"0xD6", "0xE0", "0xE4", "0xA4"}) rows.push_back({ins, 1, sw});
    for (unsigned position : {1u, 2u, 3u}) rows.push_back({"any", position, sw});
    return rows;
}

// One status word per case, so each runs on its own emulator.
class CodesEmu : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        p11 = harness::LoadModule(&error);
        ASSERT_NE(p11, nullptr) << error;
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    static void TearDownTestSuite() { p11->C_Finalize(nullptr); }
};

TEST_P(CodesEmu, CardRefusalsAnswerCryptokiCodesAndWritesAnswerDeviceCodes)
{
    const std::set<CK_RV> defined = HeaderCodes();
    ASSERT_GT(defined.size(), 80u);
    ASSERT_EQ(defined.count(CKR_DEVICE_ERROR), 1u);
    const harness::Emulator emu = harness::Emulator::Current();
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(LogIn(s), CKR_OK);

    for (const Refusal& refusal : Refusals(GetParam())) {
        for (const Call& call : Calls()) {
            const std::string where = std::string(call.name) + " with " + refusal.ins + " #" +
                                      std::to_string(refusal.position) + " answered " + refusal.sw;
            CK_OBJECT_HANDLE object = 0;
            call.prepare(s, &object);
            emu.Control("transcript-clear");
            emu.Control("card-fault inject " + refusal.ins + " " + refusal.sw + " " + std::to_string(refusal.position) +
                        " 1");
            const CK_RV rv = call.call(s, object);
            emu.Control("card-fault inject-clear");

            EXPECT_EQ(defined.count(rv), 1u) << where << ": 0x" << std::hex << rv;
            if (call.writes && rv != CKR_OK) {
                // The refused command, when the call reached it.
                std::string refusedIns;
                for (const auto& c : emu.Commands()) {
                    const std::string ins = c.Header().substr(2, 2);
                    if (c.sw == refusal.sw && (refusal.ins == "any" || "0x" + ins == refusal.ins)) {
                        refusedIns = ins;
                        break;
                    }
                }
                if (IsWriteCommand(refusedIns)) {
                    EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY) << where << ": 0x" << std::hex << rv;
                }
            }

            // Back to a logged-in session with none of this test's objects.
            CK_RV again = LogIn(s);
            if (again != CKR_OK && again != CKR_USER_ALREADY_LOGGED_IN) {
                p11->C_CloseAllSessions(1);
                ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK)
                    << where;
                ASSERT_EQ(LogIn(s), CKR_OK) << where;
            }
            for (CK_OBJECT_HANDLE h : ProbeObjects(s)) p11->C_DestroyObject(s, h);
        }
    }
    EXPECT_TRUE(ProbeObjects(s).empty());
    p11->C_CloseAllSessions(1);
}

// File not found, conditions not satisfied, memory full, wrong length, and a
// status word the module has no name for.
INSTANTIATE_TEST_SUITE_P(StatusWords, CodesEmu, ::testing::Values("6A82", "6985", "6A84", "6700", "6F00"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
