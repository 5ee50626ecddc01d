// Loading the module the manager's way, against tiny fake modules in separate
// processes: by name through the loader's search first, else next to the
// executable; what each failing step leaves loaded; C_Initialize called once,
// without arguments, and never when the auxiliary list is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/manager/core/test_files.h"

namespace {

std::string FakeModule(const std::string& variant)
{
    return std::string(MGR_FAKE_MODULE_DIR) + "/libmgr_fake_module_" + variant + ".so";
}

void Copy(const std::string& from, const std::string& to)
{
    const std::string cmd = "cp '" + from + "' '" + to + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

struct ProbeRun {
    std::string out;
    std::string inits;
};

// Runs `probe` with only `libraryPath` as the loader's extra search path.
ProbeRun Probe(const TempDir& dir, const std::string& probe, const std::string& libraryPath)
{
    const harness::Output o =
        harness::RunToEnd({probe}, {{"LD_LIBRARY_PATH", libraryPath}, {"FAKE_MODULE_LOG", dir / "init.log"}});
    return {o.text, dir.Read("init.log")};
}

TEST(ModuleLoader, EachStepAndWhatItLeavesBehind)
{
    struct Case {
        const char* what;
        const char* onPath;     // variant on the search path, or null
        const char* besideExe;  // variant next to the executable, or null
        const char* out;
        const char* inits;
    } cases[] = {
        {"good module", "good", nullptr, "func=1 aux=1 loaded=1 variant=good\n", "init null\n"},
        {"no auxiliary list", "no_aux", nullptr, "func=0 aux=0 loaded=1 variant=no_aux\n", ""},
        {"function list fails", "list_fails", nullptr, "func=0 aux=0 loaded=0 variant=-\n", ""},
        {"initialisation fails", "init_fails", nullptr, "func=0 aux=0 loaded=0 variant=-\n", "init null\n"},
        {"only next to the executable", nullptr, "good", "func=1 aux=1 loaded=1 variant=good\n", "init null\n"},
        {"found by name first", "good", "init_fails", "func=1 aux=1 loaded=1 variant=good\n", "init null\n"},
        {"no module at all", nullptr, nullptr, "func=0 aux=0 loaded=0 variant=-\n", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string search = dir.Path() + "/search";
        const std::string bin = dir.Path() + "/bin";
        ASSERT_EQ(system(("mkdir -p '" + search + "' '" + bin + "'").c_str()), 0);
        const std::string probe = bin + "/mgr_loader_probe";
        Copy(MGR_LOADER_PROBE, probe);
        if (c.onPath != nullptr) Copy(FakeModule(c.onPath), search + "/quarnix.so");
        if (c.besideExe != nullptr) Copy(FakeModule(c.besideExe), bin + "/quarnix.so");
        const ProbeRun r = Probe(dir, probe, search);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.inits, c.inits) << c.what;
    }
}

}  // namespace
