// The main frame against the real module and the emulated token: title,
// menus and status line, the settings record, the language switch through
// the real language dialog, Hide Empty Slots, About, and the menu rules.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/menu.h>
#include <wx/statusbr.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/slot_mgr.h"
#include "manager/gui/about_dlg.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/menu_ids.h"
#include "manager/gui/select_language_dlg.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"

namespace {

using guitest::MenuCommand;
using guitest::RunUntil;

// Builds the expected 8-byte settings record: the hide flag, then the code page, each as 4 bytes
// with the least significant byte first. For example, Record(1, 1033) gives 01 00 00 00 09 04 00
// 00.
std::string Record(uint32_t hide, uint32_t codePage)
{
    std::string bytes;
    for (uint32_t v : {hide, codePage})
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return bytes;
}

// A frame built and shown the way start-up does it; destroyed at the end.
struct Frame {
    // The frame is held as a raw pointer and released through Destroy in the destructor. The
    // destructor then waits until g_SlotsTree is null, so the next test's frame does not meet a
    // stale tree global.
    Frame()
    {
        frame = new wxMainFrame;
        frame->SetMinSize(wxSize(800, 600));
        frame->Show();
        EXPECT_TRUE(RunUntil([&] { return frame->IsShownOnScreen(); }));
    }
    ~Frame()
    {
        frame->Destroy();
        RunUntil([] { return g_SlotsTree == nullptr; });
    }
    wxMainFrame* operator->() const { return frame; }
    // Sends the menu command event built by MenuCommand straight through the frame's event
    // handling, so no menu has to be opened on screen.
    void Command(const char* item)
    {
        wxCommandEvent event = MenuCommand(item);
        frame->ProcessWindowEvent(event);
    }
    std::string MenuTitle(size_t pos) const { return WxToUtf8(frame->GetMenuBar()->GetMenuLabel(pos)); }
    std::string ItemLabel(const char* item) const { return WxToUtf8(frame->GetMenuBar()->GetLabel(XRCID(item))); }
    bool Enabled(const char* item) const { return frame->GetMenuBar()->IsEnabled(XRCID(item)); }

    wxMainFrame* frame;
};

class MainFrameTest : public ::testing::Test {
protected:
    // Clears LC_ALL and LC_MESSAGES and sets LANG=C, so start-up picks English from LANG. Tests
    // that want another system language set LANG again after this runs.
    void SetUp() override
    {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "C", 1);
    }
};

// Chooses the language of that name in the language dialog and presses OK.
void ChooseLanguage(wxDialog* dialog, const std::string& name)
{
    // The lookup is exact and case-sensitive (FindString with true). If the name is missing, the
    // ASSERTs return from this helper before OK is pressed, and the dialog stays open.
    auto* combo = XRCCTRL(*dialog, "ID_COMBOBOX_SELECT_LANGUAGE", wxComboBox);
    ASSERT_NE(combo, nullptr);
    const int index = combo->FindString(Utf8ToWx(name), true);
    ASSERT_NE(index, wxNOT_FOUND) << name;
    combo->SetSelection(index);
    guitest::PressButton(dialog, wxID_OK);
}

TEST_F(MainFrameTest, StartsInEnglishWithMenusStatusAndANewRecord)
{
    guitest::TempBase base({guitest::LangSource("certdeck_1033.lng"), guitest::LangSource("certdeck_2052.lng")});
    Frame f;
    EXPECT_EQ(WxToUtf8(f->GetTitle()), "Varnstone Certdeck(Admin)");
    EXPECT_EQ(WxToUtf8(f->GetName()), "frame");
    ASSERT_EQ(f->GetMenuBar()->GetMenuCount(), 4u);
    const char* titles[] = {"&File", "&View", "&Operation", "A&bout"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.MenuTitle(i), titles[i]);
    for (const auto* items : {&mgr::gui::kFileItems[0], &mgr::gui::kViewItems[0], &mgr::gui::kHelpItems[0]})
        EXPECT_EQ(f.ItemLabel(items->name), items->text);
    for (const auto& item : mgr::gui::kOperationItems) EXPECT_EQ(f.ItemLabel(item.name), item.text);
    EXPECT_TRUE(f->GetMenuBar()->FindItem(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"))->IsCheckable());
    ASSERT_NE(f->GetStatusBar(), nullptr);
    EXPECT_EQ(WxToUtf8(f->GetStatusBar()->GetName()), "status_line");
    EXPECT_EQ(WxToUtf8(f->GetStatusBar()->GetStatusText(0)), "Ready");
    EXPECT_EQ(f->GetMinSize(), wxSize(800, 600));
    EXPECT_EQ(f->m_pSplitter->GetSashPosition(), 248);
    EXPECT_EQ(f->m_pSplitter->GetMinimumPaneSize(), 238);
    // The slot list replaced the data panel on the right.
    EXPECT_EQ(f->m_pSplitter->GetWindow2(), reinterpret_cast<wxWindow*>(g_SlotsTree->m_pSlotsInfoPanel));
    EXPECT_EQ(WxToUtf8(g_SlotsTree->GetItemText(g_SlotsTree->GetRootItem())), "Slot list");
    // Start-up writes a new record for a base that had none: hide flag 0 and code page 1033,
    // chosen from LANG=C.
    EXPECT_EQ(base.Record(), Record(0, 1033));
    guitest::Pump(300);
    guitest::SaveScreenshot("main_window_english");
}

TEST_F(MainFrameTest, ChineseSystemLanguageStartsInChinese)
{
    // LANG must be set before TempBase and Frame, because the starting language and the new
    // record's code page 2052 are decided when the frame is built.
    setenv("LANG", "zh_CN.UTF-8", 1);
    guitest::TempBase base({guitest::LangSource("certdeck_1033.lng"), guitest::LangSource("certdeck_2052.lng")});
    Frame f;
    EXPECT_EQ(base.Record(), Record(0, 2052));
    EXPECT_EQ(f.MenuTitle(0), "文件(&F)");
    EXPECT_EQ(WxToUtf8(f->GetTitle()), "Varnstone Certdeck(管理员版)");
}

TEST_F(MainFrameTest, LanguageSwitchRelabelsEverythingAndIsKeptForTheNextStart)
{
    guitest::TempBase base({guitest::LangSource("certdeck_1033.lng"), guitest::LangSource("certdeck_2052.lng")});
    std::string chinese;
    {
        Frame f;
        guitest::DialogScript script;
        std::vector<std::string> listed;
        // The sentinel -2 differs from wxNOT_FOUND (-1), so a failure shows whether the callback
        // ran at all or ran and found no selection.
        int selectedAtOpen = -2;
        script.DriveNext([&](wxDialog* dialog) {
            auto* combo = XRCCTRL(*dialog, "ID_COMBOBOX_SELECT_LANGUAGE", wxComboBox);
            for (unsigned i = 0; i < combo->GetCount(); ++i) listed.push_back(WxToUtf8(combo->GetString(i)));
            selectedAtOpen = combo->GetSelection();
            // The non-English name is taken from the dialog itself rather than written out, so the
            // later choice does not depend on listing order. The name is empty unless exactly two
            // entries are listed.
            chinese = listed.size() == 2 ? (listed[0] == "English" ? listed[1] : listed[0]) : "";
            guitest::Pump(200);
            guitest::SaveScreenshot("language_dialog");
            ChooseLanguage(dialog, chinese);
        });
        f.Command("ID_MENUITEM_SELECT");
        // script.dialogs names each dialog the script met, and script.boxes records message boxes.
        // Exactly one language dialog and no box means the switch went through without an error
        // message.
        ASSERT_EQ(script.dialogs, std::vector<std::string>{"ID_DIALOG_SELECT_LANGUAGE"});
        EXPECT_TRUE(script.boxes.empty());
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(chinese, "简体中文");
        ASSERT_GE(selectedAtOpen, 0);
        EXPECT_EQ(listed[static_cast<size_t>(selectedAtOpen)], "English");

        EXPECT_EQ(WxToUtf8(f->GetTitle()), "Varnstone Certdeck(管理员版)");
        const char* titles[] = {"文件(&F)", "查看(&V)", "操作(&O)", "帮助(&H)"};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.MenuTitle(i), titles[i]);
        EXPECT_EQ(f.ItemLabel("ID_MENUITEM_SELECT"), "选择语言(&S)");
        EXPECT_EQ(f.ItemLabel("ID_MENUITEM_EXIT"), "退出(&X)");
        EXPECT_EQ(f.ItemLabel("ID_MENUITEM_HIDEEMPTYSLOT"), "隐藏空槽(&E)");
        EXPECT_EQ(f.ItemLabel("ID_MENUITEM_INITTOKEN"), "初始化令牌(&I)");
        EXPECT_EQ(f.ItemLabel("ID_MENUITEM_ABOUT"), "关于 Varnstone Certdeck(&A)...");
        // The tree is rebuilt in the new language.
        EXPECT_EQ(WxToUtf8(g_SlotsTree->GetItemText(g_SlotsTree->GetRootItem())), "槽列表");
        // The status line's one text is not translated, and a switch leaves it.
        EXPECT_EQ(WxToUtf8(f->GetStatusBar()->GetStatusText(0)), "Ready");
        EXPECT_EQ(base.Record(), Record(0, 2052));
        guitest::Pump(300);
        guitest::SaveScreenshot("main_window_chinese");

        // Back to English: the English file has no 131, so the fourth menu
        // now takes the default of a relabelled bar.
        script.DriveNext([](wxDialog* dialog) { ChooseLanguage(dialog, "English"); });
        f.Command("ID_MENUITEM_SELECT");
        EXPECT_EQ(f.MenuTitle(0), "&File");
        EXPECT_EQ(f.MenuTitle(3), "&Help");
        EXPECT_EQ(f.ItemLabel("ID_MENUITEM_SELECT"), "&Select Language");
        EXPECT_EQ(base.Record(), Record(0, 1033));

        // The test switches back to Chinese before the frame is destroyed, so the record holds
        // 2052 when the next Frame starts.
        script.DriveNext([&](wxDialog* dialog) { ChooseLanguage(dialog, chinese); });
        f.Command("ID_MENUITEM_SELECT");
        EXPECT_EQ(base.Record(), Record(0, 2052));
    }
    // The next start comes up in Chinese.
    Frame again;
    EXPECT_EQ(again.MenuTitle(0), "文件(&F)");
    EXPECT_EQ(WxToUtf8(again->GetTitle()), "Varnstone Certdeck(管理员版)");
}

TEST_F(MainFrameTest, CancelledLanguageDialogChangesNothing)
{
    guitest::TempBase base({guitest::LangSource("certdeck_1033.lng"), guitest::LangSource("certdeck_2052.lng")});
    Frame f;
    guitest::DialogScript script;
    // Cancelling must leave the bar unrelabelled. A relabelled English bar would read "&Help"
    // here, not "A&bout", and the record would be rewritten.
    script.DriveNext([](wxDialog* dialog) { dialog->EndModal(wxID_CANCEL); });
    f.Command("ID_MENUITEM_SELECT");
    EXPECT_EQ(script.dialogs.size(), 1u);
    EXPECT_EQ(f.MenuTitle(3), "A&bout");
    EXPECT_EQ(base.Record(), Record(0, 1033));
}

// Directories whose language files are all unusable: the frame says so and
// keeps its language and record.
TEST_F(MainFrameTest, NoUsableLanguageFileGivesTheMessageAndChangesNothing)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& lang)> fill;
    };
    const std::string english = guitest::LangSource("certdeck_1033.lng");
    const Case cases[] = {
        {"empty lang", [](const std::string&) {}},
        {"bad names, a directory and a link",
         [&](const std::string& lang) {
             // These names are expected not to count as language files, even though each is a copy
             // of the usable English file.
             for (const char* name : {"certdeck.lng", "certdeck_abc.lng", "other_1033.lng", "certdeck_0.lng"})
                 ASSERT_EQ(system(("cp '" + english + "' '" + lang + "/" + name + "'").c_str()), 0);
             // Next to the bad names, the directory is a directory that carries a valid-looking
             // name, and the link is a symlink to the valid English file. The test expects neither
             // to be accepted.
             mkdir((lang + "/certdeck_2052.lng").c_str(), 0755);
             ASSERT_EQ(symlink(english.c_str(), (lang + "/certdeck_1033.lng").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        guitest::TempBase base;
        c.fill(base.Lang());
        Frame f;
        // The record is read after the frame has started, so the comparison only catches a write
        // caused by the language command.
        const std::string before = base.Record();
        guitest::DialogScript script;
        f.Command("ID_MENUITEM_SELECT");
        EXPECT_TRUE(script.dialogs.empty());
        ASSERT_EQ(script.boxes.size(), 1u);
        EXPECT_EQ(script.boxes[0].text, "Not find language file!");
        EXPECT_EQ(script.boxes[0].caption, "Varnstone Certdeck(Admin)");
        // The box's parent and caption show that the message comes from the frame itself, titled
        // in its current language.
        EXPECT_EQ(script.boxes[0].parent, f.frame);
        EXPECT_EQ(f.MenuTitle(0), "&File");
        EXPECT_EQ(base.Record(), before);
    }
    // Without any lang directory at all.
    guitest::TempBase base;
    // rmdir works only on an empty directory, and a TempBase with no language sources leaves lang
    // empty.
    ASSERT_EQ(rmdir(base.Lang().c_str()), 0);
    Frame f;
    guitest::DialogScript script;
    f.Command("ID_MENUITEM_SELECT");
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].text, "Not find language file!");
}

TEST_F(MainFrameTest, HideEmptySlotsTogglesCheckMarkAndRecord)
{
    guitest::TempBase base({guitest::LangSource("certdeck_1033.lng")});
    Frame f;
    const int id = XRCID("ID_MENUITEM_HIDEEMPTYSLOT");
    const std::string original = base.Record();
    f.Command("ID_MENUITEM_HIDEEMPTYSLOT");
    // UpdateMenus runs the update handlers, so the check mark is read after the frame has had a
    // chance to set it from m_hideEmptySlot.
    f->GetMenuBar()->UpdateMenus();
    EXPECT_TRUE(f->GetMenuBar()->IsChecked(id));
    EXPECT_EQ(base.Record(), Record(1, 1033));
    EXPECT_EQ(f->m_hideEmptySlot, 1);
    f.Command("ID_MENUITEM_HIDEEMPTYSLOT");
    f->GetMenuBar()->UpdateMenus();
    EXPECT_FALSE(f->GetMenuBar()->IsChecked(id));
    // A second toggle must give back the exact starting bytes, with the code page untouched.
    EXPECT_EQ(base.Record(), original);
    EXPECT_EQ(WxToUtf8(g_SlotsTree->GetItemText(g_SlotsTree->GetRootItem())), "Slot list");
}

TEST_F(MainFrameTest, StoredHideFlagOtherThanOneShowsTheCheckMarkAndNextToggleStoresZero)
{
    guitest::TempBase base;
    {
        // Before the frame starts, the test writes a record with hide flag 7 and code page 0,
        // followed by four extra bytes.
        FILE* record = fopen((base.Lang() + "/oZqMgr.cfg").c_str(), "wb");
        const std::string bytes = Record(7, 0) + "tail";
        fwrite(bytes.data(), 1, bytes.size(), record);
        fclose(record);
    }
    Frame f;
    f->GetMenuBar()->UpdateMenus();
    // Any nonzero stored flag shows as checked, and the next toggle stores 0 rather than flipping
    // one bit. The stored code page 0 comes back as 1033.
    EXPECT_TRUE(f->GetMenuBar()->IsChecked(XRCID("ID_MENUITEM_HIDEEMPTYSLOT")));
    f.Command("ID_MENUITEM_HIDEEMPTYSLOT");
    // A longer file keeps what follows the record's 8 bytes.
    EXPECT_EQ(base.Record(), Record(0, 1033) + "tail");
}

TEST_F(MainFrameTest, AboutRunsModallyAndEndsWithOk)
{
    guitest::TempBase base;
    Frame f;
    guitest::DialogScript script;
    bool shown = false;
    script.DriveNext([&](wxDialog* dialog) {
        // Visibility is sampled inside the callback, while the modal loop is running; after
        // ShowModal returns the dialog is hidden.
        shown = dialog->IsShown();
        EXPECT_EQ(dialog->GetParent(), f.frame);
        guitest::Pump(200);
        guitest::SaveScreenshot("about_dialog");
        guitest::PressButton(dialog, wxID_OK);
    });
    f.Command("ID_MENUITEM_ABOUT");
    EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_DIALOG_ABOUT"});
    EXPECT_TRUE(shown);
}

// The seven Operation items follow the selected tree item.
TEST_F(MainFrameTest, OperationItemsFollowTheSelectedItem)
{
    guitest::TempBase base;
    Frame f;
    // The first slot reported by the emulated token's registry is taken, and the test requires
    // that slot to hold a token.
    const auto ids = GetMgr_SlotMgr().SlotIds();
    ASSERT_FALSE(ids.empty());
    const unsigned long tokenSlot = ids.front();
    ASSERT_TRUE(GetMgr_SlotMgr().GetSlot(tokenSlot)->TokenPresent());

    const char* timer = "ID_MENUITEM_SET_LOGIN_TIMER";
    const char* login = "ID_MENUITEM_LOGIN";
    const char* const all[] = {timer,
                               login,
                               "ID_MENUITEM_CHANGEUPIN",
                               "ID_MENUITEM_CHANGETN",
                               "ID_MENUITEM_INITTOKEN",
                               "ID_MENUITEM_UNLOCK",
                               "ID_MENUITEM_CHANGESOPIN"};
    // Appends a child of the root that carries item data of the given type and slot. The tree owns
    // the data object once it is appended.
    auto add = [&](int type, unsigned long slot) {
        auto* data = new wxItemData;
        data->m_itemType = type;
        data->m_slotID = slot;
        return g_SlotsTree->AppendItem(g_SlotsTree->GetRootItem(), "item", -1, -1, data);
    };
    struct Case {
        const char* what;
        wxTreeItemId item;
        std::vector<const char*> on;
    };
    const Case cases[] = {
        {"root", g_SlotsTree->GetRootItem(), {}},
        {"token known to the registry",
         add(kItemToken, tokenSlot),
         {all[0], all[1], all[2], all[3], all[4], all[5], all[6]}},
        {"token of an unknown slot", add(kItemToken, 999), {}},
        {"unrecognised card", add(kItemUnrecognised, tokenSlot), {"ID_MENUITEM_INITTOKEN"}},
        {"empty slot", add(kItemEmptySlot, tokenSlot), {}},
        {"data management", add(kItemDataMgr, tokenSlot), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From everything on, so "off" is seen to be set.
        for (const char* item : all) f->GetMenuBar()->Enable(XRCID(item), true);
        g_SlotsTree->SelectItem(c.item);
        // OnUpdateMenu is called directly, so the result does not wait on idle-time update events.
        f->OnUpdateMenu();
        for (const char* item : all) {
            // An item is expected on only if its name appears in c.on. Names are compared as
            // strings, not as pointer values.
            const bool expected = std::find(c.on.begin(), c.on.end(), std::string(item)) != c.on.end();
            EXPECT_EQ(f.Enabled(item), expected) << item;
        }
    }

    // Logged in as user: Login goes off, the rest stays on.
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(tokenSlot);
    std::string pin = "12345678";
    // A user login changes only the Login item. The session is logged out at the end so later
    // checks see a logged-out slot again.
    ASSERT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);
    g_SlotsTree->SelectItem(cases[1].item);
    f->OnUpdateMenu();
    EXPECT_FALSE(f.Enabled(login));
    EXPECT_TRUE(f.Enabled(timer));
    EXPECT_EQ(slot->LogoutUser(), CKR_OK);

    // No selection leaves the items as they are.
    g_SlotsTree->UnselectAll();
    // Everything is re-enabled first, so "left as they are" shows as all on after OnUpdateMenu
    // runs with nothing selected.
    for (const char* item : all) f->GetMenuBar()->Enable(XRCID(item), true);
    f->OnUpdateMenu();
    for (const char* item : all) EXPECT_TRUE(f.Enabled(item)) << item;

    // The slot info command selects the root, which turns them all off.
    f.Command("ID_MENUITEM_SLOTINFO");
    // The slot info command is shown to select the root, which the table above showed turns all
    // seven items off.
    EXPECT_EQ(g_SlotsTree->GetSelection(), g_SlotsTree->GetRootItem());
    f->OnUpdateMenu();
    for (const char* item : all) EXPECT_FALSE(f.Enabled(item)) << item;
}

}  // namespace
