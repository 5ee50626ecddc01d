// The language dialog: lists the language files next to the program by the
// language name each declares and hands back the chosen file's code page.
#pragma once

#include <map>
#include <string>

#include <wx/dialog.h>

class wxComboBox;

class wxSelectLanguageDlg : public wxDialog {
public:
    wxSelectLanguageDlg(long codePage, wxWindow* parent);

    wxComboBox* m_pCombo = nullptr;
    // The code page handed back: 1033 until a file matches the current code
    // page or the user picks one; 0 when no usable language file was found.
    long m_selectLanguage = 1033;
    // Language name (UTF-8, as in the file) -> code page; the first file wins.
    std::map<std::string, long> m_languages;

private:
    void ListLanguages(long codePage);
    void OnComboTextChanged(wxCommandEvent& event);
    void OnButtonSelect(wxCommandEvent& event);

    wxDECLARE_EVENT_TABLE();
};
