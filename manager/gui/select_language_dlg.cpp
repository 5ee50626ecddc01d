// The language dialog.
#include "manager/gui/select_language_dlg.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/ini_file.h"
#include "manager/gui/base_dir.h"
#include "manager/gui/wx_lang.h"

// Text changes in the combo box update the chosen code page as the user types or picks; OK reads
// the selection once more and closes.
wxBEGIN_EVENT_TABLE(wxSelectLanguageDlg, wxDialog)
    EVT_TEXT(XRCID("ID_COMBOBOX_SELECT_LANGUAGE"), wxSelectLanguageDlg::OnComboTextChanged)
    EVT_BUTTON(wxID_OK, wxSelectLanguageDlg::OnButtonSelect)
wxEND_EVENT_TABLE()

namespace {
// The number after the last '_' of a file name (the whole name without one),
// read the way strtol reads it: leading digits, the rest ignored.
long CodePageOfName(const char* name)
{
    // For "x_12.lng" strtol reads "12.lng" and gives 12; for "abc.lng", which has no '_', it reads
    // the whole name and gives 0, which ListLanguages skips.
    const char* underscore = std::strrchr(name, '_');
    return std::strtol(underscore != nullptr ? underscore + 1 : name, nullptr, 10);
}

}  // namespace

// The layout must be loaded before the combo box can be looked up; ListLanguages then preselects
// the entry whose file matches codePage.
wxSelectLanguageDlg::wxSelectLanguageDlg(long codePage, wxWindow* parent)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_SELECT_LANGUAGE");
    SetTitle(__(10138, "Select Language"));
    wx_ml_loadDlgStr(this);
    m_pCombo = XRCCTRL(*this, "ID_COMBOBOX_SELECT_LANGUAGE", wxComboBox);
    ListLanguages(codePage);
}

void wxSelectLanguageDlg::ListLanguages(long codePage)
{
    // Starts at 1033 and keeps it when files exist but none match codePage; becomes 0 when the
    // folder cannot be opened or no file qualifies.
    m_selectLanguage = 1033;
    const std::string dir = mgr::gui::BaseDir() + "/lang/";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        m_selectLanguage = 0;
        return;
    }
    CIniFile reader;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        // The name only has to contain ".lng" somewhere; it need not end with it.
        if (std::strstr(name, ".lng") == nullptr) continue;
        const std::string path = dir + name;
        struct stat st;
        // A directory or a link in the language folder is never read.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        // A file must also contain "certdeck" and carry a positive number after its last '_'.
        if (std::strstr(name, "certdeck") == nullptr) continue;
        const long filePage = CodePageOfName(name);
        if (filePage <= 0) continue;

        // One reader serves every file, and Erase is called before each read.
        reader.m_path = path;
        reader.m_caseInsensitive = true;
        reader.Erase();
        reader.ReadFile();
        const std::string language = reader.GetValue("settings", "Language", "");
        // A file without a Language value under [settings] is neither listed nor mapped.
        if (language.empty()) continue;

        if (m_pCombo != nullptr) m_pCombo->Append(Utf8ToWx(language));
        // For a repeated language name the combo box shows it twice, but emplace keeps the first
        // file's code page for both.
        m_languages.emplace(language, filePage);
        // If several files carry the current code page, the last one read stays selected.
        if (filePage == codePage) {
            if (m_pCombo != nullptr) m_pCombo->SetStringSelection(Utf8ToWx(language));
            m_selectLanguage = filePage;
        }
    }
    closedir(listing);
    reader.Erase();
    if (m_languages.empty()) m_selectLanguage = 0;
}

void wxSelectLanguageDlg::OnComboTextChanged(wxCommandEvent& event)
{
    if (auto* ok = dynamic_cast<wxButton*>(FindWindow(wxID_OK))) ok->SetDefault();
    // Text that names no listed language leaves the previous choice in place.
    const auto found = m_languages.find(WxToUtf8(event.GetString()));
    if (found != m_languages.end()) m_selectLanguage = found->second;
}

void wxSelectLanguageDlg::OnButtonSelect(wxCommandEvent&)
{
    if (m_pCombo != nullptr) {
        // With nothing selected, the value from the last text change or the constructor is
        // returned.
        const int selected = m_pCombo->GetSelection();
        if (selected != wxNOT_FOUND) {
            const auto found = m_languages.find(WxToUtf8(m_pCombo->GetString(selected)));
            if (found != m_languages.end()) m_selectLanguage = found->second;
        }
    }
    EndModal(1);
}
