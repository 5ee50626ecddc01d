// The language dialog's listing of lang/: which files it lists, which name
// it selects, and which code page OK and typing hand back.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/uiaction.h>

#include "manager/gui/select_language_dlg.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"

namespace {

// Writes the smallest language file the dialog reads: a settings section with CodePage=1 and the
// given Language= name, then an empty strings section. An empty name leaves "Language=" with
// nothing after it. The ASSERT_NE only ends this helper, not the calling test.
void WriteLanguage(const std::string& path, const std::string& language)
{
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fprintf(file, "[settings]\nCodePage=1\nLanguage=%s\n[strings]\n", language.c_str());
    fclose(file);
}

// Reads every combo entry back as UTF-8 and sorts them. Two files that declare the same name still
// give two entries, because nothing here removes duplicates.
std::vector<std::string> Listed(const wxSelectLanguageDlg& dialog)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < dialog.m_pCombo->GetCount(); ++i) names.push_back(WxToUtf8(dialog.m_pCombo->GetString(i)));
    std::sort(names.begin(), names.end());  // directory order is not assumed
    return names;
}

// Returns an empty string when the combo has no selection (wxNOT_FOUND), which is what happens
// when no file matched the code page the dialog was opened with.
std::string Selected(const wxSelectLanguageDlg& dialog)
{
    const int i = dialog.m_pCombo->GetSelection();
    return i == wxNOT_FOUND ? std::string() : WxToUtf8(dialog.m_pCombo->GetString(static_cast<unsigned>(i)));
}

// Arms a script that presses OK on the next dialog shown, then runs this dialog modally. The
// returned ShowModal result is what the tests expect to be 1.
int PressOk(wxSelectLanguageDlg& dialog)
{
    guitest::DialogScript script;
    script.DriveNext([](wxDialog* d) { guitest::PressButton(d, wxID_OK); });
    return dialog.ShowModal();
}

// Of the three files, the ".lng.bak" one is still listed and the one with an empty Language= is
// left out. Opening with 2052 selects the name read from the 2052 file, and OK keeps 2052.
TEST(LanguageDialog, ListsByDeclaredNameAndSelectsTheCurrentCodePage)
{
    guitest::TempBase base;
    WriteLanguage(base.Lang() + "/certdeck_1033.lng", "English");
    WriteLanguage(base.Lang() + "/certdeck_2052.lng.bak", "简体中文");  // only ".lng" somewhere counts
    WriteLanguage(base.Lang() + "/certdeck_3000.lng", "");              // no language name: left out
    wxSelectLanguageDlg dialog(2052, nullptr);
    EXPECT_EQ(WxToUtf8(dialog.GetTitle()), "Select Language");
    EXPECT_EQ(Listed(dialog), (std::vector<std::string>{"English", "简体中文"}));
    EXPECT_EQ(Selected(dialog), "简体中文");
    EXPECT_EQ(dialog.m_selectLanguage, 2052);
    EXPECT_EQ(PressOk(dialog), 1);
    EXPECT_EQ(dialog.m_selectLanguage, 2052);
}

// With no file for 1234, nothing is selected, yet m_selectLanguage already holds 1033, and OK
// hands back 1033. That happens even though only the 2052 file exists.
TEST(LanguageDialog, WithoutAFileForTheCurrentCodePageOkHandsBackEnglish)
{
    guitest::TempBase base;
    WriteLanguage(base.Lang() + "/certdeck_2052.lng", "简体中文");
    wxSelectLanguageDlg dialog(1234, nullptr);
    EXPECT_EQ(Selected(dialog), "");
    EXPECT_EQ(dialog.m_selectLanguage, 1033);
    EXPECT_EQ(PressOk(dialog), 1);
    EXPECT_EQ(dialog.m_selectLanguage, 1033);
}

// Both files declare "English", so the combo shows it twice but the name-to-code-page map keeps
// one key. Which file is read first is not fixed, so either code page is accepted as the one kept.
TEST(LanguageDialog, TwoFilesOfOneNameBothListedFirstReadWins)
{
    guitest::TempBase base;
    WriteLanguage(base.Lang() + "/certdeck_1033.lng", "English");
    WriteLanguage(base.Lang() + "/certdeck_4105.lng", "English");
    wxSelectLanguageDlg dialog(1, nullptr);
    EXPECT_EQ(Listed(dialog), (std::vector<std::string>{"English", "English"}));
    ASSERT_EQ(dialog.m_languages.size(), 1u);
    const long first = dialog.m_languages.at("English");
    EXPECT_TRUE(first == 1033 || first == 4105);
    // Picking the second "English" entry still hands back the map's single value, because the code
    // page is looked up by name, not by position.
    dialog.m_pCombo->SetSelection(1);
    EXPECT_EQ(PressOk(dialog), 1);
    EXPECT_EQ(dialog.m_selectLanguage, first);
}

// Setting the text to a listed name changes m_selectLanguage from 1033 to 2052. Text that matches
// no listed name, such as "Klingon", leaves the last value in place.
TEST(LanguageDialog, TypingAListedNameSelectsItsCodePageOtherTextKeepsIt)
{
    guitest::TempBase base;
    WriteLanguage(base.Lang() + "/certdeck_1033.lng", "English");
    WriteLanguage(base.Lang() + "/certdeck_2052.lng", "简体中文");
    wxSelectLanguageDlg dialog(1033, nullptr);
    dialog.m_pCombo->SetValue(Utf8ToWx("简体中文"));
    EXPECT_EQ(dialog.m_selectLanguage, 2052);
    dialog.m_pCombo->SetValue("Klingon");
    EXPECT_EQ(dialog.m_selectLanguage, 2052);
}

// Real key presses (XTEST) into the shown dialog's combo box.
TEST(LanguageDialog, TypedNameOfAListedLanguageIsHandedBack)
{
    guitest::TempBase base;
    WriteLanguage(base.Lang() + "/certdeck_1033.lng", "English");
    WriteLanguage(base.Lang() + "/certdeck_2052.lng", "简体中文");
    wxSelectLanguageDlg dialog(2052, nullptr);
    guitest::DialogScript script;
    long typed = 0;
    script.DriveNext([&](wxDialog* d) {
        auto& self = static_cast<wxSelectLanguageDlg&>(*d);
        // The simulated keys go to whichever window has focus, so the test waits for the dialog to
        // be on screen before focusing the combo.
        EXPECT_TRUE(guitest::RunUntil([&] { return self.IsShownOnScreen(); }));
        self.m_pCombo->SetFocus();
        // Selecting the existing text ("简体中文" at open) makes the typed keys replace it rather than
        // append to it.
        self.m_pCombo->SelectAll();
        EXPECT_TRUE(guitest::RunUntil([&] { return wxWindow::FindFocus() != nullptr; }));
        wxUIActionSimulator keys;
        keys.Text("English");
        EXPECT_TRUE(guitest::RunUntil([&] { return WxToUtf8(self.m_pCombo->GetValue()) == "English"; }));
        // The value is captured before ending with Cancel, so 1033 can only have come from the
        // typing and not from an OK press.
        typed = self.m_selectLanguage;
        self.EndModal(wxID_CANCEL);
    });
    dialog.ShowModal();
    EXPECT_EQ(typed, 1033);
}

}  // namespace
