// The data panel's and import dialog's decisions that need no window: the
// group key of an object id, the export's proposed file name, the import road
// of a file name and the message of each import result.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/core/export_file_name.h"
#include "manager/core/import/import_file_kind.h"
#include "manager/core/import/import_message_choice.h"
#include "manager/core/object_group_key.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(GroupKey, WholeIdWithoutTrailingZeros)
{
    const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    struct Case {
        Bytes a, b;
        bool same;
    };
    const Case cases[] = {
        {B("key1"), B("key1"), true},
        {B(uuid), B(uuid + std::string(1, '\0')), true},  // older EC key ids carry one zero more
        {B("abc"), B(std::string("abc\0\0\0", 6)), true},
        {Bytes{0x00, 0x01}, Bytes{0x00, 0x02}, false},  // equal before their first zero
        {Bytes{0x41, 0x00, 0x01}, Bytes{0x41}, false},
        {Bytes{}, Bytes{}, true},
        {Bytes{}, Bytes{0x00}, true},  // nothing but zeros is the empty id
        {Bytes{}, B("x"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " / " + testing::PrintToString(c.b));
        EXPECT_EQ(mgr::SameGroup(c.a, c.b), c.same);
        EXPECT_EQ(mgr::SameGroup(c.b, c.a), c.same);
    }
    EXPECT_EQ(mgr::GroupKey(Bytes{0x00, 0x01, 0x00}), (Bytes{0x00, 0x01}));
}

TEST(ExportName, LabelWithoutSlashesOrAFixedName)
{
    EXPECT_EQ(mgr::DefaultExportName("Alice Example's Example CA ID"), "Alice Example's Example CA ID.cer");
    EXPECT_EQ(mgr::DefaultExportName("A/B C/D"), "AB CD.cer");
    EXPECT_EQ(mgr::DefaultExportName(""), "certificate.cer");
    EXPECT_EQ(mgr::DefaultExportName("//"), "certificate.cer");
    EXPECT_EQ(mgr::DefaultExportName("Łukasz's Zoë Org ID"), "Łukasz's Zoë Org ID.cer");
}

TEST(ImportFileKind, ExtensionFromTheLastDotCaseIncluded)
{
    using K = mgr::ImportFileKind;
    struct Case {
        const char* path;
        K kind;
    };
    for (const Case& c : {Case{"/a/b.p7b", K::Pkcs7}, Case{"x.cer", K::Certificate}, Case{"x.crt", K::Certificate},
                          Case{"x.pfx", K::Pkcs12}, Case{"/d.p12/x.p12", K::Pkcs12}, Case{"x.PFX", K::Unsupported},
                          Case{"x.P7B", K::Unsupported}, Case{"x.p12.bak", K::Unsupported},
                          Case{"noext", K::Unsupported}, Case{"x.", K::Unsupported}, Case{"", K::Unsupported}}) {
        EXPECT_EQ(mgr::ImportFileKindOf(c.path), c.kind) << c.path;
    }
    EXPECT_EQ(mgr::FileExtension("/dir.v2/file"), ".v2/file");  // the last dot, whatever follows
    EXPECT_TRUE(mgr::NeedsPassword(K::Pkcs12));
    EXPECT_FALSE(mgr::NeedsPassword(K::Pkcs7));
}

TEST(ImportMessage, EachResultItsMessageAndWhatFollows)
{
    using C = mgr::ImportMsgChoice;
    struct Case {
        int result;
        unsigned long id;
        const char* text;
        C::After after;
    };
    const Case cases[] = {
        {1, 5025, "Wrong password!", C::kStayClearPassword},
        {2, 5026, "No enough space!", C::kEndFailed},
        {3, 5027, "File not found!", C::kStay},
        {4, 5030, "Not supported certificate!", C::kStay},
        {5, 5015, "Unkown error!", C::kStay},
        {6, 5020, "Token is removed!", C::kStay},
        {7, 5031, "Only support 1024-2048 bit RSA key pair!", C::kStay},
        {8, 5032, "Not supported certificate!", C::kStay},
        {11, 5035, "Logon is timeout!", C::kStay},
        {0xB3, 5034, "Invalid session handle due to other operation.", C::kStay},
        {0x101, 5015, "Unkown error!", C::kStay},  // the certificate roads' raw not-logged-in
        {-1, 5015, "Unkown error!", C::kStay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const C choice = mgr::ChooseImportMessage(c.result, true);
        EXPECT_EQ(choice.id, c.id);
        EXPECT_EQ(choice.after, c.after);
        EXPECT_EQ(mgr::ImportMessageText(choice, 1024, 2048), c.text);
        // With the token gone every result reads as its removal.
        const C gone = mgr::ChooseImportMessage(c.result, false);
        EXPECT_EQ(gone.id, 5020u);
        EXPECT_EQ(gone.after, C::kStay);
    }
}

}  // namespace
