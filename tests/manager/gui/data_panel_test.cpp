// The data panel and the import dialog in the main window, against the real
// module and the emulated token: imports of every file kind through the
// dialog, the grouping of objects written straight through the module (also
// by another process), the button rules, export, deletion of objects and
// groups with the token read back, the failing destroy, the token pulled
// amid an import, the fingerprint manager, what the screen shows when a
// deletion starts and while a refused duplicate's box is up amid an import,
// and screenshots in English and Chinese.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/import/import_id.h"
#include "manager/core/import/import_types.h"
#include "manager/core/import/key_pair_objects.h"
#include "manager/core/import/object_template.h"
#include "manager/core/import/ossl_handles.h"
#include "manager/core/import/p12_import.h"
#include "manager/core/import/x509_cert.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/data_mgr_panel.h"
#include "manager/gui/file_chooser.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/slot_tree.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/core/import/import_fixtures.h"
#include "tests/manager/support/busy_watch.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/manager/support/screen_probe.h"
#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using guitest::RunUntil;
using importtest::Bytes;
using importtest::Fixture;

using harness::kUserPin;
constexpr char kRsaGroup[] = "Alice Example's Example CA ID";
constexpr char kEcGroup[] = "Bob Curve's Example CA ID";
constexpr char kCaGroup[] = "Example Root's Example CA ID";
constexpr char kExists[] = "The certificate already exists, cannot import!";

std::string Text(const wxString& s) { return WxToUtf8(s); }

CK_SLOT_ID TokenSlot()
{
    for (CK_SLOT_ID id : GetMgr_SlotMgr().SlotIds())
        if (GetMgr_SlotMgr().GetSlot(id)->TokenPresent()) return id;
    ADD_FAILURE() << "no token";
    return 0;
}

CMgr_Slot* SlotOf(CK_SLOT_ID id) { return GetMgr_SlotMgr().GetSlot(id); }

CK_SESSION_HANDLE Session(CK_SLOT_ID id)
{
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(SlotOf(id)->GetSessionHandle(&s), CKR_OK);
    return s;
}

void LogIn(CK_SLOT_ID id)
{
    char pin[sizeof kUserPin];
    std::copy(kUserPin, kUserPin + sizeof kUserPin, pin);
    const CK_RV rv = SlotOf(id)->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), sizeof kUserPin - 1);
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
}

// One token object as the module reports it.
struct TokenObject {
    CK_OBJECT_CLASS cls;
    Bytes id;
    bool operator==(const TokenObject& o) const { return cls == o.cls && id == o.id; }
    bool operator<(const TokenObject& o) const { return cls != o.cls ? cls < o.cls : id < o.id; }
};

std::vector<CK_OBJECT_HANDLE> AllHandles(CK_SLOT_ID id)
{
    const CK_SESSION_HANDLE s = Session(id);
    std::vector<CK_OBJECT_HANDLE> handles;
    EXPECT_EQ(p11Func->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE h[32];
    CK_ULONG n = 0;
    while (p11Func->C_FindObjects(s, h, 32, &n) == CKR_OK && n > 0) handles.insert(handles.end(), h, h + n);
    p11Func->C_FindObjectsFinal(s);
    return handles;
}

// The token's objects read back through the module, sorted.
std::vector<TokenObject> TokenObjects(CK_SLOT_ID id)
{
    const CK_SESSION_HANDLE s = Session(id);
    std::vector<TokenObject> objects;
    for (CK_OBJECT_HANDLE h : AllHandles(id)) {
        CK_OBJECT_CLASS cls = 0;
        unsigned char buf[256];
        CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, buf, sizeof buf}};
        const CK_RV rv = p11Func->C_GetAttributeValue(s, h, attrs, 2);
        Bytes value;
        if (rv == CKR_OK) value.assign(buf, buf + attrs[1].ulValueLen);
        objects.push_back({cls, value});
    }
    std::sort(objects.begin(), objects.end());
    return objects;
}

void ClearToken(CK_SLOT_ID id)
{
    const CK_SESSION_HANDLE s = Session(id);
    for (CK_OBJECT_HANDLE h : AllHandles(id)) EXPECT_EQ(p11Func->C_DestroyObject(s, h), CKR_OK);
    EXPECT_TRUE(AllHandles(id).empty());
}

std::string Emu(const std::string& command)
{
    const std::string out = harness::Emulator::Current().Control(command);
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << command << ": " << out;
    return out;
}

// A certificate object written straight through the module.
void WriteCertificate(CK_SLOT_ID id, const std::string& pem, const Bytes& objectId)
{
    mgr::ossl::X509Ptr cert(importtest::LoadCert(pem));
    ASSERT_TRUE(cert);
    mgr::CertObjectFields fields;
    ASSERT_TRUE(mgr::ReadCertObjectFields(cert.get(), fields));
    mgr::ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, "written")
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_SUBJECT, fields.subject)
        .Bytes(CKA_ISSUER, fields.issuer)
        .Bytes(CKA_SERIAL_NUMBER, fields.serial)
        .Bytes(CKA_VALUE, fields.value)
        .Bytes(CKA_ID, objectId);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(t.Create(p11Func, Session(id), &h), CKR_OK);
}

// An EC public key on P-256 from a fixture key file.
void WriteEcPublicKey(CK_SLOT_ID id, const std::string& keyFile, const Bytes& objectId)
{
    FILE* f = std::fopen(Fixture(keyFile).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    const Bytes point = mgr::EcPointOctetString(key);
    EVP_PKEY_free(key);
    mgr::ObjectTemplate t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, "written")
        .Ulong(CKA_KEY_TYPE, CKK_EC)
        .Bytes(CKA_ID, objectId)
        .Bytes(CKA_EC_PARAMS, mgr::kP256Params)
        .Bytes(CKA_EC_POINT, point);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(t.Create(p11Func, Session(id), &h), CKR_OK);
}

// A PKCS#12 file imported by the core, bypassing the window.
struct NoMessages : mgr::MessageSink {
    void ShowMessage(unsigned long id, const std::string& text) override { ADD_FAILURE() << id << " " << text; }
};
void ImportDirectly(CK_SLOT_ID id, const std::string& p12)
{
    NoMessages sink;
    const std::string path = Fixture(p12);
    const auto road = mgr::IsECCPfx(path.c_str(), importtest::kP12Password) != 0 ? mgr::ImportP12 : mgr::ImportEC;
    ASSERT_EQ(road(p11Func, Session(id), path.c_str(), importtest::kP12Password, {}, sink), 0);
}

// What the data tree shows of one group.
struct Group {
    std::string name;
    int image;
    std::vector<std::string> children;
    bool operator==(const Group& o) const { return name == o.name && image == o.image && children == o.children; }
};
std::ostream& operator<<(std::ostream& os, const Group& g)
{
    os << "{" << g.name << " img " << g.image << ":";
    for (const std::string& c : g.children) os << " " << c;
    return os << "}";
}

std::string CopyAs(const std::string& fixture, const std::string& dir, const std::string& name)
{
    const std::string to = dir + "/" + name;
    std::ifstream in(Fixture(fixture), std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return to;
}

// What one run of the import dialog did.
struct ImportRun {
    bool opened = false;
    bool stayedOpen = false;
    bool passwordShown = false;
    std::string pathShown;
    std::string passwordLeft;
    std::vector<std::string> boxes;
};

class DataPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        slot = TokenSlot();
        ASSERT_NE(slot, 0u);
        ASSERT_NE(Fixture("rsa.p12").rfind("/nonexistent", 0), 0u);
        LogIn(slot);
        ClearToken(slot);
        g_IsFingrel = 0;
        OpenFrame();
    }
    // The main window built as start-up builds it, its data item selected.
    void OpenFrame()
    {
        frame = new wxMainFrame;
        frame->SetMinSize(wxSize(1000, 700));
        frame->Show();
        ASSERT_TRUE(RunUntil([&] { return frame->IsShownOnScreen(); }));
        tree = frame->m_pSlotTree;
        panel = tree->m_pDataMgrPanel;
        const wxTreeItemId token = tree->GetItemIdBySlotId(slot);
        wxTreeItemIdValue cookie;
        dataItem = tree->GetFirstChild(token, cookie);
        ASSERT_TRUE(dataItem.IsOk());
        tree->SelectItem(dataItem);
        guitest::Pump(50);
        ASSERT_EQ(frame->m_pSplitter->GetWindow2(), static_cast<wxWindow*>(panel));
    }
    void TearDown() override
    {
        SetFileChooser({});
        Emu("card-fault inject-clear");
        LogIn(slot);
        ClearToken(slot);
        frame->Destroy();
        RunUntil([] { return g_SlotsTree == nullptr; });
    }

    wxTreeCtrl* Tree() const { return panel->Tree(); }

    // Shows the panel again, as a click on the data item does.
    void Show() { ASSERT_EQ(panel->ShowDataContent(slot), 1); }

    std::vector<wxTreeItemId> GroupItems() const
    {
        std::vector<wxTreeItemId> items;
        if (!panel->RootItem().IsOk()) return items;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = Tree()->GetFirstChild(panel->RootItem(), cookie); c.IsOk();
             c = Tree()->GetNextChild(panel->RootItem(), cookie))
            items.push_back(c);
        return items;
    }
    std::vector<wxTreeItemId> Children(const wxTreeItemId& group) const
    {
        std::vector<wxTreeItemId> items;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = Tree()->GetFirstChild(group, cookie); c.IsOk(); c = Tree()->GetNextChild(group, cookie))
            items.push_back(c);
        return items;
    }
    std::vector<Group> Groups() const
    {
        std::vector<Group> groups;
        for (const wxTreeItemId& g : GroupItems()) {
            Group group{Text(Tree()->GetItemText(g)), Tree()->GetItemImage(g), {}};
            for (const wxTreeItemId& c : Children(g)) group.children.push_back(Text(Tree()->GetItemText(c)));
            groups.push_back(group);
        }
        return groups;
    }
    wxTreeItemId GroupNamed(const std::string& name) const
    {
        for (const wxTreeItemId& g : GroupItems())
            if (Text(Tree()->GetItemText(g)) == name) return g;
        ADD_FAILURE() << "no group " << name;
        return wxTreeItemId();
    }
    wxTreeItemId ChildNamed(const wxTreeItemId& group, const std::string& name) const
    {
        for (const wxTreeItemId& c : Children(group))
            if (Text(Tree()->GetItemText(c)) == name) return c;
        ADD_FAILURE() << "no child " << name;
        return wxTreeItemId();
    }
    void Select(const wxTreeItemId& item)
    {
        Tree()->SelectItem(item);
        guitest::Pump(20);
    }
    bool On(const char* button) const { return panel->FindWindow(XRCID(button))->IsEnabled(); }
    // Export, View, Delete.
    std::vector<bool> ItemButtons() const
    {
        return {On("ID_BUTTON_EXPORT"), On("ID_BUTTON_VIEW"), On("ID_BUTTON_DELETE")};
    }
    void Press(const char* button)
    {
        wxCommandEvent click(wxEVT_BUTTON, XRCID(button));
        click.SetEventObject(panel->FindWindow(XRCID(button)));
        panel->ProcessWindowEvent(click);
    }
    std::vector<std::string> TakeBoxes()
    {
        std::vector<std::string> texts;
        for (const guitest::ShownBox& b : script.boxes) texts.push_back(b.text);
        script.boxes.clear();
        return texts;
    }

    // Import through the dialog: "..." answers `path`, the password is typed,
    // OK pressed; a dialog left open is then cancelled. `more` runs inside
    // the dialog before OK.
    ImportRun Import(const std::string& path, const std::string& password = importtest::kP12Password,
                     const std::function<void(wxDialog*)>& beforeOk = nullptr)
    {
        ImportRun run;
        SetFileChooser([path](const FileRequest& r) {
            EXPECT_EQ(r.style, static_cast<long>(wxFD_OPEN));
            return Utf8ToWx(path);
        });
        script.DriveNext([&](wxDialog* d) {
            run.opened = true;
            guitest::PressButton(d, XRCID("ID_BUTTON_SELPATH"));
            auto* pw = dynamic_cast<wxTextCtrl*>(d->FindWindow(XRCID("ID_TEXTCTRL_PASSWORD")));
            run.passwordShown = pw->IsShown();
            run.pathShown = Text(dynamic_cast<wxTextCtrl*>(d->FindWindow(XRCID("ID_TEXTCTRL_PATH")))->GetValue());
            pw->SetValue(Utf8ToWx(password));
            if (beforeOk) beforeOk(d);
            guitest::PressButton(d, wxID_OK);
            run.stayedOpen = d->IsModal();
            run.passwordLeft = Text(pw->GetValue());
            if (run.stayedOpen) guitest::PressButton(d, wxID_CANCEL);
        });
        Press("ID_BUTTON_IMPORT");
        run.boxes = TakeBoxes();
        return run;
    }

    CK_SLOT_ID slot = 0;
    guitest::TempBase base;
    guitest::DialogScript script;
    wxMainFrame* frame = nullptr;
    wxSlotTree* tree = nullptr;
    wxDataMgrPanel* panel = nullptr;
    wxTreeItemId dataItem;
};

// The item texts of the slot's objects, in the order of its object list.
std::vector<std::string> ListOrder(CK_SLOT_ID id)
{
    std::vector<std::string> texts;
    for (const MGR_P11_OBJ& o : SlotOf(id)->Objects())
        texts.push_back(o.ulClass == CKO_CERTIFICATE   ? "Certificate"
                        : o.ulClass == CKO_PUBLIC_KEY  ? "PublicKey"
                        : o.ulClass == CKO_PRIVATE_KEY ? "PrivateKey"
                                                       : "Data");
    return texts;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(DataPanelTest, ImportsThroughTheDialogBecomeGroups)
{
    Show();
    ASSERT_TRUE(On("ID_BUTTON_IMPORT"));
    ImportRun rsa = Import(Fixture("rsa.p12"));
    EXPECT_TRUE(rsa.opened);
    EXPECT_FALSE(rsa.stayedOpen);
    EXPECT_TRUE(rsa.passwordShown);
    EXPECT_EQ(rsa.pathShown, Fixture("rsa.p12"));
    EXPECT_EQ(rsa.passwordLeft, "");  // the field is emptied when the dialog ends
    EXPECT_TRUE(rsa.boxes.empty()) << rsa.boxes.front();
    EXPECT_EQ(Groups(), (std::vector<Group>{{kRsaGroup, kDataImageGroup, ListOrder(slot)}}));
    EXPECT_EQ(Sorted(ListOrder(slot)), Sorted({"Certificate", "PublicKey", "PrivateKey"}));
    EXPECT_EQ(panel->CertValues(), (mgr::vvCertValue{importtest::CertDer("rsa.pem")}));

    ImportRun ec = Import(Fixture("ec256.p12"));
    EXPECT_FALSE(ec.stayedOpen);
    EXPECT_TRUE(ec.boxes.empty());
    ASSERT_EQ(Groups().size(), 2u);
    EXPECT_EQ(Groups()[1].name, kEcGroup);
    EXPECT_EQ(Groups()[1].children.size(), 3u);
    EXPECT_EQ(TokenObjects(slot).size(), 6u);

    // A bundle of three (the CA, Alice, Bob): only the CA is new; each
    // duplicate is refused with its message, and as something was stored the
    // dialog ends and the panel shows it.
    ImportRun bundle = Import(Fixture("three.p7b"));
    EXPECT_FALSE(bundle.passwordShown);
    EXPECT_FALSE(bundle.stayedOpen);
    EXPECT_EQ(bundle.boxes, (std::vector<std::string>{kExists, kExists}));
    ASSERT_EQ(Groups().size(), 3u);
    EXPECT_EQ(Groups()[2], (Group{kCaGroup, kDataImageGroup, {"Certificate"}}));
    EXPECT_EQ(panel->CertValues().size(), 3u);
    Select(ChildNamed(GroupNamed(kRsaGroup), "Certificate"));
    guitest::Pump(300);
    guitest::SaveScreenshot("data_panel_english", frame);

    // Nothing new at all: the dialog stays open.
    ImportRun again = Import(Fixture("three.p7b"));
    EXPECT_TRUE(again.stayedOpen);
    EXPECT_EQ(again.boxes, (std::vector<std::string>{kExists, kExists, kExists}));
    EXPECT_EQ(TokenObjects(slot).size(), 7u);
}

TEST_F(DataPanelTest, CertificateFilesAndBundles)
{
    Show();
    ImportRun bundle = Import(Fixture("three.p7b"));
    EXPECT_FALSE(bundle.stayedOpen);
    EXPECT_TRUE(bundle.boxes.empty());
    std::vector<std::string> names;
    for (const Group& g : Groups()) {
        names.push_back(g.name);
        EXPECT_EQ(g.children, std::vector<std::string>{"Certificate"});
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kRsaGroup, kEcGroup, kCaGroup}));
    EXPECT_EQ(panel->CertValues().size(), 3u);
    ClearToken(slot);
    Show();

    ImportRun cer = Import(Fixture("rsa.cer"));
    EXPECT_FALSE(cer.stayedOpen);
    EXPECT_FALSE(cer.passwordShown);
    EXPECT_EQ(Groups(), (std::vector<Group>{{kRsaGroup, kDataImageGroup, {"Certificate"}}}));

    // Alice first, refused; the two after her are stored.
    ImportRun aliceFirst = Import(Fixture("ca_at_end.p7b"));
    EXPECT_EQ(aliceFirst.boxes, (std::vector<std::string>{kExists}));
    EXPECT_FALSE(aliceFirst.stayedOpen);
    EXPECT_EQ(Groups().size(), 3u);

    // The CA last, refused after the two others were stored: the dialog
    // still ends and the panel shows them.
    ClearToken(slot);
    Show();
    harness::TempDir dir("qx_data_panel");
    ImportRun ca = Import(CopyAs("ca.pem", dir.Path(), "ca.crt"));
    EXPECT_FALSE(ca.stayedOpen);
    EXPECT_TRUE(ca.boxes.empty());
    ImportRun caLast = Import(Fixture("ca_at_end.p7b"));
    EXPECT_EQ(caLast.boxes, (std::vector<std::string>{kExists}));
    EXPECT_FALSE(caLast.stayedOpen);
    EXPECT_EQ(Groups().size(), 3u);
    EXPECT_EQ(panel->CertValues().size(), 3u);
    EXPECT_EQ(TokenObjects(slot).size(), 3u);
}

TEST_F(DataPanelTest, RefusedImportsLeaveTheTokenUnchanged)
{
    Show();
    ASSERT_FALSE(Import(Fixture("rsa.p12")).stayedOpen);
    const std::vector<TokenObject> before = TokenObjects(slot);
    ASSERT_EQ(before.size(), 3u);
    harness::TempDir dir("qx_data_panel");

    ImportRun again = Import(Fixture("rsa.p12"));
    EXPECT_TRUE(again.stayedOpen);
    EXPECT_EQ(again.boxes, (std::vector<std::string>{kExists}));

    ImportRun wrong = Import(Fixture("ec256.p12"), "not-the-password");
    EXPECT_TRUE(wrong.stayedOpen);
    EXPECT_EQ(wrong.boxes, (std::vector<std::string>{"Wrong password!"}));
    EXPECT_EQ(wrong.passwordLeft, "");
    EXPECT_EQ(wrong.pathShown, Fixture("ec256.p12"));

    ImportRun p384 = Import(Fixture("ec384.p12"));
    EXPECT_TRUE(p384.stayedOpen);
    EXPECT_EQ(p384.boxes, (std::vector<std::string>{"Not supported certificate!"}));

    // Capital letters: refused when chosen and again on OK.
    ImportRun caps = Import(CopyAs("rsa.p12", dir.Path(), "RSA.PFX"));
    EXPECT_TRUE(caps.stayedOpen);
    EXPECT_EQ(caps.boxes, (std::vector<std::string>{"Not supported certificate!", "Not supported certificate!"}));

    // The log-in lapses while the dialog is open.
    ImportRun lapsed =
        Import(Fixture("ec256.p12"), importtest::kP12Password, [&](wxDialog*) { SlotOf(slot)->LogoutUser(); });
    EXPECT_FALSE(lapsed.stayedOpen);
    EXPECT_EQ(lapsed.boxes, (std::vector<std::string>{"Logon is timeout!"}));
    EXPECT_FALSE(On("ID_BUTTON_IMPORT"));

    // Not logged in: the panel refuses before any dialog.
    ImportRun out = Import(Fixture("ec256.p12"));
    EXPECT_FALSE(out.opened);
    EXPECT_EQ(out.boxes, (std::vector<std::string>{"Invalid session handle due to other operation."}));
    LogIn(slot);
    EXPECT_EQ(TokenObjects(slot), before);
}

TEST_F(DataPanelTest, PasswordFieldFollowsTheChosenFile)
{
    Show();
    harness::TempDir dir("qx_data_panel");
    const std::vector<std::pair<std::string, bool>> choices = {{Fixture("three.p7b"), false},
                                                               {Fixture("rsa.p12"), true},
                                                               {Fixture("rsa.cer"), false},
                                                               {CopyAs("rsa.p12", dir.Path(), "rsa.pfx"), true},
                                                               {CopyAs("rsa.cer", dir.Path(), "rsa.crt"), false}};
    std::vector<bool> shown;
    bool okAtStart = true, pathEditable = true;
    size_t next = 0;
    SetFileChooser([&](const FileRequest&) { return Utf8ToWx(choices[next++].first); });
    script.DriveNext([&](wxDialog* d) {
        okAtStart = d->FindWindow(wxID_OK)->IsEnabled();
        pathEditable = d->FindWindow(XRCID("ID_TEXTCTRL_PATH"))->IsEnabled();
        for (size_t i = 0; i < choices.size(); ++i) {
            guitest::PressButton(d, XRCID("ID_BUTTON_SELPATH"));
            shown.push_back(d->FindWindow(XRCID("ID_TEXTCTRL_PASSWORD"))->IsShown() &&
                            d->FindWindow(XRCID("wxID_STATIC_PASSWORD"))->IsShown());
        }
        EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
        guitest::Pump(300);
        guitest::SaveScreenshot("import_dialog", d);
        guitest::PressButton(d, wxID_CANCEL);
    });
    Press("ID_BUTTON_IMPORT");
    EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_DIALOG_IMPORTCERT"});
    EXPECT_FALSE(okAtStart);
    EXPECT_FALSE(pathEditable);
    std::vector<bool> expected;
    for (const auto& c : choices) expected.push_back(c.second);
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(TakeBoxes().empty());
    EXPECT_TRUE(TokenObjects(slot).empty());
}

TEST_F(DataPanelTest, GroupsFollowTheWholeIdWithoutTrailingZeros)
{
    const std::string label = SlotOf(slot)->TokenLabel();
    const std::string uuid = mgr::NewKeyPairId();
    struct Case {
        const char* what;
        std::function<void()> write;
        std::vector<Group> groups;  // in tree order
        size_t cacheEntries;
    };
    const Case cases[] = {
        {"key pair without its certificate",
         [&] {
             ImportDirectly(slot, "rsa.p12");
             CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
             CK_ATTRIBUTE find = {CKA_CLASS, &cls, sizeof cls};
             const CK_SESSION_HANDLE s = Session(slot);
             CK_OBJECT_HANDLE h = 0;
             CK_ULONG n = 0;
             ASSERT_EQ(p11Func->C_FindObjectsInit(s, &find, 1), CKR_OK);
             ASSERT_EQ(p11Func->C_FindObjects(s, &h, 1, &n), CKR_OK);
             p11Func->C_FindObjectsFinal(s);
             ASSERT_EQ(n, 1u);
             ASSERT_EQ(p11Func->C_DestroyObject(s, h), CKR_OK);
         },
         {{label, -1, {"PublicKey", "PrivateKey"}}},
         0},
        {"two data objects written by another process",
         [&] {
             harness::TempDir dir("qx_data_panel");
             {
                 std::ofstream(dir / "blob") << "some data";
             }
             for (const char* name : {"first", "second"}) {
                 const harness::Output out = harness::Emulator::Current().Run(
                     {"/usr/bin/pkcs11-tool", "--module", harness::BuildPath("quarnix.so"), "--login", "--pin",
                      kUserPin, "--write-object", dir / "blob", "--type", "data", "--label", name},
                     harness::ForeignClientEnv());
                 ASSERT_EQ(out.exit, 0) << out.text;
             }
             // The other process's log-in and log-out were the token's.
             LogIn(slot);
         },
         {{label, -1, {"Data", "Data"}}},
         0},
        {"two certificates under one id",
         [&] {
             WriteCertificate(slot, "rsa.pem", importtest::Bytes{'s', 'h'});
             WriteCertificate(slot, "ca.pem", importtest::Bytes{'s', 'h'});
         },
         {{kRsaGroup, kDataImageGroup, {"Certificate", "Certificate"}}},
         2},
        {"ids equal before their first zero",
         [&] {
             WriteCertificate(slot, "rsa.pem", Bytes{0x00, 0x01});
             WriteCertificate(slot, "ca.pem", Bytes{0x00, 0x02});
         },
         {{kRsaGroup, kDataImageGroup, {"Certificate"}}, {kCaGroup, kDataImageGroup, {"Certificate"}}},
         2},
        {"legacy EC key id with one zero more than its certificate's",
         [&] {
             Bytes id(uuid.begin(), uuid.end());
             WriteCertificate(slot, "ec256.pem", id);
             id.push_back(0);
             WriteEcPublicKey(slot, "ec256.key", id);
         },
         {{kEcGroup, kDataImageGroup, {"Certificate", "PublicKey"}}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearToken(slot);
        c.write();
        Show();
        std::vector<Group> groups = Groups();
        // Children come in the token's list order; compare them as a set.
        for (Group& g : groups) std::sort(g.children.begin(), g.children.end());
        std::vector<Group> expected = c.groups;
        for (Group& g : expected) std::sort(g.children.begin(), g.children.end());
        std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.name < b.name; });
        std::sort(expected.begin(), expected.end(), [](const Group& a, const Group& b) { return a.name < b.name; });
        EXPECT_EQ(groups, expected);
        EXPECT_EQ(panel->CertValues().size(), c.cacheEntries);
    }
}

TEST_F(DataPanelTest, ButtonsFollowTheSelectionAndTheLogIn)
{
    ImportDirectly(slot, "rsa.p12");
    Show();
    const wxTreeItemId group = GroupNamed(kRsaGroup);
    // The first group is selected after a rebuild.
    EXPECT_EQ(Tree()->GetSelection(), group);
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(On("ID_BUTTON_IMPORT"));
    EXPECT_FALSE(On("ID_BUTTON_FINGERMGR"));  // not the fingerprint model
    Select(ChildNamed(group, "PublicKey"));
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{false, true, true}));
    Select(ChildNamed(group, "Certificate"));
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{true, true, true}));
    Select(ChildNamed(group, "PrivateKey"));
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{false, true, true}));
    Select(group);
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{false, false, true}));

    // Logged out: no Import, no Delete, whatever is selected; a private key
    // cannot be viewed.
    SlotOf(slot)->LogoutUser();
    Show();
    EXPECT_FALSE(On("ID_BUTTON_IMPORT"));
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{false, false, false}));
    Select(ChildNamed(GroupNamed(kRsaGroup), "Certificate"));
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{true, true, false}));
    // Private objects are not listed without a log-in; the key item from
    // before the log-out is what a stale panel would still hold.
    LogIn(slot);
    Show();
    const wxTreeItemId key = ChildNamed(GroupNamed(kRsaGroup), "PrivateKey");
    Select(key);
    SlotOf(slot)->LogoutUser();
    Press("ID_BUTTON_VIEW");
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"Invalid session handle due to other operation."});
    EXPECT_TRUE(script.dialogs.empty());
    EXPECT_FALSE(On("ID_BUTTON_IMPORT"));
    EXPECT_FALSE(On("ID_BUTTON_DELETE"));
}

TEST_F(DataPanelTest, ExportWritesTheCertificateValueUnderItsLabel)
{
    ImportDirectly(slot, "rsa.p12");
    Show();
    harness::TempDir dir("qx_data_panel");
    Select(ChildNamed(GroupNamed(kRsaGroup), "Certificate"));
    FileRequest asked;
    std::string answer = dir / "out.cer";
    SetFileChooser([&](const FileRequest& r) {
        asked = r;
        return Utf8ToWx(answer);
    });
    Press("ID_BUTTON_EXPORT");
    EXPECT_EQ(Text(asked.defaultFile), std::string(kRsaGroup) + ".cer");
    EXPECT_EQ(Text(asked.message), "Select a path to export your certificate");
    EXPECT_EQ(Text(asked.wildcard), "Cert files (*.cer)|*.cer");
    EXPECT_EQ(asked.style, static_cast<long>(wxFD_SAVE | wxFD_OVERWRITE_PROMPT));
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"Export certificate successfully!"});
    EXPECT_EQ(importtest::FileBytes(dir / "out.cer"), importtest::CertDer("rsa.pem"));

    // An existing file is truncated, not appended to.
    {
        std::ofstream(dir / "old.cer") << std::string(5000, 'x');
    }
    answer = dir / "old.cer";
    Press("ID_BUTTON_EXPORT");
    EXPECT_EQ(importtest::FileBytes(dir / "old.cer"), importtest::CertDer("rsa.pem"));
    TakeBoxes();

    answer = dir / "missing-dir/out.cer";
    Press("ID_BUTTON_EXPORT");
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"Create file failed!"});
    struct stat st;
    EXPECT_NE(stat((dir / "missing-dir").c_str(), &st), 0);

    // Cancelled: nothing at all.
    answer.clear();
    Press("ID_BUTTON_EXPORT");
    EXPECT_TRUE(TakeBoxes().empty());

    // Only a certificate exports.
    asked = FileRequest();
    Select(ChildNamed(GroupNamed(kRsaGroup), "PublicKey"));
    Press("ID_BUTTON_EXPORT");
    EXPECT_TRUE(asked.message.empty());
}

TEST_F(DataPanelTest, DeleteOneObjectKeepsTheGroupUntilItsLast)
{
    ImportDirectly(slot, "rsa.p12");
    Show();
    script.AnswerBoxes(wxID_YES);
    for (const char* child : {"PublicKey", "Certificate", "PrivateKey"}) {
        SCOPED_TRACE(child);
        const size_t left = TokenObjects(slot).size();
        Select(ChildNamed(GroupNamed(kRsaGroup), child));
        Press("ID_BUTTON_DELETE");
        EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}));
        EXPECT_EQ(TokenObjects(slot).size(), left - 1);
        if (left > 1) {
            ASSERT_EQ(Groups().size(), 1u);
            EXPECT_EQ(Groups()[0].children.size(), left - 1);
        }
    }
    EXPECT_TRUE(Groups().empty());
    EXPECT_TRUE(panel->CertValues().empty());
    // The deleted certificate imports again.
    ImportRun again = Import(Fixture("rsa.p12"));
    EXPECT_FALSE(again.stayedOpen);
    EXPECT_TRUE(again.boxes.empty());
    EXPECT_EQ(Groups().size(), 1u);
}

TEST_F(DataPanelTest, DeleteAGroupDestroysEveryObjectAndForgetsEveryCertificate)
{
    WriteCertificate(slot, "rsa.pem", Bytes{'s', 'h'});
    WriteCertificate(slot, "ca.pem", Bytes{'s', 'h'});
    ImportDirectly(slot, "ec256.p12");
    Show();
    ASSERT_EQ(Groups().size(), 2u);
    ASSERT_EQ(panel->CertValues().size(), 3u);

    // No keeps everything and gives Delete back.
    Select(GroupNamed(kRsaGroup));
    script.AnswerBoxes(wxID_NO);
    Press("ID_BUTTON_DELETE");
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"Are you sure to delete it?"});
    EXPECT_TRUE(On("ID_BUTTON_DELETE"));
    EXPECT_EQ(TokenObjects(slot).size(), 5u);

    script.AnswerBoxes(wxID_YES);
    Press("ID_BUTTON_DELETE");
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}));
    ASSERT_EQ(Groups().size(), 1u);
    EXPECT_EQ(Groups()[0].name, kEcGroup);
    EXPECT_EQ(Tree()->GetSelection(), GroupItems()[0]);
    std::vector<TokenObject> left = TokenObjects(slot);
    EXPECT_EQ(left.size(), 3u);
    for (const TokenObject& o : left) EXPECT_NE(o.id, (Bytes{'s', 'h'}));
    EXPECT_EQ(panel->CertValues(), (mgr::vvCertValue{importtest::CertDer("ec256.pem")}));

    // Both destroyed certificates import again.
    harness::TempDir dir("qx_data_panel");
    for (const std::string& file : {Fixture("rsa.cer"), CopyAs("ca.pem", dir.Path(), "ca.crt")}) {
        ImportRun run = Import(file);
        EXPECT_FALSE(run.stayedOpen) << file;
        EXPECT_TRUE(run.boxes.empty()) << file;
    }
    EXPECT_EQ(TokenObjects(slot).size(), 5u);
}

// Imports, the listing that follows them and deletions can take seconds on a
// slow reader: each of their module calls runs under the busy cursor, a
// refusal's message box included; nothing is left busy afterwards.
TEST_F(DataPanelTest, ImportsListingsAndDeletionsShowTheBusyCursor)
{
    Show();
    guitest::BusyWatch watch;
    EXPECT_FALSE(Import(Fixture("rsa.p12")).stayedOpen);
    // Alice's certificate in the bundle is refused in a box amid the import.
    EXPECT_EQ(Import(Fixture("three.p7b")).boxes, (std::vector<std::string>{kExists}));
    script.AnswerBoxes(wxID_YES);
    Select(GroupNamed(kRsaGroup));
    Press("ID_BUTTON_DELETE");
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}));

    const std::vector<std::string>& calls = watch.Calls();
    for (const char* call : {"C_CreateObject", "C_FindObjectsInit", "C_DestroyObject"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    EXPECT_EQ(watch.Idle(), "");
    EXPECT_FALSE(wxIsBusy());
}

// The manager's function list with C_CreateObject or C_DestroyObject running
// `before` first, while it lives.
class CallHook {
public:
    enum Call { kCreate, kDestroy };
    CallHook(Call call, std::function<void()> before)
    {
        Before() = std::move(before);
        real_ = p11Func;
        Real() = real_;
        Copy() = *p11Func;
        if (call == kCreate) {
            Copy().C_CreateObject = [](CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
                Before()();
                return Real()->C_CreateObject(s, t, n, out);
            };
        } else {
            Copy().C_DestroyObject = [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
                Before()();
                return Real()->C_DestroyObject(s, h);
            };
        }
        p11Func = &Copy();
    }
    ~CallHook() { p11Func = real_; }
    CallHook(const CallHook&) = delete;
    CallHook& operator=(const CallHook&) = delete;

private:
    static std::function<void()>& Before()
    {
        static std::function<void()> before;
        return before;
    }
    static CK_FUNCTION_LIST& Copy()
    {
        static CK_FUNCTION_LIST copy{};
        return copy;
    }
    static CK_FUNCTION_LIST*& Real()
    {
        static CK_FUNCTION_LIST* real = nullptr;
        return real;
    }
    CK_FUNCTION_LIST* real_ = nullptr;
};

// A deletion takes seconds on a slow reader. However the user confirms it,
// with the mouse on Yes or with Return, when its first destroy starts the X
// server no longer shows the box (its place shows the window as before) and
// draws the busy cursor at the pointer; once the box that tells the outcome is
// up, the window shows the normal cursor again.
TEST_F(DataPanelTest, ConfirmedDeletionShowsTheWindowAndTheBusyCursorBeforeTheCardWork)
{
    guitest::ScreenProbe screen;
    ASSERT_TRUE(screen.Ok());
    ImportDirectly(slot, "rsa.p12");
    ImportDirectly(slot, "ec256.p12");
    Show();
    wxUIActionSimulator input;
    const wxRect slotTree = frame->m_pSlotTree->GetScreenRect();
    const wxPoint clearOfTheBox = slotTree.GetTopLeft() + wxPoint(slotTree.width / 2, slotTree.height - 20);
    const wxRect wholeScreen(wxPoint(0, 0), wxGetDisplaySize());

    // The cursors the server draws over the window: the normal one, and every
    // frame of the busy one (it may be animated).
    input.MouseMove(clearOfTheBox);
    guitest::Pump(300);
    const guitest::CursorImage normal = screen.Cursor();
    std::vector<guitest::CursorImage> busy;
    wxBeginBusyCursor();
    EXPECT_TRUE(RunUntil([&] { return screen.Cursor() != normal; }, 5000));
    const auto sampled = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    RunUntil([&] {
        const guitest::CursorImage now = screen.Cursor();
        if (std::find(busy.begin(), busy.end(), now) == busy.end()) busy.push_back(now);
        return std::chrono::steady_clock::now() > sampled;
    });
    wxEndBusyCursor();
    ASSERT_TRUE(RunUntil([&] { return screen.Cursor() == normal; }, 5000));
    ASSERT_EQ(std::find(busy.begin(), busy.end(), normal), busy.end());

    script.ShowBoxes(true);
    struct Round {
        const char* way;
        const char* group;
        const char* child;
    };
    for (const Round& round : {Round{"mouse", kRsaGroup, "PublicKey"}, Round{"Return", kRsaGroup, "Certificate"},
                               Round{"mouse", kEcGroup, "PublicKey"}, Round{"Return", kEcGroup, "Certificate"}}) {
        SCOPED_TRACE(round.way);
        const bool mouse = std::string(round.way) == "mouse";
        Select(ChildNamed(GroupNamed(round.group), round.child));
        input.MouseMove(clearOfTheBox);
        guitest::Pump(300);
        const guitest::ScreenPixels before = screen.Grab(wholeScreen);

        // Each box is answered from inside its loop once it has been up a
        // while: the confirmation as this round's way says, the closing one
        // with Return once the pointer, moved onto the window clear of it,
        // shows the normal cursor (or a bound far past any redraw).
        wxRect boxPlace;
        guitest::ScreenPixels boxShown;
        guitest::CursorImage cursorAtOutcome;
        size_t answered = 0;
        int ticks = 0;
        wxTimer drive;
        drive.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            wxDialog* box = script.OpenBox();
            if (box == nullptr || script.boxes.size() == answered) {
                ticks = 0;
                return;
            }
            if (++ticks < 8) return;
            if (script.boxes.size() > 1) {
                if (ticks == 8) {
                    input.MouseMove(clearOfTheBox);
                    return;
                }
                cursorAtOutcome = screen.Cursor();
                if (cursorAtOutcome != normal && ticks < 200) return;
                ticks = 0;
                answered = script.boxes.size();
                input.Char(WXK_RETURN);
                return;
            }
            ticks = 0;
            answered = script.boxes.size();
            boxPlace = guitest::BoxScreenRect(box);
            boxShown = screen.Grab(boxPlace);
            if (mouse) {
                input.MouseMove(guitest::BoxButtonCentre(box, wxID_YES));
                input.MouseClick();
            } else {
                input.Char(WXK_RETURN);
            }
        });
        bool probed = false;
        guitest::CursorImage cursorThen;
        guitest::ScreenPixels boxPlaceThen;
        CallHook hook(CallHook::kDestroy, [&] {
            if (probed) return;
            probed = true;
            cursorThen = screen.Cursor();
            boxPlaceThen = screen.Grab(boxPlace);
            // What the user sees while the card works: the box gone.
            if (mouse && std::string(round.group) == kRsaGroup) guitest::SaveScreenshot("data_panel_deleting");
        });
        drive.Start(50);
        Press("ID_BUTTON_DELETE");
        drive.Stop();

        EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}));
        ASSERT_TRUE(probed) << "no destroy";
        ASSERT_FALSE(boxPlace.IsEmpty());
        // The toolkit may show the busy cursor in another of its forms than
        // the one sampled (a "watch" of another size): any but the normal one.
        EXPECT_NE(cursorThen, normal) << "the cursor on the screen is the normal one, not a busy one of "
                                      << ::testing::PrintToString(busy);
        const size_t unlikeTheWindow = boxPlaceThen.Differing(before.Cut(boxPlace));
        const size_t unlikeTheBox = boxPlaceThen.Differing(boxShown);
        EXPECT_LT(unlikeTheWindow, unlikeTheBox) << "the box is still on the screen";
        // The work is over when the box that says so is up.
        EXPECT_EQ(cursorAtOutcome, normal)
            << "the window keeps " << ::testing::PrintToString(cursorAtOutcome) << " while the closing box is up";
    }
}

// A box amid busy work waits for the user: while Alice's certificate is
// refused amid the import of a bundle, the pointer moved from the box onto
// the main window shows the normal cursor there; once the box is closed, the
// busy cursor is back on the screen for the two certificates stored after it.
TEST_F(DataPanelTest, RefusedDuplicateBoxShowsTheNormalCursorAndTheBusyOneAfterIt)
{
    guitest::ScreenProbe screen;
    ASSERT_TRUE(screen.Ok());
    ImportDirectly(slot, "rsa.p12");
    Show();
    wxUIActionSimulator input;
    const wxRect slotTree = frame->m_pSlotTree->GetScreenRect();
    const wxPoint overTheWindow = slotTree.GetBottomLeft() + wxPoint(20, -20);
    input.MouseMove(overTheWindow);
    guitest::Pump(300);
    const guitest::CursorImage normal = screen.Cursor();

    // Once the box has been up a while the pointer goes onto it and then onto
    // the main window clear of the dialogs; the box is answered with Return
    // once the window shows the normal cursor (or a bound far past any redraw).
    script.ShowBoxes(true);
    bool clearOfTheDialogs = false, answered = false;
    guitest::CursorImage cursorWhileUp;
    int ticks = 0;
    wxTimer drive;
    drive.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxDialog* box = script.OpenBox();
        if (box == nullptr || answered) return;
        ++ticks;
        if (ticks == 8) {
            const wxRect place = guitest::BoxScreenRect(box);
            clearOfTheDialogs = !place.Contains(overTheWindow) && box->GetParent() != nullptr &&
                                !box->GetParent()->GetScreenRect().Contains(overTheWindow);
            input.MouseMove(place.GetPosition() + wxPoint(place.width / 2, place.height / 2));
        } else if (ticks == 12) {
            input.MouseMove(overTheWindow);
        } else if (ticks > 12) {
            cursorWhileUp = screen.Cursor();
            if (cursorWhileUp != normal && ticks < 200) return;
            guitest::SaveScreenshot("data_panel_refused_duplicate");
            answered = true;
            input.Char(WXK_RETURN);
        }
    });
    bool probed = false;
    guitest::CursorImage cursorAfter;
    CallHook hook(CallHook::kCreate, [&] {
        if (!answered || probed) return;
        probed = true;
        cursorAfter = screen.Cursor();
    });
    drive.Start(50);
    ImportRun run = Import(Fixture("ca_at_end.p7b"));
    drive.Stop();

    EXPECT_EQ(run.boxes, std::vector<std::string>{kExists});
    EXPECT_FALSE(run.stayedOpen);
    EXPECT_EQ(Groups().size(), 3u);
    EXPECT_TRUE(clearOfTheDialogs) << "the pointer's place on the window is under a dialog";
    EXPECT_EQ(cursorWhileUp, normal) << "the window shows " << ::testing::PrintToString(cursorWhileUp)
                                     << " while the box waits for the user";
    ASSERT_TRUE(probed) << "nothing stored after the box";
    EXPECT_NE(cursorAfter, normal) << "the import goes on with the normal cursor";
    EXPECT_FALSE(wxIsBusy());
}

TEST_F(DataPanelTest, FailingDestroyShowsItsMessageAndTheTreeMatchesTheToken)
{
    ImportDirectly(slot, "rsa.p12");
    ImportDirectly(slot, "ec256.p12");
    Show();
    script.AnswerBoxes(wxID_YES);

    // A single object: nothing removed anywhere.
    Select(ChildNamed(GroupNamed(kRsaGroup), "PublicKey"));
    Emu("card-fault inject 0xE4 6F00 1");
    Press("ID_BUTTON_DELETE");
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"Are you sure to delete it?", "Deleted date failed!"}));
    EXPECT_EQ(TokenObjects(slot).size(), 6u);
    EXPECT_EQ(Children(GroupNamed(kRsaGroup)).size(), 3u);
    Emu("card-fault inject-clear");

    // A group that fails part-way: the second destroy is refused. Every
    // DELETE FILE from the second on is, since a refused key file alone no
    // longer fails the destroy of a key whose object file is gone.
    Select(GroupNamed(kRsaGroup));
    Emu("card-fault inject 0xE4 6F00 2 8");
    Press("ID_BUTTON_DELETE");
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"Are you sure to delete it?", "Deleted date failed!"}));
    Emu("card-fault inject-clear");
    size_t shown = 0;
    for (const Group& g : Groups()) shown += g.children.size();
    const std::vector<TokenObject> objects = TokenObjects(slot);
    EXPECT_LT(objects.size(), 6u);
    EXPECT_EQ(shown, objects.size());
    EXPECT_EQ(Groups().size(), 2u);
    EXPECT_EQ(panel->CertValues().size(),
              size_t(std::count_if(objects.begin(), objects.end(),
                                   [](const TokenObject& o) { return o.cls == CKO_CERTIFICATE; })));
}

bool ModuleSeesToken(CK_SLOT_ID id)
{
    CK_SLOT_INFO info{};
    return p11Func->C_GetSlotInfo(id, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

// The card with its fingerprint sensor, as long as it lives. The module
// reads the model when the token arrives, so the card is plugged again, and
// the registry is told as the slot monitor would tell it.
struct FingerprintCard {
    explicit FingerprintCard(CK_SLOT_ID id) : slot(id) { Switch("1"); }
    ~FingerprintCard() { Switch("0"); }
    void Switch(const char* on)
    {
        Emu(std::string("profile sensor=") + on);
        Emu("unplug");
        EXPECT_TRUE(RunUntil([&] { return !ModuleSeesToken(slot); }));
        GetMgr_SlotMgr()._TokenRemoved(slot);
        Emu("plug");
        EXPECT_TRUE(RunUntil([&] { return ModuleSeesToken(slot); }));
        GetMgr_SlotMgr()._TokenInserted(slot);
        LogIn(slot);
    }
    CK_SLOT_ID slot;
};

TEST_F(DataPanelTest, RemovedTokenEmptiesThePanelAndRefusesImport)
{
    ImportDirectly(slot, "rsa.p12");
    Show();
    ASSERT_EQ(Groups().size(), 1u);
    Emu("unplug");
    ASSERT_TRUE(RunUntil([&] { return !ModuleSeesToken(slot); }));
    GetMgr_SlotMgr()._TokenRemoved(slot);
    Press("ID_BUTTON_IMPORT");
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"Token is removed!"});
    EXPECT_TRUE(script.dialogs.empty());
    EXPECT_EQ(panel->ShowDataContent(slot), 0);
    EXPECT_TRUE(Groups().empty());
    EXPECT_EQ(ItemButtons(), (std::vector<bool>{false, false, false}));
    Emu("plug");
    ASSERT_TRUE(RunUntil([&] { return ModuleSeesToken(slot); }));
    GetMgr_SlotMgr()._TokenInserted(slot);
    LogIn(slot);
    Show();
    EXPECT_EQ(Groups().size(), 1u);
}

// The token pulled amid a PKCS#12 import, after OK: the card fails a write
// before the removal reaches the window (nothing tells the slot model here),
// and the box, shown on the screen, says the token is removed rather than
// blaming the file.
TEST_F(DataPanelTest, TokenPulledAmidAnImportIsToldAsRemoved)
{
    Show();
    script.ShowBoxes(true);
    wxUIActionSimulator input;
    std::string shot;
    int ticks = 0;
    wxTimer drive;
    drive.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (script.OpenBox() == nullptr || !shot.empty() || ++ticks < 8) return;
        shot = guitest::SaveScreenshot("import_token_removed");
        input.Char(WXK_RETURN);
    });
    drive.Start(50);
    const ImportRun pulled =
        Import(Fixture("rsa.p12"), importtest::kP12Password, [](wxDialog*) { Emu("knob unplug-on-write 12"); });
    drive.Stop();
    EXPECT_EQ(pulled.boxes, std::vector<std::string>{"Token is removed!"});
    EXPECT_TRUE(pulled.stayedOpen);
    EXPECT_FALSE(shot.empty());

    ASSERT_TRUE(RunUntil([&] { return !ModuleSeesToken(slot); }));
    GetMgr_SlotMgr()._TokenRemoved(slot);
    Emu("plug");
    ASSERT_TRUE(RunUntil([&] { return ModuleSeesToken(slot); }));
    GetMgr_SlotMgr()._TokenInserted(slot);
    LogIn(slot);
}

TEST_F(DataPanelTest, ViewAndFingerOpenTheirDialogs)
{
    ImportDirectly(slot, "rsa.p12");
    FingerprintCard card(slot);
    ASSERT_EQ(SlotOf(slot)->GetTokenRetStrInfo(12), "FingrelZarq");
    g_IsFingrel = 1;  // what the token panel's log-in records for this model
    Show();
    EXPECT_TRUE(On("ID_BUTTON_FINGERMGR"));
    script.dialogs.clear();

    script.DriveNext([](wxDialog* d) { d->EndModal(wxID_CANCEL); });
    Press("ID_BUTTON_FINGERMGR");
    EXPECT_EQ(script.dialogs, std::vector<std::string>{"ID_FINGER_MGR"});

    Select(ChildNamed(GroupNamed(kRsaGroup), "Certificate"));
    script.DriveNext([](wxDialog* d) { d->EndModal(wxID_CANCEL); });
    Press("ID_BUTTON_VIEW");
    EXPECT_EQ(script.dialogs, (std::vector<std::string>{"ID_FINGER_MGR", "ID_DIALOG_VIEWVALUE"}));
    // A group opens nothing.
    Select(GroupNamed(kRsaGroup));
    const size_t opened = script.dialogs.size();
    Press("ID_BUTTON_VIEW");
    EXPECT_EQ(script.dialogs.size(), opened);
    TakeBoxes();
}

TEST_F(DataPanelTest, ChineseScreenshotOfThreeGroups)
{
    frame->Destroy();
    RunUntil([] { return g_SlotsTree == nullptr; });
    guitest::TempBase chinese({guitest::LangSource("certdeck_1033.lng"), guitest::LangSource("certdeck_2052.lng")});
    {
        FILE* f = std::fopen((chinese.Lang() + "/oZqMgr.cfg").c_str(), "wb");
        const unsigned char record[8] = {0, 0, 0, 0, 0x04, 0x08, 0, 0};  // code page 2052
        std::fwrite(record, 1, sizeof record, f);
        std::fclose(f);
    }
    ImportDirectly(slot, "rsa.p12");
    ImportDirectly(slot, "ec256.p12");
    WriteCertificate(slot, "ca.pem", Bytes{'c', 'a'});
    OpenFrame();
    EXPECT_EQ(Groups().size(), 3u);
    // The children carry the Chinese file's texts.
    Select(ChildNamed(GroupNamed(kRsaGroup), "证书"));
    guitest::Pump(300);
    guitest::SaveScreenshot("data_panel_chinese", frame);
    // Back to the default texts for whatever runs next.
    wx_ml_setCodePage(1033);
}

}  // namespace
