// The token of the emulator this test runs under ("zarq-emu run"), with
// DES, triple-DES and AES keys of known value in the card's key slots, token
// key objects that name them, and python3-cryptography known answers.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/algs/alg.h"
#include "common/algs/alg_factory.h"
#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "tests/support/emu_harness.h"
#include "tests/support/token_sink.h"
#include "token/token_zarq.h"

namespace cardmech_test {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const Bytes& b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s.empty() ? "-" : s;
}

inline Bytes Unhex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed + (i >> 8));
    return b;
}

// One answer line of card_answers.py per request.
inline std::string Answer(const std::string& request)
{
    static harness::LineClient py({"python3", harness::SourcePath("tests/token/mech/card_answers.py")});
    return py.Ask(request);
}

inline const harness::Emulator& Emu()
{
    static const harness::Emulator emulator = harness::Emulator::Current();
    return emulator;
}

// Card commands with this instruction byte since the last transcript-clear.
inline int CardCommandsWithIns(const std::string& insHex)
{
    int n = 0;
    for (const auto& c : Emu().Commands()) n += c.Header().substr(2, 2) == insHex;
    return n;
}

// A key in a card key slot: its algorithm for the known answers, its
// PKCS#11 key type and value, and the slot number.
struct CardKey {
    const char* alg;  // "des" or "aes"
    CK_KEY_TYPE type;
    uint8_t slot;
    Bytes value;
};

inline const std::vector<CardKey>& CardKeys()
{
    static const std::vector<CardKey> keys = {
        {"des", CKK_DES, 0x01, Unhex("133457799bbcdff1")}, {"des", CKK_DES3, 0x02, Pattern(16, 0x21)},
        {"des", CKK_DES3, 0x03, Pattern(24, 0x31)},        {"aes", CKK_AES, 0x11, Pattern(16, 0x41)},
        {"aes", CKK_AES, 0x12, Pattern(24, 0x51)},         {"aes", CKK_AES, 0x13, Pattern(32, 0x61)},
    };
    return keys;
}

// The token key object of a card key. Its CKA_VALUE is zeros of the right
// length: only the card knows the key, so a right answer proves the card did it.
inline qx::IObjPtr TokenKey(const CardKey& k, CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY)
{
    auto key = std::make_shared<qx::IObj>();
    key->SetAttr<CKA_CLASS>(static_cast<unsigned int>(objectClass));
    key->SetAttr<CKA_KEY_TYPE>(static_cast<unsigned int>(k.type));
    key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(1));
    key->SetAttr<CKA_VALUE>(Bytes(k.value.size(), 0));
    key->SetAttr<CKA_VENDOR_KEY_FID>(0x0500u + k.slot);
    return key;
}

class CardMechOnEmulator : public ::testing::Test {
protected:
    static constexpr uint16_t kKeyFile = 0x3F02;
    static constexpr uint16_t kHashKeyFile = 0xA000;

    static void SetUpTestSuite()
    {
        sink = new harness::TokenSink;
        context = new qx::ReaderContext(sink);
        ASSERT_EQ(context->PopulateAll(), 0u);
        ASSERT_EQ(sink->tokens.size(), 1u);
        token = dynamic_cast<qx::CTokenZarq*>(sink->tokens[0].get());
        ASSERT_NE(token, nullptr);
        ASSERT_EQ(token->SelectFile(qx::kFidADF), CKR_OK);
        ASSERT_EQ(token->cmdCreateSecretFile(kKeyFile, 0x60, 0x90, 0x9F), CKR_OK);
        // The card digest service's key file as initialisation leaves it: empty.
        ASSERT_EQ(token->cmdCreateAsymKeyPriFile(kHashKeyFile, 1, token->FipsKdf() ? 2048 : 1024, 0x96, 0x90, 0xBF),
                  CKR_OK);
        // Each slot is made with another value and then given the known one.
        for (const CardKey& k : CardKeys()) {
            const Bytes first(k.value.size(), 0x5A);
            ASSERT_EQ(token->cmdInstallSecretKey(5, k.slot, 0x90, 0x90, first.data(), uint32_t(first.size()), 0, 0),
                      CKR_OK);
            ASSERT_EQ(token->UpdateKey(k.slot, k.value.data(), k.value.size()), CKR_OK);
        }
        factory = token->GetAlgFactory();
        ASSERT_NE(factory, nullptr);
    }
    static void TearDownTestSuite()
    {
        delete context;
        delete sink;
        token = nullptr;
        factory = nullptr;
    }
    void SetUp() override { ASSERT_NE(factory, nullptr); }
    void TearDown() override { Emu().Control("card-fault inject-clear"); }

    // The card's cipher chunk: the command buffer less its header room.
    static uint32_t Chunk() { return token->BufSize() - 128; }

    static inline harness::TokenSink* sink = nullptr;
    static inline qx::ReaderContext* context = nullptr;
    static inline qx::CTokenZarq* token = nullptr;
    static inline qx::AlgFactory* factory = nullptr;
};

}  // namespace cardmech_test
