// Every message box of the manager: the application title as caption, a
// translated text, the raising window as parent. Tests watch this one path.
#pragma once

#include <wx/defs.h>
#include <wx/string.h>

class wxWindow;

// The frame's title and the caption of every message box.
wxString AppTitle();

// Shows __(id, text) and returns the toolkit's answer (wxOK, wxYES, wxNO ...).
int ShowMsg(wxWindow* parent, unsigned long id, const char* text, long style = wxOK);
// Shows a text already translated and formatted, the same way.
int ShowMsgText(wxWindow* parent, const wxString& text, long style = wxOK);
