// Every file the manager asks the user for goes through ChooseFile, so that
// the window tests can answer without a native file dialog.
#pragma once

#include <functional>

#include <wx/string.h>

class wxWindow;

// What a file dialog is asked; `style` is wxFD_OPEN or
// wxFD_SAVE|wxFD_OVERWRITE_PROMPT.
struct FileRequest {
    wxWindow* parent = nullptr;
    wxString message;
    wxString defaultFile;
    wxString wildcard;
    long style = 0;
};

// The chosen path; empty when the user cancelled.
wxString ChooseFile(const FileRequest& request);

// Replaces the file dialog (tests); an empty function restores it.
using FileChooser = std::function<wxString(const FileRequest&)>;
void SetFileChooser(FileChooser chooser);
