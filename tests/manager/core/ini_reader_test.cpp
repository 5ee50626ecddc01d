// The language dialog's ini reader: its own line rules (no trimming, the first
// of ; # [ = decides, case-insensitive names, a non-printable first byte fails
// the read) and the starter tables read through it.
#include <gtest/gtest.h>

#include "manager/core/ini_file.h"
#include "tests/manager/core/test_files.h"

namespace {

TEST(IniReader, LineRules)
{
    TempDir dir;
    CIniFile ini(dir.Write("t.lng",
                           "; header\n"
                           "[Settings]\r\n"
                           "language=Eng;lish\n"
                           "x;y=comment\n"
                           "Key =blank before\n"
                           "bare name\n"
                           "dup=one\n"
                           "dup=two\n"
                           "[broken\n"
                           "[settings]\n"
                           "second=also first section\n"));
    // ReadFile parses the path given to the constructor.
    ASSERT_TRUE(ini.ReadFile());
    // The '=' comes before the ';', so "Eng;lish" is the whole value; section and key lookups
    // ignore case here.
    EXPECT_EQ(ini.GetValue("settings", "Language", "-"), "Eng;lish");
    // In "x;y=comment" the ';' comes first, so the whole line is a comment and no key x is stored.
    EXPECT_EQ(ini.GetValue("SETTINGS", "x", "-"), "-");
    // Names are not trimmed: the key is stored as "Key " with its blank, so plain "Key" misses.
    EXPECT_EQ(ini.GetValue("settings", "Key ", "-"), "blank before");
    EXPECT_EQ(ini.GetValue("settings", "Key", "-"), "-");
    // A line with none of ; # [ = becomes a key with an empty value.
    EXPECT_EQ(ini.GetValue("settings", "bare name", "-"), "");
    // A repeated key keeps the last value.
    EXPECT_EQ(ini.GetValue("settings", "dup", "-"), "two");
    // The second "[settings]" matches the first section without regard to case, so its entries
    // join it.
    EXPECT_EQ(ini.GetValue("settings", "second", "-"), "also first section");
    EXPECT_EQ(ini.FindKey("settings"), 0);
    EXPECT_EQ(ini.FindKey("broken"), -1);
    // A section index that does not exist also gives -1.
    EXPECT_EQ(ini.FindValue(7, "dup"), -1);

    // With m_caseInsensitive off, lookups must match the case used in the file, both for the
    // section and for the key.
    ini.m_caseInsensitive = false;
    EXPECT_EQ(ini.GetValue("settings", "language", "-"), "-");
    EXPECT_EQ(ini.GetValue("Settings", "language", "-"), "Eng;lish");
}

TEST(IniReader, EntriesWithoutSectionLandInTheUnnamedOne)
{
    TempDir dir;
    CIniFile ini(dir.Write("t.lng", "a=1\nb=2\n"));
    ASSERT_TRUE(ini.ReadFile());
    // Lines before any section header go to the section named "".
    EXPECT_EQ(ini.GetValue("", "b", "-"), "2");

    CIniFile none(dir.Write("c.lng", "; only a comment\n\n"));
    // A file with only comments and blank lines reads as a failure, and so does a missing file.
    EXPECT_FALSE(none.ReadFile());
    CIniFile missing(dir.Path() + "/missing.lng");
    EXPECT_FALSE(missing.ReadFile());
}

TEST(IniReader, NonPrintableFirstByteFailsTheRead)
{
    struct Case {
        const char* what;
        std::string content;
        int byte;
    } cases[] = {
        {"byte order mark", "\xEF\xBB\xBF[settings]\nLanguage=x\n", 0xEF},
        {"tab", "[settings]\n\tLanguage=x\n", 9},
        {"non-ASCII key", "[settings]\n\xE4\xB8\xAD=x\n", 0xE4},
    };
    TempDir dir;
    for (const auto& c : cases) {
        CIniFile ini(dir.Write("t.lng", c.content));
        // ReadFile prints the rejected byte in decimal on stdout; capturing it checks that the
        // read stopped on that exact byte (0xEF is 239).
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ini.ReadFile()) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failing on char " + std::to_string(c.byte) + "\n") << c.what;
    }
}

TEST(IniReader, StarterTablesGiveTheirLanguageNames)
{
    struct Case {
        const char* file;
        const char* language;
    } cases[] = {{"certdeck_1033.lng", "English"}, {"certdeck_2052.lng", "简体中文"}};
    CIniFile ini;
    for (const auto& c : cases) {
        // The reader is reused, so Erase drops the earlier file's entries before m_path points to
        // the next file.
        ini.Erase();
        ini.m_path = std::string(QX_LANG_DIR) + "/" + c.file;
        ini.m_caseInsensitive = true;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(ini.ReadFile()) << c.file;
        // No output means no byte was rejected.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.file;
        EXPECT_EQ(ini.GetValue("settings", "Language", ""), c.language);
        // The numeric id 128 is looked up as the text key "128" in [strings].
        EXPECT_EQ(ini.GetValue("strings", "128", "").empty(), false);
    }
}

}  // namespace
