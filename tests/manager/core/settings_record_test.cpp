// The settings record file: created from the system language when missing,
// short and long files, a zero code page, and writes that keep what follows
// the 8 bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "manager/core/settings_record.h"
#include "tests/manager/core/test_files.h"

namespace {

// This is the environment the code under test sees through FakeEnv. Each case replaces it whole.
std::map<std::string, std::string> g_env;

// An unset name gives nullptr, which is kept distinct from a name set to an empty string.
const char* FakeEnv(const char* name)
{
    const auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

// Builds files byte by byte so they can hold zero bytes; each int is narrowed to a char.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// With no variables the result is 1033. LC_ALL outranks LC_MESSAGES, which outranks LANG. An empty
// LC_ALL counts as unset, so LANG decides in the last row. zh_TW gives 1033, so only some zh
// locales give 2052.
TEST(SettingsRecord, SystemLanguage)
{
    struct Case {
        std::map<std::string, std::string> env;
        uint32_t codePage;
    } cases[] = {
        {{}, 1033},
        {{{"LANG", "zh_CN.UTF-8"}}, 2052},
        {{{"LANG", "zh_SG"}}, 2052},
        {{{"LANG", "zh_Hans_CN.UTF-8"}}, 2052},
        {{{"LANG", "zh_TW.UTF-8"}}, 1033},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, 1033},
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, 2052},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}}, 2052},
    };
    for (const auto& c : cases) {
        g_env = c.env;
        EXPECT_EQ(mgr::SystemCodePage(FakeEnv), c.codePage);
    }
}

// The first four bytes are the hide flag, little-endian, and the next four are the code page. For
// example {1,0,0,0,0x04,0x08,0,0} gives hide 1 and code page 0x0804 = 2052. A stored 0 or a file
// under eight bytes gives code page 1033, while the hide flag takes whatever bytes exist: {1,1}
// gives 0x101. Bytes after the eighth are ignored.
TEST(SettingsRecord, ReadTable)
{
    struct Case {
        const char* what;
        std::string file;
        uint32_t hide, codePage;
    } cases[] = {
        {"eight bytes", Bytes({1, 0, 0, 0, 0x04, 0x08, 0, 0}), 1, 2052},
        {"code page 0", Bytes({0, 0, 0, 0, 0, 0, 0, 0}), 0, 1033},
        {"hide flag 2", Bytes({2, 0, 0, 0, 0x09, 0x04, 0, 0}), 2, 1033},
        {"seven bytes", Bytes({1, 0, 0, 0, 0x04, 0x08, 0}), 1, 1033},
        {"four bytes", Bytes({1, 2, 0, 0}), 0x201, 1033},
        {"two bytes", Bytes({1, 1}), 0x101, 1033},
        {"empty", "", 0, 1033},
        {"longer", Bytes({1, 0, 0, 0, 0x04, 0x08, 0, 0, 9, 9, 9}), 1, 2052},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The record lives under a lang subdirectory, which the test has to create first.
        mkdir((dir.Path() + "/lang").c_str(), 0755);
        dir.Write("lang/oZqMgr.cfg", c.file);
        mgr::SettingsRecord r;
        EXPECT_TRUE(mgr::ReadConfigFile(dir.Path(), r, FakeEnv)) << c.what;
        EXPECT_EQ(r.hideEmptySlot, c.hide) << c.what;
        EXPECT_EQ(r.codePage, c.codePage) << c.what;
        EXPECT_EQ(dir.Read("lang/oZqMgr.cfg"), c.file) << c.what;  // reading changes nothing
    }
}

// A missing file is written as eight bytes: hide 0, then the environment's code page, with en_GB
// giving 0x0409 = 1033.
TEST(SettingsRecord, MissingFileIsCreatedFromTheSystemLanguage)
{
    for (const auto& [lang, bytes] :
         {std::pair<std::string, std::string>{"en_GB.UTF-8", Bytes({0, 0, 0, 0, 0x09, 0x04, 0, 0})},
          {"zh_CN.UTF-8", Bytes({0, 0, 0, 0, 0x04, 0x08, 0, 0})}}) {
        TempDir dir;
        mkdir((dir.Path() + "/lang").c_str(), 0755);
        g_env = {{"LANG", lang}};
        mgr::SettingsRecord r;
        EXPECT_TRUE(mgr::ReadConfigFile(dir.Path(), r, FakeEnv));
        EXPECT_EQ(dir.Read("lang/oZqMgr.cfg"), bytes) << lang;
        EXPECT_EQ(r.hideEmptySlot, 0u);
    }

    // No lang directory: nothing is created and both fields stay 0.
    TempDir dir;
    // The fields start at 5 to show that the failed read clears both of them.
    mgr::SettingsRecord r{5, 5};
    EXPECT_FALSE(mgr::ReadConfigFile(dir.Path(), r, FakeEnv));
    EXPECT_EQ(r.hideEmptySlot, 0u);
    EXPECT_EQ(r.codePage, 0u);
}

// Writing replaces only the first eight bytes and keeps the trailing xyz. A one-byte file becomes
// exactly eight bytes. A missing file is created. A missing lang directory makes the call return
// false.
TEST(SettingsRecord, WriteKeepsTheBytesAfterTheRecord)
{
    TempDir dir;
    mkdir((dir.Path() + "/lang").c_str(), 0755);
    dir.Write("lang/oZqMgr.cfg", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 'x', 'y', 'z'}));
    ASSERT_TRUE(mgr::WriteConfigFile(dir.Path(), {1, 2052}));
    EXPECT_EQ(dir.Read("lang/oZqMgr.cfg"), Bytes({1, 0, 0, 0, 0x04, 0x08, 0, 0, 'x', 'y', 'z'}));

    dir.Write("lang/oZqMgr.cfg", Bytes({7}));
    ASSERT_TRUE(mgr::WriteConfigFile(dir.Path(), {0, 1033}));
    EXPECT_EQ(dir.Read("lang/oZqMgr.cfg"), Bytes({0, 0, 0, 0, 0x09, 0x04, 0, 0}));

    unlink((dir.Path() + "/lang/oZqMgr.cfg").c_str());
    ASSERT_TRUE(mgr::WriteConfigFile(dir.Path(), {1, 1033}));
    EXPECT_EQ(dir.Read("lang/oZqMgr.cfg"), Bytes({1, 0, 0, 0, 0x09, 0x04, 0, 0}));

    EXPECT_FALSE(mgr::WriteConfigFile(dir.Path() + "/nowhere", {1, 1033}));
}

}  // namespace
