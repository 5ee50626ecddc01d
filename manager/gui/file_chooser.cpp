// The file dialog behind ChooseFile.
#include "manager/gui/file_chooser.h"

#include <wx/filedlg.h>

namespace {

// A function-local static, so the replacement exists on first use and SetFileChooser and
// ChooseFile share one object.
FileChooser& Chooser()
{
    static FileChooser chooser;
    return chooser;
}

}  // namespace

wxString ChooseFile(const FileRequest& request)
{
    // A set replacement answers every request; otherwise a native modal dialog asks, and Cancel
    // gives an empty string.
    if (Chooser()) return Chooser()(request);
    wxFileDialog dialog(request.parent, request.message, wxEmptyString, request.defaultFile, request.wildcard,
                        request.style);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

void SetFileChooser(FileChooser chooser) { Chooser() = std::move(chooser); }
