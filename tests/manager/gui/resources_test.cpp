// The embedded layouts: one memory handler for all registrations, every
// entry under its key with its mime type and exact bytes, the shared bitmap
// in three units, and every window class built from its layout with the
// controls it looks for.
#include <dlfcn.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/filesys.h>
#include <wx/frame.h>
#include <wx/fs_mem.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/gui/about_dlg.h"
#include "manager/gui/change_token_name_dlg.h"
#include "manager/gui/data_mgr_panel.h"
#include "manager/gui/import_cert_dlg.h"
#include "manager/gui/finger_delete_dlg.h"
#include "manager/gui/finger_mgr_dlg.h"
#include "manager/gui/finger_reg_verify_dlg.h"
#include "manager/gui/pin_dialogs.h"
#include "manager/gui/resources.h"
#include "manager/gui/select_language_dlg.h"
#include "manager/gui/set_login_timer_dlg.h"
#include "manager/gui/slot_info_panels.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/view_value_dlg.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/support/build_tree.h"

namespace {

// The file system's handler list is only visible to a derived class.
struct HandlerCount : wxFileSystem {
    // `m_Handlers` is wxFileSystem's static handler list, reachable from a derived class. Only
    // handlers that are `wxMemoryFSHandler` are counted.
    static int MemoryHandlers()
    {
        int n = 0;
        for (wxObject* handler : m_Handlers)
            if (dynamic_cast<wxMemoryFSHandler*>(handler) != nullptr) ++n;
        return n;
    }
};

// Reads in binary so the bytes compare exactly; a file that will not open gives an empty string.
std::string ReadSource(const std::string& name)
{
    std::ifstream in(harness::SourcePath("manager/resources/" + name), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// `found` stays false when the key cannot be opened, and the other fields stay empty.
struct Entry {
    std::string mime;
    std::string bytes;
    bool found = false;
};

Entry OpenEntry(const std::string& key)
{
    wxFileSystem fs;
    // The "memory:" scheme routes the open to the memory handler; every unit's entries sit under
    // "XRC_resource/".
    std::unique_ptr<wxFSFile> file(fs.OpenFile("memory:XRC_resource/" + Utf8ToWx(key)));
    Entry entry;
    if (!file) return entry;
    entry.found = true;
    entry.mime = WxToUtf8(file->GetMimeType());
    wxInputStream* in = file->GetStream();
    char buffer[4096];
    while (in->Read(buffer, sizeof buffer).LastRead() > 0) entry.bytes.append(buffer, in->LastRead());
    return entry;
}

// `name` is the key prefix before ".cpp$". `document` is the layout file and `top` its top
// object's name. `cls` is that object's class attribute, and `bitmaps` are the pictures the layout
// refers to.
struct Unit {
    const char* name;
    const char* document;
    const char* top;
    const char* cls;
    std::vector<const char*> bitmaps;
};

const Unit kUnits[] = {
    {"dlg_Login", "Dlg_Login.xrc", "ID_DIALOG_LOGIN", "wxDialog", {}},
    {"dlg_ChangeUserPin", "xrc_Dlg_ChangeUserPin.xrc", "ID_DIALOG_CHANGEUSERPIN", "wxDialog", {}},
    {"dlg_ChangeSOPin", "xrc_Dlg_ChangeSOPin.xrc", "ID_DIALOG_CHANGESOPIN", "wxDialog", {}},
    {"dlg_ChangeTokenName", "xrc_Dlg_ChangeTokenName.xrc", "ID_DIALOG_CHANGETOKENNAME", "wxDialog", {}},
    {"dlg_UnlockToken", "xrc_Dlg_UnlockToken.xrc", "ID_DIALOG_UNLOCKTOKEN", "wxDialog", {}},
    {"dlg_InitToken", "xrc_Dlg_InitToken.xrc", "ID_DIALOG_INITTOKEN", "wxDialog", {}},
    {"panel_DataMgr", "DataMgrPanel.xrc", "ID_DIALOG_DATAMGR", "wxPanel", {}},
    {"panel_TokenInfo", "TokenInfoPanel.xrc", "ID_DIALOG_TOKENINFO", "wxPanel", {}},
    {"panel_SlotsInfo", "SlotsInfoPanel.xrc", "ID_DIALOG_SLOTSINFO", "wxPanel", {}},
    {"panel_SlotInfo", "SlotInfoPanel.xrc", "ID_DIALOG_SLOTINFO", "wxPanel", {}},
    {"dlg_ImportCert", "Dlg_ImportCert.xrc", "ID_DIALOG_IMPORTCERT", "wxDialog", {}},
    {"dlg_ViewValue", "Dlg_ViewValue.xrc", "ID_DIALOG_VIEWVALUE", "wxDialog", {}},
    {"dlg_FingerMgr", "Dlg_FingerMgr.xrc", "ID_FINGER_MGR", "wxDialog", {"._hand.bmp"}},
    {"dlg_About", "xrc_Dlg_About.xrc", "ID_DIALOG_ABOUT", "wxDialog", {"aRuneNgMgr.bmp"}},
    {"dlg_SetLoginTimer", "Dlg_SetLoginTimer.xrc", "ID_DIALOG_SETLOGINTIMER", "wxDialog", {}},
    {"dlg_SelectLanguage", "dlg_SelectLanguage.xrc", "ID_DIALOG_SELECT_LANGUAGE", "wxDialog", {}},
    {"dlg_RegAndVerifyFinger",
     "Dlg_RegAndVerify.xrc",
     "ID_REG_VERIFY_FINGER",
     "wxDialog",
     {"aRuneNgMgr.bmp", "wipe.bmp"}},
    {"dlg_DelFinger", "Dlg_DelFinger.xrc", "ID_DELETE_FINGER", "wxDialog", {"aRuneNgMgr.bmp"}},
};

TEST(DialogResources, AllRegistrationsShareOneMemoryHandler)
{
    // Every unit registered at start-up has gone through the single memory handler.
    EXPECT_EQ(HandlerCount::MemoryHandlers(), 1);
    // Registering again finds the handler and adds none (the unit's entries
    // are taken out first: the memory file system refuses a second copy).
    for (const char* key :
         {"XRC_resource/dlg_About.cpp$aRuneNgMgr.bmp", "XRC_resource/dlg_About.cpp$xrc_Dlg_About.xrc"})
        wxMemoryFSHandler::RemoveFile(key);
    // Re-registers the About unit's two entries just removed; a second handler here would make the
    // count 2.
    InitAboutDialog();
    EXPECT_EQ(HandlerCount::MemoryHandlers(), 1);
}

TEST(DialogResources, EveryUnitIsRegisteredUnderItsKeys)
{
    for (const Unit& unit : kUnits) {
        SCOPED_TRACE(unit.name);
        const std::string prefix = std::string(unit.name) + ".cpp$";
        const Entry document = OpenEntry(prefix + unit.document);
        ASSERT_TRUE(document.found);
        EXPECT_EQ(document.mime, "text/xml");
        // The encoding declaration must sit at byte 0.
        EXPECT_EQ(document.bytes.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u);
        // The class and name attributes must appear together in this order on the top object.
        EXPECT_NE(document.bytes.find(std::string("class=\"") + unit.cls + "\" name=\"" + unit.top + "\""),
                  std::string::npos);
        // A document with pictures names them by the unit's own keys.
        for (const char* bitmap : unit.bitmaps) {
            SCOPED_TRACE(bitmap);
            EXPECT_NE(document.bytes.find(prefix + bitmap), std::string::npos);
            const Entry picture = OpenEntry(prefix + bitmap);
            ASSERT_TRUE(picture.found);
            EXPECT_EQ(picture.mime, "image/x-ms-bmp");
            // The stored picture must be byte for byte the source file.
            EXPECT_EQ(picture.bytes, ReadSource(bitmap));
        }
        // The loader knows the top object by name.
        EXPECT_NE(wxXmlResource::Get()->GetResourceNode(unit.top), nullptr);
    }
}

TEST(DialogResources, BitmapsHaveTheirFixedFormats)
{
    struct Format {
        const char* file;
        size_t size;
        int width, height, depth;
    };
    // The sizes follow from the headers. 32 x 32 at 24 bits is 96 bytes a row, giving 3072 + 54 =
    // 3126. 96 x 96 at 24 bits gives 288 x 96 + 54 = 27702. 320 x 242 at 8 bits gives 77440 + 1078
    // = 78518.
    for (const Format& f : {Format{"aRuneNgMgr.bmp", 3126, 32, 32, 24}, Format{"wipe.bmp", 27702, 96, 96, 24},
                            Format{"._hand.bmp", 78518, 320, 242, 8}}) {
        SCOPED_TRACE(f.file);
        const std::string bytes = ReadSource(f.file);
        ASSERT_EQ(bytes.size(), f.size);
        // Reads a little-endian number of `width` bytes at `at`; bytes 32, 0, 0, 0 give 32.
        auto le = [&](size_t at, size_t width) {
            unsigned long v = 0;
            for (size_t i = 0; i < width; ++i)
                v |= static_cast<unsigned long>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
            return v;
        };
        EXPECT_EQ(bytes.substr(0, 2), "BM");
        EXPECT_EQ(le(14, 4), 40u);  // the 40-byte information header
        EXPECT_EQ(le(18, 4), static_cast<unsigned long>(f.width));
        EXPECT_EQ(le(22, 4), static_cast<unsigned long>(f.height));
        // Offset 28 holds bits per pixel and offset 30 the compression, where 0 is none.
        EXPECT_EQ(le(28, 2), static_cast<unsigned long>(f.depth));
        EXPECT_EQ(le(30, 4), 0u);  // uncompressed
        // Pixel data starts after the 14-byte file header and 40-byte information header, at 54.
        // An 8-bit picture adds a palette of 256 four-byte entries: 54 + 1024 = 1078.
        EXPECT_EQ(le(10, 4), f.depth == 8 ? 1078u : 54u);
    }
}

// Each window class that exists, built from its layout, and the controls
// it looks up by name.
struct WindowCase {
    const char* cls;
    std::function<wxWindow*(wxWindow*)> make;
    std::vector<const char*> controls;
};

// Walks every descendant depth first, not only direct children.
void CollectButtons(wxWindow* window, std::vector<wxButton*>* out)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child)) out->push_back(button);
        CollectButtons(child, out);
    }
}

// Every shown button of the window is at least as wide as the toolkit's own
// minimum for it, which holds its label and padding: GTK 3 shows no text at
// all on a narrower button. The minimum is asked of GTK, which the process
// carries through wx, by name.
void ExpectButtonsFitTheirLabels(wxWindow* window)
{
    using PreferredWidth = void (*)(void* widget, int* minimum, int* natural);
    // `RTLD_DEFAULT` searches the libraries already loaded in the process. The lookup is done once
    // for all windows.
    static const auto preferredWidth =
        reinterpret_cast<PreferredWidth>(dlsym(RTLD_DEFAULT, "gtk_widget_get_preferred_width"));
    // Null when the process has not loaded GTK.
    ASSERT_NE(preferredWidth, nullptr);
    // A panel has the size it will get only inside its frame: its sizer's own.
    window->Fit();
    std::vector<wxButton*> buttons;
    CollectButtons(window, &buttons);
    for (wxButton* button : buttons) {
        // Hidden buttons are skipped, as no size is asked of them.
        if (!button->IsShown()) continue;
        int minimum = 0, natural = 0;
        // `GetHandle` gives the button's native GTK widget, which the GTK call needs.
        preferredWidth(button->GetHandle(), &minimum, &natural);
        EXPECT_GE(button->GetSize().x, minimum) << button->GetName() << " \"" << button->GetLabel() << "\"";
    }
}

TEST(DialogResources, EveryWindowClassLoadsItsLayout)
{
    guitest::TempBase base;
    std::unique_ptr<wxFrame> parent(new wxFrame(nullptr, wxID_ANY, "parent"));
    const std::vector<WindowCase> cases = {
        {"wxAboutDlg",
         [](wxWindow* p) { return new wxAboutDlg(p); },
         {"wxID_STATIC", "wxID_ABOUT_V_STATIC", "wxID_OK"}},
        {"wxSelectLanguageDlg",
         [](wxWindow* p) { return new wxSelectLanguageDlg(1033, p); },
         {"wxID_STATIC_SELECT_LANGUAGE", "ID_COMBOBOX_SELECT_LANGUAGE", "wxID_OK", "wxID_CANCEL"}},
        {"wxLoginDlg",
         [](wxWindow* p) { return new wxLoginDlg(1, p); },
         {"wxID_LOGIN_PIN_STATIC", "ID_TEXTCTRL_USERPIN", "wxID_OK", "wxID_CANCEL"}},
        {"wxChangeUserPinDlg",
         [](wxWindow* p) { return new wxChangeUserPinDlg(1, p); },
         {"wxID_CHUP_UP_STATIC", "ID_TEXTCTRL_PIN", "wxID_CHUP_NEW_STATIC", "ID_TEXTCTRL_NEWPIN", "wxID_CHUP_RE_STATIC",
          "ID_TEXTCTRL_CONFIRMPIN", "wxID_OK", "wxID_CANCEL"}},
        {"wxChangeSOPinDlg",
         [](wxWindow* p) { return new wxChangeSOPinDlg(1, p); },
         {"wxID_CHSP_SP_STATIC", "ID_TEXTCTRL_PIN", "wxID_CHSP_NEW_STATIC", "ID_TEXTCTRL_NEWPIN", "wxID_CHSP_RE_STATIC",
          "ID_TEXTCTRL_CONFIRMPIN", "wxID_OK", "wxID_CANCEL"}},
        {"wxUnlockTokenDlg",
         [](wxWindow* p) { return new wxUnlockTokenDlg(1, p); },
         {"wxID_UNLOCK_SP_STATIC", "ID_TEXTCTRL_PIN", "wxID_UNLOCK_NEW_UP_STATIC", "ID_TEXTCTRL_NEWPIN",
          "wxID_UNLOCK_RE_UP_STATIC", "ID_TEXTCTRL_CONFIRMPIN", "wxID_OK", "wxID_CANCEL"}},
        {"wxInitTokenDlg",
         [](wxWindow* p) { return new wxInitTokenDlg(1, p); },
         {"wxID_INIT_SP_STATIC", "ID_TEXTCTRL_PIN", "wxID_INIT_NEW_UP_STATIC", "ID_TEXTCTRL_NEWPIN",
          "wxID_INIT_RE_UP_STATIC", "ID_TEXTCTRL_CONFIRMPIN", "wxID_INIT_TN_STATIC", "ID_TEXTCTRL_TOKENNAME", "wxID_OK",
          "wxID_CANCEL"}},
        {"wxChangeTokenNameDlg",
         [](wxWindow* p) { return new wxChangeTokenNameDlg(1, p); },
         {"wxID_CHTN_CTN_STATIC", "wxID_STATIC_TOKENNAME", "wxID_CHTN_NEW_STATIC", "ID_TEXTCTRL_TOKENNAME", "wxID_OK",
          "wxID_CANCEL"}},
        {"wxSetLoginTimerDlg",
         [](wxWindow* p) { return new wxSetLoginTimerDlg(1, p); },
         {"ID_CHECKBOX_SET_TIMEOUT", "wxID_STATIC_SET_LOGIN_TIMER", "ID_SPINCTRL_LOGIN_TIMER", "wxID_STATIC_TIMER_UNIT",
          "wxID_OK", "wxID_CANCEL"}},
        {"wxTokenInfoPanel",
         [](wxWindow* p) { return new wxTokenInfoPanel(p); },
         {"ID_LISTCTRL_SLOTINFO", "ID_LISTCTRL_TOKENINFO", "wxID_TOKEN_SLOT_STATIC", "wxID_TOKEN_STATIC",
          "wxID_STATIC_USER", "wxID_STATIC_SO", "ID_BUTTON_LOGIN", "ID_BUTTON_CHANGEUSERPIN",
          "ID_BUTTON_CHANGETOKENNAME", "ID_BUTTON_CHANGESOPIN", "ID_BUTTON_UNLOCKTOKEN", "ID_BUTTON_INITTOKEN"}},
        {"wxSlotsInfoPanel",
         [](wxWindow* p) { return new wxSlotsInfoPanel(p, 0); },
         {"wxID_SLOTS_STATIC", "ID_LISTCTRL_SLOTSINFO"}},
        {"wxSlotInfoPanel",
         [](wxWindow* p) { return new wxSlotInfoPanel(p); },
         {"wxID_SLOT_STATIC", "ID_LISTCTRL_SLOTINFO"}},
        {"wxDataMgrPanel",
         [](wxWindow* p) { return new wxDataMgrPanel(p); },
         {"wxID_CERT_STATIC", "ID_TREECTRL_DATACONTENT", "ID_BUTTON_IMPORT", "ID_BUTTON_EXPORT", "ID_BUTTON_VIEW",
          "ID_BUTTON_FINGERMGR", "ID_BUTTON_DELETE"}},
        {"wxImportCertDlg",
         [](wxWindow* p) { return new wxImportCertDlg(1, p, {}); },
         {"wxID_IMC_PATH_STATIC", "ID_TEXTCTRL_PATH", "ID_BUTTON_SELPATH", "wxID_STATIC_PASSWORD",
          "ID_TEXTCTRL_PASSWORD", "wxID_OK", "wxID_CANCEL"}},
        {"wxViewValueDlg",
         [](wxWindow* p) {
             // Static, so the pointer stays valid after the lambda returns.
             static const MGR_P11_OBJ data{};
             return new wxViewValueDlg(1, p, &data);
         },
         {"ID_LISTCTRL_FIELD", "ID_TEXTCTRL_VALUE", "wxID_OK"}},
        // No such slot: the worker of the register dialog ends at once.
        {"wxFingerMgrDlg",
         [](wxWindow* p) { return new wxFingerMgrDlg(999, p); },
         {"ID_BUTTON_Finger_Verify", "ID_BUTTON_Finger_Register", "ID_BUTTON_Finger_Delete", "ID_BUTTON_Finger_Format",
          "wxID_OK"}},
        {"wxFingerRegAndVerify",
         [](wxWindow* p) { return new wxFingerRegAndVerify(999, p, 1); },
         {"wxID_RegVerify_Text1", "wxID_RegVerify_Text2", "wxID_RegVerify_Text3", "wxID_OK"}},
        {"wxFingerDelete",
         [](wxWindow* p) { return new wxFingerDelete(999, p); },
         {"wxID_Delete_Text1", "wxID_Delete_Text2", "wxID_Delete_Text3", "wxID_wxComBOBOX_FINGER_ID", "wxID_OK",
          "wxID_Cancel"}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.cls);
        // Each window is built with the frame as parent.
        wxWindow* window = c.make(parent.get());
        ASSERT_NE(window, nullptr);
        // A window whose layout was found carries the layout's top-object name.
        EXPECT_TRUE(window->GetName().StartsWith("ID_"));
        for (const char* control : c.controls) {
            // Stock names map to the stock ids; the others to their XRC ids.
            EXPECT_NE(window->FindWindow(XRCID(control)), nullptr) << control;
        }
        ExpectButtonsFitTheirLabels(window);
        // `Destroy` removes each window before the next case is built.
        window->Destroy();
    }
}

TEST(DialogResources, AboutShowsThePictureAndTheVersion)
{
    // The dialog has no parent and is owned here.
    std::unique_ptr<wxAboutDlg> about(new wxAboutDlg(nullptr));
    auto* text = dynamic_cast<wxStaticText*>(about->FindWindow(XRCID("wxID_ABOUT_V_STATIC")));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(WxToUtf8(text->GetLabel()), "Varnstone Certdeck v1.0");
    wxStaticBitmap* picture = nullptr;
    // The last static bitmap among the direct children is kept.
    for (wxWindow* child : about->GetChildren())
        if (auto* b = dynamic_cast<wxStaticBitmap*>(child)) picture = b;
    ASSERT_NE(picture, nullptr);
    const wxBitmap bitmap = picture->GetBitmap();
    ASSERT_TRUE(bitmap.IsOk());
    // 32 x 32 matches the format of aRuneNgMgr.bmp checked above.
    EXPECT_EQ(bitmap.GetWidth(), 32);
    EXPECT_EQ(bitmap.GetHeight(), 32);
    EXPECT_EQ(WxToUtf8(about->GetTitle()), "About Varnstone Certdeck");
}

}  // namespace
