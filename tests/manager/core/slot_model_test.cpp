// The slot and token model against a fake function list: registry start,
// text fields, sessions and log-in, the object list, removal, and the rule
// that bad input (a wrong PIN, an unknown slot, a removed token) leaves the
// model as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "manager/core/slot_mgr.h"
#include "tests/manager/core/fake_p11.h"

namespace {

// Tests add fake slots before calling Start, because the registry takes its slot list when
// Initialize runs.
class SlotModel : public ::testing::Test {
protected:
    void TearDown() override
    {
        module.Close();
        mgr.reset();
    }
    CMgr_SlotMgr& Start()
    {
        mgr = std::make_unique<CMgr_SlotMgr>(access);
        EXPECT_TRUE(mgr->Initialize());
        return *mgr;
    }
    // How many times one exact call text appears in the fake module's call log.
    size_t Count(const std::string& call)
    {
        const auto calls = module.Calls();
        return std::count(calls.begin(), calls.end(), call);
    }

    // The fake module keeps the slots, sessions and call log. The fake access is what the registry
    // is built on, and it controls loading and references.
    fake::Module module;
    fake::Access access;
    std::unique_ptr<CMgr_SlotMgr> mgr;
};

// With cut set, the text ends at the first NUL and drops trailing blanks but keeps leading and
// inner ones. Without it, all 16 bytes come back, blanks included, as for the serial.
TEST(SlotTexts, FieldsAreCutAtNulAndTrailingBlanksExceptTheSerial)
{
    struct Case {
        const char* field;
        bool cut;
        std::string expected;
    } cases[] = {
        {"FingrelZarq     ", true, "FingrelZarq"},
        {"                ", true, ""},
        {"5A51000000000001", false, "5A51000000000001"},
        {"5A51            ", false, "5A51            "},
        {"ab\0cd           ", true, "ab"},
        {" lead  blank    ", true, " lead  blank"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mgr::FieldText(reinterpret_cast<const CK_UTF8CHAR*>(c.field), 16, c.cut), c.expected) << c.field;
    }
}

// A minor number under 10 gets a leading zero, so {1,5} gives 1.05. Three-digit parts print as
// they are, so {255,255} gives 255.255.
TEST(SlotTexts, VersionTextsPadOneDigitMinorNumbers)
{
    struct Case {
        CK_VERSION v;
        const char* text;
    } cases[] = {{{1, 5}, "1.05"}, {{1, 10}, "1.10"}, {{3, 0}, "3.00"}, {{2, 99}, "2.99"}, {{255, 255}, "255.255"}};
    for (const auto& c : cases) EXPECT_EQ(mgr::VersionText(c.v), c.text);
}

TEST_F(SlotModel, RegistryHoldsEverySlotWithItsTokenData)
{
    module.AddSlot(1, true);
    module.AddSlot(2, false);
    CMgr_SlotMgr& m = Start();
    EXPECT_EQ(m.SlotIds(), (std::vector<CK_SLOT_ID>{1, 2}));
    // With two slots registered, the fake access counts two references.
    EXPECT_EQ(access.references, 2);

    CMgr_Slot* s1 = m.GetSlot(1);
    ASSERT_NE(s1, nullptr);
    const SlotSnapshot snap = s1->Snapshot();
    EXPECT_TRUE(snap.tokenPresent);
    EXPECT_TRUE(snap.tokenRecognized);
    EXPECT_EQ(snap.slotDescription, "Reader 1");
    EXPECT_EQ(snap.tokenLabel, "Token 1");
    EXPECT_EQ(snap.tokenModel, "Zarq");
    EXPECT_EQ(snap.tokenUtcTime, "");
    EXPECT_EQ(snap.rsaMinKeySize, 1024u);
    EXPECT_EQ(snap.rsaMaxKeySize, 4096u);
    EXPECT_EQ(s1->GetTokenRetStrInfo(11), "aRune");
    EXPECT_EQ(s1->GetTokenRetStrInfo(13), "5A51000000000001");
    EXPECT_EQ(s1->GetTokenRetStrInfo(14), "Token 1");
    EXPECT_EQ(s1->GetTokenRetStrInfo(16), "1.10");
    EXPECT_EQ(s1->GetTokenRetStrInfo(17), "3.00");
    EXPECT_EQ(s1->SlotFirmwareVersion(), "1.05");
    EXPECT_EQ(s1->GetTokenRetLongInfo(4), 16u);
    EXPECT_EQ(s1->GetTokenRetLongInfo(5), 4u);
    EXPECT_EQ(s1->GetTokenRetLongInfo(10),
              CK_ULONG(CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED));
    EXPECT_EQ(s1->GetTokenRetLongInfo(11), 0u);
    EXPECT_EQ(s1->GetTokenRetStrInfo(10), "");
    EXPECT_EQ(s1->GetTokenRetStrInfo(18), "");

    CMgr_Slot* s2 = m.GetSlot(2);
    ASSERT_NE(s2, nullptr);
    EXPECT_FALSE(s2->TokenPresent());
    EXPECT_EQ(s2->TokenLabel(), "");
    // An id never registered gives nullptr rather than a new slot.
    EXPECT_EQ(m.GetSlot(3), nullptr);
}

// Failing to load, a failing slot list and a shrinking one all make Initialize return false with
// no ids. An unreadable slot is skipped while the others stay. A refused module reference still
// returns true but registers nothing.
TEST_F(SlotModel, RegistryStartFailures)
{
    struct Case {
        const char* what;
        void (*setUp)(fake::Module&, fake::Access&);
        bool result;
        std::vector<CK_SLOT_ID> ids;
    } cases[] = {
        {"no slots", [](fake::Module& m, fake::Access&) { m.slots.clear(); }, true, {}},
        {"no module", [](fake::Module&, fake::Access& a) { a.loaded = false; }, false, {}},
        {"slot list fails", [](fake::Module& m, fake::Access&) { m.slotListFails = true; }, false, {}},
        {"slot list shrinks", [](fake::Module& m, fake::Access&) { m.slotListShrinks = true; }, false, {}},
        {"one slot unreadable", [](fake::Module& m, fake::Access&) { m.failGetSlotInfoFor = 2; }, true, {1, 3}},
        {"no module reference", [](fake::Module&, fake::Access& a) { a.refuseReferences = true; }, true, {}},
    };
    // Each case builds its own module and access instead of the fixture's, and closes that module
    // itself.
    for (const auto& c : cases) {
        fake::Module m;
        fake::Access a;
        m.AddSlot(1, true);
        m.AddSlot(2, false);
        m.AddSlot(3, true);
        c.setUp(m, a);
        CMgr_SlotMgr registry(a);
        EXPECT_EQ(registry.Initialize(), c.result) << c.what;
        EXPECT_EQ(registry.SlotIds(), c.ids) << c.what;
        m.Close();
    }
}

// After the refresh fails, the token still counts as present but not recognised. Earlier text
// fields are kept, and the key range falls back to 512 to 2048.
TEST_F(SlotModel, UnreadableTokenStaysPresentButUnrecognisedWithDefaultRsaRange)
{
    fake::Slot& s = module.AddSlot(1, true);
    CMgr_SlotMgr& m = Start();
    // The token stops answering, and its key-pair range is no longer known.
    s.tokenInfoFails = true;
    s.mechFails = true;
    m.GetSlot(1)->RefreshTokenInfo();
    const SlotSnapshot snap = m.GetSlot(1)->Snapshot();
    EXPECT_TRUE(snap.tokenPresent);
    EXPECT_FALSE(snap.tokenRecognized);
    EXPECT_EQ(snap.tokenLabel, "Token 1");  // the earlier values stay
    EXPECT_EQ(snap.rsaMinKeySize, 512u);
    EXPECT_EQ(snap.rsaMaxKeySize, 2048u);
}

// A null out pointer is refused. IsLoginAsUser asks without opening a session.
TEST_F(SlotModel, SessionIsOpenedOnceAndCached)
{
    module.AddSlot(1, true);
    CMgr_Slot* slot = Start().GetSlot(1);
    EXPECT_EQ(slot->GetSessionHandle(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(slot->IsLoginAsUser());  // asks without opening one
    EXPECT_EQ(Count("C_OpenSession"), 0u);

    CK_SESSION_HANDLE handles[8] = {};
    std::vector<std::thread> threads;
    // Eight threads asking at once cause a single C_OpenSession, and every thread gets the same
    // nonzero handle.
    for (auto& h : handles) threads.emplace_back([slot, &h] { EXPECT_EQ(slot->GetSessionHandle(&h), CKR_OK); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Count("C_OpenSession"), 1u);
    for (auto h : handles) EXPECT_EQ(h, handles[0]);
    EXPECT_NE(handles[0], 0u);

    // Once the module counts as unloaded, the call fails and still clears the out value, here from
    // 77 to 0.
    access.loaded = false;
    CK_SESSION_HANDLE out = 77;
    EXPECT_EQ(slot->GetSessionHandle(&out), CKR_GENERAL_ERROR);
    EXPECT_EQ(out, 0u);
}

TEST_F(SlotModel, LoginEndsAnEarlierLoginAndWipesThePin)
{
    module.AddSlot(1, true);
    CMgr_Slot* slot = Start().GetSlot(1);
    char pin[] = "12345678";
    EXPECT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), 8), CKR_OK);
    // A successful log-in overwrites the caller's PIN buffer with zeros.
    EXPECT_EQ(std::string(pin, 8), std::string(8, '\0'));
    EXPECT_TRUE(slot->IsLoginAsUser());

    module.ClearCalls();
    char again[] = "12345678";
    EXPECT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(again), 8), CKR_OK);
    // A second log-in first logs out, and the module sees exactly these two calls in order.
    EXPECT_EQ(module.Calls(), (std::vector<std::string>{"C_Logout", "C_Login 12345678"}));

    EXPECT_EQ(slot->LogoutUser(), CKR_OK);
    EXPECT_FALSE(slot->IsLoginAsUser());
    // Logging out also closes the cached session.
    EXPECT_EQ(module.sessions.size(), 0u);
}

TEST_F(SlotModel, SecurityOfficerLoginCountsAsLoggedIn)
{
    fake::Slot& s = module.AddSlot(1, true);
    CMgr_Slot* slot = Start().GetSlot(1);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(slot->GetSessionHandle(&h), CKR_OK);
    s.soLoggedIn = true;
    // Only the fake's SO flag is changed here, and IsLoginAsUser still reports true.
    EXPECT_TRUE(slot->IsLoginAsUser());
}

TEST_F(SlotModel, BadInputLeavesTheModelAsItWas)
{
    module.AddSlot(1, true);
    module.AddSlot(2, false);
    CMgr_SlotMgr& m = Start();
    CMgr_Slot* slot = m.GetSlot(1);

    // A wrong PIN without a cached session: refused, not logged in, no session left.
    char wrong[] = "00000000";
    EXPECT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(wrong), 8), CKR_PIN_INCORRECT);
    EXPECT_FALSE(slot->IsLoginAsUser());
    EXPECT_EQ(module.sessions.size(), 0u);

    // A wrong PIN with a cached session keeps that session.
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(slot->GetSessionHandle(&h), CKR_OK);
    char wrong2[] = "99999999";
    EXPECT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(wrong2), 8), CKR_PIN_INCORRECT);
    CK_SESSION_HANDLE again = 0;
    EXPECT_EQ(slot->GetSessionHandle(&again), CKR_OK);
    // The failed log-in leaves the cached session in place, so the same handle comes back.
    EXPECT_EQ(again, h);
    EXPECT_FALSE(slot->IsLoginAsUser());

    // An unknown slot id: nothing to find, nothing changes.
    const auto before = m.SlotIds();
    // A removal for an unknown id changes nothing and adds no slot.
    m._TokenRemoved(9);
    EXPECT_EQ(m.GetSlot(9), nullptr);
    EXPECT_EQ(m.SlotIds(), before);
    EXPECT_TRUE(slot->TokenPresent());

    // A slot without a token.
    CMgr_Slot* empty = m.GetSlot(2);
    char pin[] = "12345678";
    // With no token present, log-in and log-out both return CKR_DEVICE_REMOVED and no object list
    // is loaded.
    EXPECT_EQ(empty->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), 8), CKR_DEVICE_REMOVED);
    EXPECT_EQ(empty->LogoutUser(), CKR_DEVICE_REMOVED);
    EXPECT_FALSE(empty->LoadTokenData());
    EXPECT_FALSE(empty->IsLoginAsUser());
}

TEST_F(SlotModel, RemovalClosesTheSessionAndClearsTheToken)
{
    fake::Slot& s = module.AddSlot(1, true);
    s.objects = {{5, CKO_CERTIFICATE, true, {1, 2}, true, "cert"}};
    CMgr_SlotMgr& m = Start();
    CMgr_Slot* slot = m.GetSlot(1);
    char pin[] = "12345678";
    ASSERT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), 8), CKR_OK);
    ASSERT_TRUE(slot->LoadTokenData());
    ASSERT_EQ(slot->Objects().size(), 1u);

    // The present flag is cleared before the removal is reported, so the slot's reread sees an
    // empty reader.
    s.info.flags &= ~CK_FLAGS(CKF_TOKEN_PRESENT);
    m._TokenRemoved(1);
    EXPECT_EQ(module.sessions.size(), 0u);
    const SlotSnapshot snap = slot->Snapshot();
    EXPECT_FALSE(snap.tokenPresent);
    EXPECT_FALSE(snap.tokenRecognized);
    EXPECT_EQ(snap.tokenLabel, "");
    // The serial is the only text that survives removal; the label, the objects and the log-in
    // state are cleared.
    EXPECT_EQ(snap.tokenSerial, "5A51000000000001");  // kept until the next read
    EXPECT_TRUE(slot->Objects().empty());
    EXPECT_FALSE(slot->IsLoginAsUser());

    s.info.flags |= CKF_TOKEN_PRESENT;
    fake::SetField(s.token.label, 32, "Back again");
    // Insertion reads the token again, so the changed label shows up.
    m._TokenInserted(1);
    EXPECT_EQ(slot->TokenLabel(), "Back again");
    EXPECT_TRUE(slot->TokenPresent());
}

TEST_F(SlotModel, ObjectListSkipsObjectsItCannotName)
{
    fake::Slot& s = module.AddSlot(1, true);
    // Objects 12 and 14 are skipped. Object 13 is kept with an empty id even though its third
    // member is false like 12's, so the class decides. Object 15's label is cut at its embedded
    // NUL.
    s.objects = {
        {11, CKO_CERTIFICATE, true, {0xA1, 0x00, 0xB2}, true, "signing"},
        {12, CKO_CERTIFICATE, false, {}, true, "no id"},
        {13, CKO_DATA, false, {}, true, "notes"},
        {14, CKO_PRIVATE_KEY, true, {0xA1}, false, ""},
        {15, CKO_PUBLIC_KEY, true, {}, true, std::string("pub\0tail", 8)},
    };
    CMgr_Slot* slot = Start().GetSlot(1);
    ASSERT_TRUE(slot->LoadTokenData());
    const auto objects = slot->Objects();
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0].hObject, 11u);
    EXPECT_EQ(objects[0].ulClass, CKO_CERTIFICATE);
    EXPECT_EQ(objects[0].id, (std::vector<unsigned char>{0xA1, 0x00, 0xB2}));
    EXPECT_EQ(objects[0].label, "signing");
    EXPECT_EQ(objects[1].ulClass, CKO_DATA);
    EXPECT_TRUE(objects[1].id.empty());
    EXPECT_EQ(objects[1].label, "notes");
    EXPECT_EQ(objects[2].label, "pub");
    EXPECT_TRUE(objects[2].id.empty());
    // The search is ended exactly once after it succeeds.
    EXPECT_EQ(Count("C_FindObjectsFinal"), 1u);

    // A failing search keeps what was found before it and still ends the search.
    module.failFindAfter = 13;
    EXPECT_FALSE(slot->LoadTokenData());
    EXPECT_EQ(slot->Objects().size(), 2u);
    EXPECT_EQ(Count("C_FindObjectsFinal"), 2u);
}

// The name is padded with blanks to 32 bytes, and a 40-character name is cut to its first 32.
TEST_F(SlotModel, TokenNameGoesOutAsA32ByteBlankPaddedField)
{
    fake::Slot& s = module.AddSlot(1, true);
    CMgr_Slot* slot = Start().GetSlot(1);
    EXPECT_EQ(slot->SetTokenName("New name"), CKR_OK);
    EXPECT_EQ(s.label, "New name" + std::string(24, ' '));
    EXPECT_EQ(slot->SetTokenName(std::string(40, 'x').c_str()), CKR_OK);
    EXPECT_EQ(s.label, std::string(32, 'x'));
}

}  // namespace
