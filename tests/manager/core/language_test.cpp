// The language table's reader and lookups: the line rules, the escapes, the
// checks a table must pass, and the starter tables of the project.
#include <gtest/gtest.h>

#include <map>

#include "manager/core/ini_file.h"
#include "share/source/multilang/inifile.h"
#include "share/source/multilang/multilang.h"
#include "tests/manager/core/test_files.h"

namespace {

// The smallest [settings] that passes MultiLanguage's checks: a numeric CodePage and a Language
// name.
const std::string kSettings = "[settings]\nCodePage=1033\nLanguage=English\n";

TEST(LanguageReader, LineRules)
{
    TempDir dir;
    const std::string file = dir.Write("t.lng",
                                       " \t\r[strings]\n"
                                       "# 1=comment\n"
                                       ";2=comment\n"
                                       "  10107 = Slot list\r\n"
                                       "\t20\t=x=y\n"
                                       "[half\n"
                                       "21=after half\n"
                                       "bad\xC3\x28=invalid\n"
                                       "no equals sign\n"
                                       "[a]b]\n"
                                       "k=v\n"
                                       "[strings]\n"
                                       "22=continued\n"
                                       "[ strings ]\n"
                                       "23=blank name\n");
    arune::IniFile ini;
    ASSERT_TRUE(ini.Load(file));
    const arune::IniSection* s = ini.GetSection("strings");
    ASSERT_NE(s, nullptr);
    // Blanks, tabs and carriage returns before a line are skipped, and the key is trimmed, but the
    // value keeps its leading blank and its trailing '\r', unlike CIniFile.
    EXPECT_EQ(s->GetString("10107"), " Slot list\r");
    // Only the first '=' splits the line, so "x=y" is the value; tabs around the key are trimmed.
    EXPECT_EQ(s->GetString("20"), "x=y");
    // "[half" has no closing bracket, so it opens no section, and 21 stays in strings.
    EXPECT_EQ(s->GetString("21"), "after half");
    // A second "[strings]" header continues the same section instead of replacing it.
    EXPECT_EQ(s->GetString("22"), "continued");
    // Lines starting with '#' or ';' are comments; absent keys give kMissSentinel.
    EXPECT_EQ(s->GetString("1"), arune::kMissSentinel);
    EXPECT_EQ(s->GetString("2"), arune::kMissSentinel);
    // A key that is not valid UTF-8 is skipped, and the load still succeeds.
    EXPECT_EQ(s->GetString("bad\xC3\x28"), arune::kMissSentinel);
    // The name runs to the last ']', so "[a]b]" names the section "a]b".
    ASSERT_NE(ini.GetSection("a]b"), nullptr);
    EXPECT_EQ(ini.GetSection("a]b")->GetString("k"), "v");
    // Section names are not trimmed: "[ strings ]" is a separate section from "strings".
    ASSERT_NE(ini.GetSection(" strings "), nullptr);
    EXPECT_EQ(ini.GetSection(" strings ")->GetString("23"), "blank name");
}

TEST(LanguageReader, FailingFiles)
{
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty section name", "[settings]\na=1\n[]\n"},
        {"repeated key", "[strings]\n5=one\n 5 =two\n"},
        {"repeated key in a continued section", "[strings]\n5=one\n[x]\n[strings]\n5=two\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        arune::IniFile ini;
        // Keys are trimmed before the repeat check, so " 5 " repeats "5"; a repeat fails the load
        // even across a continued section.
        EXPECT_FALSE(ini.Load(dir.Write("f.lng", c.content))) << c.what;
    }
    arune::IniFile ini;
    EXPECT_FALSE(ini.Load(dir.Path() + "/missing.lng"));
    // An entry before any section is skipped, not fatal.
    EXPECT_TRUE(ini.Load(dir.Write("g.lng", "1=orphan\n[strings]\n2=two\n")));
}

TEST(LanguageReader, Escapes)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"first.\\nsecond.", "first.\nsecond."},
        {"a\\\\nb", "a\\nb"},
        {"a\\\\\\b", "a\\b"},
        {"col\\tcol\\rend", "col\tcol\rend"},
        {"keep\\\\t and \\\\r", "keep\\t and \\r"},
        {std::string("x\x01y"), "x\\ry"},
        {"plain \\q", "plain \\q"},
        {"", ""},
    };
    // \n, \t and \r become control characters, and an escaped backslash stops the next letter from
    // being read as an escape; an unknown escape such as \q stays as written, and a raw 0x01 byte
    // becomes the two characters backslash and r.
    for (const auto& c : cases) EXPECT_EQ(arune::DecodeEscapes(c.in), c.out) << c.in;
}

TEST(LanguageTable, ChecksAndTheFilesOwnCodePage)
{
    struct Case {
        const char* what;
        std::string content;
        bool loads;
    } cases[] = {
        {"complete", kSettings + "[strings]\n1=one\n", true},
        {"no settings", "[strings]\n1=one\n", false},
        {"no code page", "[settings]\nLanguage=English\n[strings]\n", false},
        {"code page not a number", "[settings]\nCodePage=abc\nLanguage=English\n[strings]\n", false},
        {"no language", "[settings]\nCodePage=1033\n[strings]\n", false},
        {"no strings", kSettings, false},
        {"strings with blanks", kSettings + "[ strings ]\n1=one\n", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        arune::MultiLanguage ml;
        // Load fails unless [settings] has a numeric CodePage and a Language, and a section named
        // exactly "strings" exists.
        EXPECT_EQ(ml.Load(dir.Write("t.lng", c.content)), c.loads) << c.what;
        EXPECT_EQ(ml.Loaded(), c.loads) << c.what;
        // UseDefaults is the opposite of Loaded in every case here.
        EXPECT_EQ(ml.UseDefaults(), !c.loads) << c.what;
        if (!c.loads) {
            // A failed load falls back to the English code page and name.
            EXPECT_EQ(ml.CodePage(), arune::kCodePageEnglish) << c.what;
            EXPECT_EQ(ml.LanguageName(), "English") << c.what;
        }
    }

    // A file named for one code page that declares another keeps its own.
    arune::MultiLanguage ml;
    // Load("app", 2052) reads <path>app_2052.lng, so the path carries its trailing slash.
    ml.SetPathValue(dir.Path() + "/");
    dir.Write("app_2052.lng", "[settings]\nCodePage=936\nLanguage=Other\nFontFace=Song\nFontHeight=9\n[strings]\n1=\n");
    ASSERT_TRUE(ml.Load("app", 2052));
    // The CodePage declared inside the file (936) wins over the 2052 in its name.
    EXPECT_EQ(ml.CodePage(), 936u);
    EXPECT_EQ(ml.LanguageName(), "Other");
    EXPECT_EQ(ml.FontFace(), "Song");
    EXPECT_EQ(ml.FontHeight(), 9u);
    EXPECT_EQ(ml.GetString(1, "default"), "");  // an empty value is an empty text
    EXPECT_EQ(ml.GetString(2, "default"), "default");

    // A failed load drops the earlier table too.
    EXPECT_FALSE(ml.Load("app", 1033));
    // After the failed load, the strings, the code page and the font all return to their defaults.
    EXPECT_EQ(ml.GetString(1, "default"), "default");
    EXPECT_EQ(ml.CodePage(), arune::kCodePageEnglish);
    EXPECT_EQ(ml.FontFace(), "Tahoma");
}

TEST(LanguageTable, LookupsFallBackToTheirDefaults)
{
    TempDir dir;
    dir.Write("lang_1033.lng", kSettings + "[strings]\n5020=one.\\ntwo.\n10107=Slots\nID_BUTTON_OK=Fine\n");
    // These free functions set the directory and the file prefix that ml_setCodePage uses to build
    // lang_<code page>.lng; Tr and TrName read the table it loads.
    arune::ml_setPath(dir.Path() + "/");
    arune::ml_setPrefix("lang");
    // With no file for 1034 the load fails, and Tr keeps giving the default from the call site.
    EXPECT_FALSE(arune::ml_setCodePage(1034));  // no such file
    EXPECT_EQ(arune::Tr(10107, "Slot list"), "Slot list");
    ASSERT_TRUE(arune::ml_setCodePage(1033));
    EXPECT_EQ(arune::Tr(10107, "Slot list"), "Slots");
    // The escaped "\n" in the file comes back as a real newline.
    EXPECT_EQ(arune::Tr(5020, "x"), "one.\ntwo.");
    EXPECT_EQ(arune::Tr(4, "missing id"), "missing id");
    // TrName looks up an entry by its symbolic key instead of a number.
    EXPECT_EQ(arune::TrName("ID_BUTTON_OK", "OK"), "Fine");
    EXPECT_EQ(arune::TrName("ID_BUTTON_NO", "No"), "No");
}

// Defaults of the ids the starter tables carry, as the windows give them.
const std::map<unsigned long, std::string> kDefaults = {
    {128, "&File"},
    {129, "&View"},
    {130, "&Operation"},
    {133, "Varnstone Certdeck(User)"},
    {134, "Varnstone Certdeck(Admin)"},
    {5036, "Not find language file!"},
    {32771, "&Login"},
    {32772, "Change Token &Name"},
    {32773, "Change User &Pin"},
    {32774, "&Change SO PIN"},
    {32775, "&Unlock Token"},
    {32777, "Set Login &Timer"},
    {32789, "&Slot Info"},
    {32790, "Hide &Empty Slots"},
    {57664, "&About Varnstone Certdeck..."},
    {57665, "E&xit"},
    {57666, "&Select Language"},
};

TEST(StarterTables, EnglishIsTheDefaultsAndChineseHasEveryId)
{
    arune::MultiLanguage en;
    ASSERT_TRUE(en.Load(std::string(QX_LANG_DIR) + "/certdeck_1033.lng"));
    EXPECT_EQ(en.CodePage(), 1033u);
    EXPECT_EQ(en.LanguageName(), "English");
    // Every id in kDefaults must match exactly, so the English table repeats the windows' own
    // defaults.
    for (const auto& [id, text] : kDefaults) EXPECT_EQ(en.GetString(id, "<missing>"), text) << id;
    // Ids with two defaults stay out, so each call site shows its own.
    EXPECT_EQ(en.GetString(131, "<missing>"), "<missing>");
    EXPECT_EQ(en.GetString(32776, "<missing>"), "<missing>");

    arune::MultiLanguage zh;
    ASSERT_TRUE(zh.Load(std::string(QX_LANG_DIR) + "/certdeck_2052.lng"));
    EXPECT_EQ(zh.CodePage(), 2052u);
    EXPECT_EQ(zh.LanguageName(), "简体中文");
    // The Chinese table must carry every id in kDefaults.
    for (const auto& entry : kDefaults) EXPECT_NE(zh.GetString(entry.first, "<missing>"), "<missing>") << entry.first;
    // Unlike English, the Chinese table carries 131 and 32776.
    EXPECT_EQ(zh.GetString(131, "<missing>"), "帮助(&H)");
    EXPECT_NE(zh.GetString(32776, "<missing>"), "<missing>");

    // The language dialog's reader takes both files too and finds their names.
    for (const auto& [file, name] : {std::pair<const char*, const char*>{"certdeck_1033.lng", "English"},
                                     std::pair<const char*, const char*>{"certdeck_2052.lng", "简体中文"}}) {
        CIniFile ini(std::string(QX_LANG_DIR) + "/" + file);
        ASSERT_TRUE(ini.ReadFile()) << file;
        EXPECT_EQ(ini.GetValue("settings", "Language", ""), name);
    }
}

}  // namespace
