// The window side of the language tables.
#include "manager/gui/wx_lang.h"

#include <wx/window.h>

#include "share/source/multilang/multilang.h"

// Looks the text up by number through arune::Tr and converts the UTF-8 result to wxString.
wxString __(unsigned long id, const char* text) { return Utf8ToWx(arune::Tr(id, text)); }

wxString ___(const std::string& name, const char* text) { return Utf8ToWx(arune::TrName(name, text)); }

namespace {

void Relabel(wxWindow* window)
{
    // Windows with an empty label are skipped. The translation is looked up by the window's name,
    // and an empty result keeps the current label.
    if (window->GetLabel().empty()) return;
    const std::string translated = arune::TrName(WxToUtf8(window->GetName()), "");
    if (!translated.empty()) window->SetLabel(Utf8ToWx(translated));
}

}  // namespace

void wx_ml_loadDlgStr(wxWindow* window)
{
    if (window == nullptr) return;
    Relabel(window);
    // Only direct children are relabelled, not their children.
    for (wxWindow* child : window->GetChildren()) Relabel(child);
}

void wx_ml_setPath(const std::string& path) { arune::ml_setPath(path); }

void wx_ml_setPrefix(const std::string& prefix) { arune::ml_setPrefix(prefix); }

bool wx_ml_setCodePage(unsigned long codePage) { return arune::ml_setCodePage(codePage); }
