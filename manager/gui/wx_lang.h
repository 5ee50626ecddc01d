// The language tables as the windows use them: lookups that give toolkit
// strings and the relabelling of a dialog's controls by their XRC names.
//
// Every text crosses between UTF-8 and wxString explicitly: inside a GTK
// program the C locale stays "C", where an implicit conversion of UTF-8
// Chinese gives an empty string.
#pragma once

#include <string>

#include <wx/string.h>

class wxWindow;

inline wxString Utf8ToWx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
inline std::string WxToUtf8(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The translation of a message id, or `text`.
wxString __(unsigned long id, const char* text);
// The translation of a control name, or `text`.
wxString ___(const std::string& name, const char* text);

// Relabels the window and its direct children whose labels are not empty and
// whose names have a non-empty translation. Grandchildren are left alone, so
// labelled controls must not sit inside static boxes or nested panels.
void wx_ml_loadDlgStr(wxWindow* window);

void wx_ml_setPath(const std::string& path);
void wx_ml_setPrefix(const std::string& prefix);
// Loads the table of that code page; false leaves the default texts.
bool wx_ml_setCodePage(unsigned long codePage);
