// The attribute viewer against the real module and the emulated token: each
// kind of object, written to the token through the manager's import code or
// the module, opened the way the data panel opens it; the rows (order, names,
// TRUE/FALSE), the dump of the selected value, whole at the dialog's own
// size, the empty list of an object that cannot be read, and a screenshot.
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/import/p12_import.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/view_value_dlg.h"
#include "manager/gui/wx_lang.h"
#include "tests/manager/core/import/import_fixtures.h"
#include "tests/manager/support/gui_harness.h"
#include "tests/manager/support/token_helpers.h"
#include "tests/support/token_pins.h"

namespace {

using guitest::TokenSlot;

using harness::kUserPin;
// Seventeen bytes: a line of sixteen, then one padded to the bar.
const char kDataValue[] = "Value of 17 bytes";

struct NoMessages : mgr::MessageSink {
    void ShowMessage(unsigned long id, const std::string& text) override
    {
        ADD_FAILURE() << "message " << id << ": " << text;
    }
};

struct Row {
    std::string name;
    std::string shown;
};

// The objects every test looks at, written once: an RSA and an EC PKCS#12
// import (certificate, public and private key each) and a data object.
class ViewerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        slot_ = TokenSlot();
        CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slot_);
        ASSERT_NE(slot, nullptr);
        std::string pin = kUserPin;
        ASSERT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(slot->GetSessionHandle(&session), CKR_OK);
        NoMessages sink;
        ASSERT_EQ(mgr::ImportP12(p11Func, session, importtest::Fixture("rsa.p12").c_str(), importtest::kP12Password, {},
                                 sink),
                  0);
        ASSERT_EQ(mgr::ImportEC(p11Func, session, importtest::Fixture("ec256.p12").c_str(), importtest::kP12Password,
                                {}, sink),
                  0);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char label[] = "viewer data", app[] = "viewer test";
        std::string value = kDataValue;
        CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls},          {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_PRIVATE, &no, sizeof no},          {CKA_LABEL, label, sizeof label - 1},
                               {CKA_APPLICATION, app, sizeof app - 1}, {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(p11Func->C_CreateObject(session, data, 6, &h), CKR_OK);
        ASSERT_TRUE(slot->LoadTokenData());
    }

    void SetUp() override { parent.reset(new wxFrame(nullptr, wxID_ANY, "parent")); }

    // The object of the class whose label or key fits; the first when
    // several do.
    static MGR_P11_OBJ Object(CK_OBJECT_CLASS cls, bool ec = false)
    {
        // The EC import's objects share the id of the EC certificate (its
        // keys' ids may carry a trailing zero byte).
        auto stripped = [](std::vector<unsigned char> id) {
            while (!id.empty() && id.back() == 0) id.pop_back();
            return id;
        };
        const std::vector<MGR_P11_OBJ> objects = GetMgr_SlotMgr().GetSlot(slot_)->Objects();
        std::vector<unsigned char> ecId;
        for (const MGR_P11_OBJ& o : objects)
            if (o.ulClass == CKO_CERTIFICATE && o.label.find("Bob Curve") != std::string::npos) ecId = stripped(o.id);
        for (const MGR_P11_OBJ& o : objects) {
            if (o.ulClass != cls) continue;
            if (cls == CKO_DATA || (stripped(o.id) == ecId) == ec) return o;
        }
        std::string seen;
        for (const MGR_P11_OBJ& o : GetMgr_SlotMgr().GetSlot(slot_)->Objects())
            seen += std::to_string(o.ulClass) + ":" + o.label + "; ";
        ADD_FAILURE() << "no object of class " << cls << " among " << seen;
        return {};
    }

    static std::vector<Row> Rows(wxViewValueDlg* d)
    {
        auto* list = dynamic_cast<wxListCtrl*>(d->FindWindow(XRCID("ID_LISTCTRL_FIELD")));
        std::vector<Row> rows;
        if (list == nullptr) return rows;
        for (long i = 0; i < list->GetItemCount(); ++i)
            rows.push_back({WxToUtf8(list->GetItemText(i, 0)), WxToUtf8(list->GetItemText(i, 1))});
        return rows;
    }

    static std::vector<std::string> Names(const std::vector<Row>& rows)
    {
        std::vector<std::string> names;
        for (const Row& r : rows) names.push_back(r.name);
        return names;
    }

    // Selects a row as a click does and gives the dump, line ends as LF.
    static std::string Select(wxViewValueDlg* d, const std::string& name)
    {
        auto* list = dynamic_cast<wxListCtrl*>(d->FindWindow(XRCID("ID_LISTCTRL_FIELD")));
        auto* text = dynamic_cast<wxTextCtrl*>(d->FindWindow(XRCID("ID_TEXTCTRL_VALUE")));
        if (list == nullptr || text == nullptr) return "<no controls>";
        const long at = list->FindItem(-1, Utf8ToWx(name));
        if (at < 0) return "<no row " + name + ">";
        list->SetItemState(at, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::Pump(50);
        std::string dump = WxToUtf8(text->GetValue());
        dump.erase(std::remove(dump.begin(), dump.end(), '\r'), dump.end());
        return dump;
    }

    static unsigned long slot_;
    guitest::TempBase base;
    std::unique_ptr<wxFrame> parent;
};

unsigned long ViewerTest::slot_ = 0;

// The width of the dump box's text and the part of it shown, from the box's
// own horizontal scrolling.
struct Sideways {
    double whole = 0, shown = 0;
};

Sideways SidewaysOf(wxViewValueDlg* d)
{
    using Adjustment = void* (*)(void*);
    using Value = double (*)(void*);
    static const auto hadjustment =
        reinterpret_cast<Adjustment>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_hadjustment"));
    static const auto upper = reinterpret_cast<Value>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_upper"));
    static const auto lower = reinterpret_cast<Value>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_lower"));
    static const auto page = reinterpret_cast<Value>(dlsym(RTLD_DEFAULT, "gtk_adjustment_get_page_size"));
    auto* text = dynamic_cast<wxTextCtrl*>(d->FindWindow(XRCID("ID_TEXTCTRL_VALUE")));
    if (hadjustment == nullptr || upper == nullptr || lower == nullptr || page == nullptr || text == nullptr) return {};
    // A multi-line box is a text view in a scrolled window.
    void* adjustment = hadjustment(text->GetHandle());
    if (adjustment == nullptr) return {};
    return {upper(adjustment) - lower(adjustment), page(adjustment)};
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

TEST_F(ViewerTest, CertificateRowsAndKeyDescription)
{
    const MGR_P11_OBJ cert = Object(CKO_CERTIFICATE);
    std::unique_ptr<wxViewValueDlg> d(new wxViewValueDlg(slot_, parent.get(), &cert));
    EXPECT_EQ(WxToUtf8(d->GetTitle()), "Certificate");
    const std::vector<Row> rows = Rows(d.get());
    // The template's reverse, the key description on top.
    EXPECT_EQ(Names(rows),
              (std::vector<std::string>{"PUBLIC KEY", "CKA_CONTAINER_NAME", "CKA_VALUE", "CKA_SERIAL_NUMBER",
                                        "CKA_ISSUER", "CKA_ID", "CKA_SUBJECT", "CKA_CERTIFICATE_TYPE", "CKA_LABEL",
                                        "CKA_MODIFIABLE", "CKA_PRIVATE", "CKA_TOKEN", "CKA_CLASS"}));
    for (const Row& r : rows) {
        const bool boolean = r.name == "CKA_MODIFIABLE" || r.name == "CKA_PRIVATE" || r.name == "CKA_TOKEN";
        if (boolean) {
            EXPECT_TRUE(r.shown == "TRUE" || r.shown == "FALSE") << r.name << ": " << r.shown;
        } else {
            EXPECT_EQ(r.shown, "") << r.name;
        }
    }
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[11].shown, "TRUE");   // CKA_TOKEN
    EXPECT_EQ(rows[10].shown, "FALSE");  // CKA_PRIVATE
    // The description's dump: fifteen bytes, padded to the 48-character hex part.
    const std::string description = "RSA (2048 bits)";
    EXPECT_EQ(Select(d.get(), "PUBLIC KEY"), Hex(description) + "   " + "  |  " + description + "\n");
    // The class: CKO_CERTIFICATE as the module's 8-byte little-endian number.
    EXPECT_EQ(Select(d.get(), "CKA_CLASS"),
              std::string("01 00 00 00 00 00 00 00 ") + std::string(24, ' ') + "  |  ........\n");
    // At the dialog's own size every line of a long value shows whole: the
    // box has nothing to scroll sideways to.
    d->Show();
    const std::string serial = Select(d.get(), "CKA_VALUE");
    EXPECT_GT(std::count(serial.begin(), serial.end(), '\n'), 8) << serial;
    guitest::Pump(300);
    const Sideways sideways = SidewaysOf(d.get());
    ASSERT_GT(sideways.shown, 0.0);
    EXPECT_LE(sideways.whole, sideways.shown) << "the dump lines are cut";
    EXPECT_FALSE(guitest::SaveScreenshot("viewer_certificate").empty());
}

TEST_F(ViewerTest, PublicKeysRsaAndEc)
{
    const MGR_P11_OBJ rsa = Object(CKO_PUBLIC_KEY);
    std::unique_ptr<wxViewValueDlg> d(new wxViewValueDlg(slot_, parent.get(), &rsa));
    EXPECT_EQ(WxToUtf8(d->GetTitle()), "Public Key");
    std::vector<Row> rows = Rows(d.get());
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[0].name, "CKA_PUBLIC_EXPONENT");
    EXPECT_EQ(rows[1].name, "CKA_MODULUS_BITS");
    EXPECT_EQ(rows[2].name, "CKA_MODULUS");
    EXPECT_EQ(rows[3].name, "CKA_WRAP");
    EXPECT_EQ(rows[16].name, "CKA_CLASS");
    EXPECT_EQ(rows[5].name, "CKA_VERIFY");
    EXPECT_EQ(rows[5].shown, "TRUE");
    EXPECT_EQ(Select(d.get(), "CKA_PUBLIC_EXPONENT"), "01 00 01 " + std::string(39, ' ') + "  |  ...\n");
    // 256 bytes of modulus: sixteen full lines.
    const std::string modulus = Select(d.get(), "CKA_MODULUS");
    EXPECT_EQ(std::count(modulus.begin(), modulus.end(), '\n'), 16);

    const MGR_P11_OBJ ec = Object(CKO_PUBLIC_KEY, true);
    d.reset(new wxViewValueDlg(slot_, parent.get(), &ec));
    rows = Rows(d.get());
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[0].name, "CKA_EC_POINT");
    EXPECT_EQ(rows[1].name, "CKA_ECDSA_PARAMS");
    // The P-256 curve's object identifier.
    EXPECT_EQ(Select(d.get(), "CKA_ECDSA_PARAMS"),
              "06 08 2A 86 48 CE 3D 03 01 07 " + std::string(18, ' ') + "  |  ..*.H.=...\n");
}

TEST_F(ViewerTest, PrivateKeyListsOnlyWhileLoggedIn)
{
    const MGR_P11_OBJ rsa = Object(CKO_PRIVATE_KEY);
    const MGR_P11_OBJ ec = Object(CKO_PRIVATE_KEY, true);
    std::unique_ptr<wxViewValueDlg> d(new wxViewValueDlg(slot_, parent.get(), &rsa));
    EXPECT_EQ(WxToUtf8(d->GetTitle()), "Private Key");
    std::vector<Row> rows = Rows(d.get());
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ((std::vector<std::string>{rows[0].name, rows[1].name, rows[2].name}),
              (std::vector<std::string>{"CKA_PUBLIC_EXPONENT", "CKA_MODULUS", "CKA_NEVER_EXTRACTABLE"}));
    const auto sensitive =
        std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == "CKA_SENSITIVE"; });
    ASSERT_NE(sensitive, rows.end());
    EXPECT_EQ(sensitive->shown, "TRUE");
    d.reset(new wxViewValueDlg(slot_, parent.get(), &ec));
    rows = Rows(d.get());
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0].name, "CKA_EC_POINT");

    // Logged out the key cannot be read: an empty list, no message.
    guitest::DialogScript script;
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slot_);
    slot->LogoutUser();
    d.reset(new wxViewValueDlg(slot_, parent.get(), &rsa));
    EXPECT_EQ(WxToUtf8(d->GetTitle()), "Private Key");
    EXPECT_TRUE(Rows(d.get()).empty());
    EXPECT_TRUE(script.boxes.empty());
    std::string pin = kUserPin;
    ASSERT_EQ(slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);
}

TEST_F(ViewerTest, DataObjectAndTheDump)
{
    const MGR_P11_OBJ data = Object(CKO_DATA);
    guitest::DialogScript script;
    std::unique_ptr<wxViewValueDlg> d(new wxViewValueDlg(slot_, parent.get(), &data));
    EXPECT_EQ(WxToUtf8(d->GetTitle()), "Data");
    const std::vector<Row> rows = Rows(d.get());
    EXPECT_EQ(Names(rows), (std::vector<std::string>{"CKA_VALUE", "CKA_APPLICATION", "CKA_LABEL", "CKA_MODIFIABLE",
                                                     "CKA_PRIVATE", "CKA_TOKEN", "CKA_CLASS"}));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[4].shown, "FALSE");
    EXPECT_EQ(rows[5].shown, "TRUE");
    const std::string value = kDataValue;
    EXPECT_EQ(Select(d.get(), "CKA_VALUE"), Hex(value.substr(0, 16)) + "  |  " + value.substr(0, 16) + "\n" +
                                                Hex(value.substr(16)) + std::string(45, ' ') + "  |  s\n");
    // The column headings of the viewer's own ids.
    auto* list = dynamic_cast<wxListCtrl*>(d->FindWindow(XRCID("ID_LISTCTRL_FIELD")));
    wxListItem heading;
    heading.SetMask(wxLIST_MASK_TEXT);
    ASSERT_TRUE(list->GetColumn(0, heading));
    EXPECT_EQ(WxToUtf8(heading.GetText()), "Type");
    // OK ends the modal run with 1.
    script.DriveNext([](wxDialog* dialog) { guitest::PressButton(dialog, wxID_OK); });
    EXPECT_EQ(d->ShowModal(), 1);
}

TEST_F(ViewerTest, UnknownSlotOrClassListsNothing)
{
    const MGR_P11_OBJ data = Object(CKO_DATA);
    std::unique_ptr<wxViewValueDlg> d(new wxViewValueDlg(slot_ + 1000, parent.get(), &data));
    EXPECT_EQ(WxToUtf8(d->GetTitle()), "Data");
    EXPECT_TRUE(Rows(d.get()).empty());
    MGR_P11_OBJ secret = data;
    secret.ulClass = CKO_SECRET_KEY;
    d.reset(new wxViewValueDlg(slot_, parent.get(), &secret));
    EXPECT_EQ(WxToUtf8(d->GetTitle()), "Another Data");
    EXPECT_TRUE(Rows(d.get()).empty());
}

}  // namespace
