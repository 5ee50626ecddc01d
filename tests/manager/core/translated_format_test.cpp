// Translated formats: a translation whose conversions differ from the
// default's is never used as a format, and results grow as needed.
#include <gtest/gtest.h>

#include "manager/core/translated_format.h"
#include "tests/manager/core/test_files.h"

namespace {

// Each case pairs a candidate format with a reference format and the result SameConversions is
// expected to give. Plain text and "%%" never count. Conversion type, length modifier, width,
// number of conversions and positional order all must match. A candidate ending in a lone "%" is
// refused.
TEST(TranslatedFormat, ConversionsMustMatchInOrder)
{
    struct Case {
        const char* candidate;
        const char* reference;
        bool same;
    } cases[] = {
        {"Only %d-%d bits", "Only support %d-%d bit RSA key pair!", true},
        {"100%% sure: %d", "%d", true},
        {"%d", "%ld", false},
        {"%s", "%d", false},
        {"%d %d", "%d", false},
        {"%d", "%d %d", false},
        {"%0x", "%0x", true},
        {"%08x", "%0x", false},
        {"%n", "", false},
        {"%2$d %1$d", "%d %d", false},
        {"trailing %", "trailing", false},
        {"no conversions", "none here", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mgr::SameConversions(c.candidate, c.reference), c.same) << c.candidate << " / " << c.reference;
}

TEST(TranslatedFormat, TableFormatsAreUsedOnlyWhenSafe)
{
    TempDir dir;
    // Entry 1 has the same two %d as its default, so it is used. Entry 2 has %s where the default
    // has %d, so the default format gives "Count 7". NAME matches %ld, and its "%%" prints as one
    // "%".
    dir.Write("fmt_1033.lng",
              "[settings]\nCodePage=1033\nLanguage=English\n[strings]\n"
              "1=Keys of %d to %d bits\n"
              "2=Bad %s here\n"
              "NAME=%ld left (100%%)\n");
    // The lookup is pointed at the temporary directory, and the prefix and code page select the
    // fmt_1033.lng written above.
    arune::ml_setPath(dir.Path());
    arune::ml_setPrefix("fmt");
    ASSERT_TRUE(arune::ml_setCodePage(1033));
    EXPECT_EQ(mgr::FormatTranslated(1, "Only support %d-%d bit RSA key pair!", 512, 2048), "Keys of 512 to 2048 bits");
    EXPECT_EQ(mgr::FormatTranslated(2, "Count %d", 7), "Count 7");
    EXPECT_EQ(mgr::FormatTranslated("NAME", "%ld tries left", 3L), "3 left (100%)");
    // Id 3 is not in the table, so the default "%s!" is used. The 300-character argument checks
    // that a long result is not cut short.
    const std::string longText(300, 'y');
    EXPECT_EQ(mgr::FormatTranslated(3, "%s!", longText.c_str()), longText + "!");
}

}  // namespace
