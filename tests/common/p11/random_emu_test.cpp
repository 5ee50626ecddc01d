// C_GenerateRandom through the built module against the emulated token (this
// binary runs under "zarq-emu run"): the bytes come from the card's GET
// CHALLENGE without a log-in; bad arguments and an empty request reach no card.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cryptoki.h"
#include "tests/support/emu_harness.h"

namespace {

CK_FUNCTION_LIST_PTR p11 = nullptr;

int ChallengesSent()
{
    int n = 0;
    for (const auto& c : harness::Emulator::Current().Commands()) n += c.Header().substr(2, 2) == "84";
    return n;
}

TEST(RandomEmu, BytesComeFromTheCardWithoutLogIn)
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    const std::string path = std::string(dir != nullptr ? dir : ".") + "/quarnix.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    ASSERT_EQ(getList(&p11), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    const harness::Emulator emu = harness::Emulator::Current();

    emu.Control("transcript-clear");
    std::vector<CK_BYTE> a(64, 0), b(64, 0);
    ASSERT_EQ(p11->C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(p11->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
    EXPECT_GT(ChallengesSent(), 0);
    EXPECT_NE(a, std::vector<CK_BYTE>(64, 0));
    EXPECT_NE(a, b);

    emu.Control("transcript-clear");
    EXPECT_EQ(p11->C_GenerateRandom(s, a.data(), 0), CKR_OK);
    EXPECT_EQ(p11->C_GenerateRandom(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11->C_GenerateRandom(s, nullptr, 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateRandom(s + 1000, a.data(), 16), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(ChallengesSent(), 0);

    // A card that refuses the challenge: its failure, not stale bytes.
    emu.Control("card-fault inject 0x84 6F00 1");
    EXPECT_NE(p11->C_GenerateRandom(s, a.data(), 16), CKR_OK);
    emu.Control("card-fault inject-clear");
    p11->C_CloseAllSessions(1);
    p11->C_Finalize(nullptr);
}

}  // namespace
