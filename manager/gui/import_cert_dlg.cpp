// The import dialog.
#include "manager/gui/import_cert_dlg.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/import/cert_file_import.h"
#include "manager/core/import/import_file_kind.h"
#include "manager/core/import/import_message_choice.h"
#include "manager/core/import/p12_import.h"
#include "manager/core/p11_client.h"
#include "manager/core/secret_wipe.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/busy_call.h"
#include "manager/gui/file_chooser.h"
#include "manager/gui/message_box.h"
#include "manager/gui/wx_lang.h"

namespace {

// The roads' own message (a refused duplicate) in a box over the dialog.
class DialogSink : public mgr::MessageSink {
public:
    // Each message the import code sends becomes a modal box over the import dialog, passed on
    // with its text id.
    explicit DialogSink(wxWindow* parent) : m_parent(parent) {}
    void ShowMessage(unsigned long textId, const std::string& text) override
    {
        ShowMsg(m_parent, textId, text.c_str());
    }

private:
    wxWindow* m_parent;
};

// The field's text as UTF-8; the copies on the way are wiped.
std::string ReadPassword(wxTextCtrl* field)
{
    // A missing password field gives an empty password.
    if (field == nullptr) return std::string();
    wxString typed = field->GetValue();
    std::string text;
    {
        const wxScopedCharBuffer utf8 = typed.utf8_str();
        text.assign(utf8.data(), utf8.length());
        // The UTF-8 buffer is wiped before it is freed, so only the returned string keeps the
        // text.
        mgr::WipeBytes(const_cast<char*>(utf8.data()), utf8.length());
    }
    // The wide copy held by the wxString is wiped as well; the field itself is cleared in
    // EndModal.
    mgr::WipeBytes(const_cast<wchar_t*>(typed.wc_str()), typed.length() * sizeof(wchar_t));
    return text;
}

// The token's free public memory bounds what a certificate file may hold.
constexpr unsigned kFreePublicMemory = 3;

}  // namespace

wxBEGIN_EVENT_TABLE(wxImportCertDlg, wxDialog)
    EVT_BUTTON(XRCID("ID_BUTTON_SELPATH"), wxImportCertDlg::OnButtonSelPath)
    EVT_BUTTON(wxID_OK, wxImportCertDlg::OnButtonOK)
wxEND_EVENT_TABLE()

wxImportCertDlg::wxImportCertDlg(unsigned long slotId, wxWindow* parent, const mgr::vvCertValue& certValues)
    : m_slotId(slotId), m_certValues(certValues)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_IMPORTCERT");
    wx_ml_loadDlgStr(this);
    m_pBtnSelPath = dynamic_cast<wxButton*>(FindWindow(XRCID("ID_BUTTON_SELPATH")));
    m_pPath = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID("ID_TEXTCTRL_PATH")));
    m_pPassword = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID("ID_TEXTCTRL_PASSWORD")));
    m_pBtnOk = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    // The path can only come from the file chooser, and OK stays off until a file has been chosen.
    if (m_pPath != nullptr) m_pPath->Disable();
    if (m_pBtnOk != nullptr) m_pBtnOk->Disable();
}

void wxImportCertDlg::EndModal(int retCode)
{
    // Every close through this EndModal empties the password field first, whatever the result.
    if (m_pPassword != nullptr) m_pPassword->Clear();
    wxDialog::EndModal(retCode);
}

bool wxImportCertDlg::ShowPasswordFor(const std::string& path)
{
    const mgr::ImportFileKind kind = mgr::ImportFileKindOf(path);
    // An unsupported kind leaves the password row as it was and tells the caller to warn.
    if (kind == mgr::ImportFileKind::Unsupported) return false;
    const bool show = mgr::NeedsPassword(kind);
    if (m_pPassword != nullptr) m_pPassword->Show(show);
    if (wxWindow* label = FindWindow(XRCID("wxID_STATIC_PASSWORD"))) label->Show(show);
    // Layout re-flows the dialog after the password row is shown or hidden.
    Layout();
    return true;
}

void wxImportCertDlg::OnButtonSelPath(wxCommandEvent&)
{
    if (m_pBtnOk != nullptr) m_pBtnOk->SetDefault();
    FileRequest request;
    request.parent = this;
    request.message = __(874, "Select your certificate file");
    // The last pattern lacks its dot, as the shipped program has it.
    request.wildcard =
        "PFX files and P12 files (*.pfx;*.p12)|*.pfx;*.p12|p7b files (*.p7b)|*.p7b|X509 certificate files "
        "(*.cer;*.crt)|*.cer;*crt|All files (*.*)|*.*";
    request.style = wxFD_OPEN;
    const wxString path = ChooseFile(request);
    // A cancelled choice keeps any earlier path.
    if (path.empty()) return;
    m_path = path;
    if (m_pPath != nullptr) m_pPath->SetValue(path);
    // OK is enabled even for an unsupported file; OnButtonOK then shows the same warning again.
    if (m_pBtnOk != nullptr) m_pBtnOk->Enable();
    if (!ShowPasswordFor(WxToUtf8(path))) ShowMsg(this, 5030, "Not supported certificate!");
}

void wxImportCertDlg::OnButtonOK(wxCommandEvent&)
{
    // The password is read and moved into a SecretString before any early return.
    mgr::SecretString password(ReadPassword(m_pPassword));
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotId);
    // Without a path, a loaded module or a known slot the click does nothing.
    if (m_path.empty() || p11Func == nullptr || slot == nullptr) return;
    // A removed token or a lapsed user log-in closes the dialog with 0 after its message.
    if (!slot->TokenPresent()) {
        ShowMsg(this, 5020, "Token is removed!");
        EndModal(0);
        return;
    }
    if (!slot->IsLoginAsUser()) {
        ShowMsg(this, 5035, "Logon is timeout!");
        EndModal(0);
        return;
    }
    CK_SESSION_HANDLE session = 0;
    // Without a session the click does nothing and the dialog stays open.
    if (slot->GetSessionHandle(&session) != CKR_OK || session == 0) return;

    const std::string path = WxToUtf8(m_path);
    DialogSink sink(this);
    int result = mgr::kImportOk;
    // Every object written takes card commands: seconds on a slow reader.
    wxBusyCursor busy;
    switch (mgr::ImportFileKindOf(path)) {
        case mgr::ImportFileKind::Pkcs7: {
            // Each import gets the panel's certificate values for its duplicate check.
            mgr::CImportP7 import(m_certValues);
            result =
                import.ImportP7(p11Func, session, slot->GetTokenRetLongInfo(kFreePublicMemory), path.c_str(), sink);
            // A bundle whose last certificate was refused may still have stored
            // the others: then the panel must show them.
            if (result == mgr::kImportOk && import.IsNoSaveSameCert() && import.StoredCount() == 0) return;
            break;
        }
        case mgr::ImportFileKind::Certificate: {
            mgr::CImportCer import(m_certValues);
            result =
                import.ImportCer(p11Func, session, slot->GetTokenRetLongInfo(kFreePublicMemory), path.c_str(), sink);
            // A single certificate refused as a duplicate returns here: no refresh, and the dialog
            // stays open after the sink's message.
            if (result == mgr::kImportOk && import.IsNoSaveSameCert()) return;
            break;
        }
        case mgr::ImportFileKind::Pkcs12: {
            // The pointer stays valid because password outlives both calls below.
            const char* secret = password.Text().c_str();
            result = mgr::IsECCPfx(path.c_str(), secret) != 0
                         ? mgr::ImportP12(p11Func, session, path.c_str(), secret, m_certValues, sink)
                         : mgr::ImportEC(p11Func, session, path.c_str(), secret, m_certValues, sink);
            // The global flag from the PKCS#12 import marks a refused duplicate; it is reset here
            // so the next import starts clear, and the dialog stays open.
            if (mgr::g_bNoSaveCert) {
                mgr::g_bNoSaveCert = false;
                return;
            }
            break;
        }
        case mgr::ImportFileKind::Unsupported:
            ShowMsg(this, 5030, "Not supported certificate!");
            return;
    }

    // Success rereads the slot's token info and closes with 1.
    if (result == mgr::kImportOk) {
        slot->RefreshTokenInfo();
        EndModal(1);
        return;
    }
    // Any other result picks a message and a follow-up: the slot's RSA key size range fills the
    // text, the password may be cleared for another try, or the dialog ends with 0.
    const mgr::ImportMsgChoice choice = mgr::ChooseImportMessage(result, p11Func, m_slotId);
    ShowMsgText(this, Utf8ToWx(mgr::ImportMessageText(choice, slot->RsaMinKeySize(), slot->RsaMaxKeySize())));
    if (choice.after == mgr::ImportMsgChoice::kStayClearPassword && m_pPassword != nullptr) m_pPassword->Clear();
    if (choice.after == mgr::ImportMsgChoice::kEndFailed) EndModal(0);
}
