// Token object changes cut short by the card: a PyKCS11 process changes a
// data object's value while the card answers one of its commands with an
// error status or loses power before it; afterwards a process with a cache
// of its own (a new IPC namespace) reads the old value or the new one, the
// token takes as many objects as before, and the card's file table names
// exactly the card files there are. The writing process reads what the token
// holds, and a later change it makes stores no other value.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/card/state_codec.h"
#include "tests/support/emu_harness.h"

namespace {

const char kPython[] = "/usr/bin/python3";
const char kLabel[] = "cut";

std::string Module() { return harness::BuildPath("quarnix.so"); }

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The command that runs a program in an IPC namespace of its own, so that it
// starts with a cache of its own; empty when none can be made.
std::vector<std::string> FreshIpc()
{
    if (harness::RunToEnd({"unshare", "--ipc", "true"}).exit == 0) return {"unshare", "--ipc"};
    if (harness::RunToEnd({"unshare", "-r", "--ipc", "true"}).exit == 0) return {"unshare", "-r", "--ipc"};
    return {};
}

std::string Bytes(size_t n, int seed)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned v = unsigned(seed + i * 7) & 0xFF;
        s.push_back(d[v >> 4]);
        s.push_back(d[v & 15]);
    }
    return s;
}

uint16_t Le16(const zemu::Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Where the card's file table (0x6F01, records of 30 bytes: FID at 0, size at
// 26, capacity at 28, little-endian) and the application's files disagree:
// a record naming a card file that is missing or of another size, or a card
// file of the FIDs new files get (0x2400 + n * 0x20) that no record names.
std::string TableAgainstCardFiles(const std::string& stateFile)
{
    const std::string raw = harness::ReadFile(stateFile);
    zemu::PersistentState state;
    if (!zemu::DecodeCardState(zemu::Bytes(raw.begin(), raw.end()), &state) || !state.mf) return "no card state";
    const zemu::FileNode* app = nullptr;
    for (const auto& child : state.mf->children)
        if (child->fid == zemu::kApplicationFid) app = child.get();
    if (!app) return "no application";
    std::map<uint16_t, const zemu::FileNode*> files;
    for (const auto& child : app->children) files[child->fid] = child.get();
    if (!files.count(0x6F01)) return "no file table";
    const zemu::Bytes& table = files[0x6F01]->content;
    std::string out;
    std::set<uint16_t> named;
    for (size_t at = 0; at + 30 <= table.size(); at += 30) {
        const uint16_t fid = Le16(table, at), capacity = Le16(table, at + 28);
        if (fid == 0 || fid == 0xFFFF || fid == 0xFFFE) continue;
        named.insert(fid);
        auto f = files.find(fid);
        if (f == files.end())
            out += "missing " + std::to_string(fid) + "; ";
        else if (f->second->content.size() != capacity)
            out += "size of " + std::to_string(fid) + "; ";
    }
    for (const auto& f : files)
        if (f.first >= 0x2400 && f.first < 0x3400 && (f.first - 0x2400) % 0x20 == 0 && !named.count(f.first))
            out += "unnamed " + std::to_string(f.first) + "; ";
    return out;
}

class CutWritesBase {
protected:
    // The fixtures' SetUp: a failure or a skip here leaves the test's body out.
    void Prepare()
    {
        ASSERT_TRUE(emu_.Ok());
        fresh_ = FreshIpc();
        if (fresh_.empty()) GTEST_SKIP() << "no IPC namespace can be made here";
    }

    harness::Env Env() const { return harness::Merge(emu_.ClientEnv(), harness::ForeignClientEnv()); }

    // The script in an IPC namespace of its own, or in that of the process
    // `beside` (one reader is never used from two namespaces at once).
    std::vector<std::string> Script(const std::vector<std::string>& args, pid_t beside = 0) const
    {
        std::vector<std::string> argv = fresh_;
        if (beside != 0) argv = {"nsenter", "--ipc=/proc/" + std::to_string(beside) + "/ns/ipc"};
        argv.insert(argv.end(), {kPython, harness::SourcePath("tests/common/p11/cut_writes_pykcs11.py"), Module()});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // What a process that starts afresh finds: the object's value and (with
    // `fill`) how many more objects the token takes; the card's table
    // checked after it.
    std::map<std::string, std::string> Check(bool fill = true, pid_t beside = 0)
    {
        harness::Output out = harness::RunToEnd(Script({fill ? "check" : "look", kLabel}, beside), Env(), true);
        EXPECT_EQ(out.exit, 0) << out.text;
        auto v = harness::LineValues(out.text);
        const std::string state = tmp_ / "after.state";
        EXPECT_EQ(Trim(emu_.Control("save " + state)), "");
        v["table"] = TableAgainstCardFiles(state);
        return v;
    }

    // For each card command since the transcript was cleared, the reader
    // exchange that completed it (a command may take several blocks, and a
    // reply's continuation is one too).
    std::vector<size_t> ExchangeOfEachCommand() const
    {
        std::vector<size_t> exchangeOfCommand;
        size_t exchanges = 0;
        for (const std::string& line : emu_.Transcript()) {
            std::istringstream words(line);
            std::string kind, pid, handle, header;
            words >> kind >> pid >> handle >> header;
            exchanges += kind == "ccid" && header.compare(0, 2, "6F") == 0;
            if (kind == "apdu") exchangeOfCommand.push_back(exchanges);
        }
        return exchangeOfCommand;
    }

    harness::Emulator emu_{{"--preset", "initialised"}};
    harness::TempDir tmp_{"qx_cut_writes"};
    std::vector<std::string> fresh_;
};

class CutWrites : public CutWritesBase, public ::testing::Test {
protected:
    void SetUp() override { Prepare(); }
};

// A value change: the values the object is given first, then the one it is changed to.
struct ValueRow {
    const char* what;  // "grow": within the card file's capacity
    std::vector<std::string> before;
    std::string after;
};

void PrintTo(const ValueRow& row, std::ostream* out) { *out << row.what; }

// One row a test, so that the sweeps, each on an emulator of its own, run side by side.
class ValueChangeCut : public CutWritesBase, public ::testing::TestWithParam<ValueRow> {
protected:
    void SetUp() override { Prepare(); }
};

// Shrinking, growing within the card file's capacity and a same-size change,
// each cut at every one of its card commands: by an error status (the card
// does not carry the command out) and by a power loss before the command.
TEST_P(ValueChangeCut, AtEveryCardCommandLeavesTheOldValueOrTheNew)
{
    const ValueRow& row = GetParam();
    const std::string base = tmp_ / "base.state";
    std::vector<std::string> create = {"create", kLabel};
    create.insert(create.end(), row.before.begin(), row.before.end());
    harness::Output made = harness::RunToEnd(Script(create), Env(), true);
    ASSERT_EQ(made.exit, 0) << made.text;
    ASSERT_EQ(Trim(emu_.Control("save " + base)), "");
    const std::string old = row.before.back();

    auto fits = Check();
    ASSERT_EQ(fits["value"], old);
    ASSERT_EQ(fits["table"], "");
    const std::string fit = fits["fit"];
    ASSERT_NE(fit, "");

    // The change, cut by `arm` when one is given; uncut, the exchange that
    // completed each of its card commands (the cuts count from their arming
    // and need no transcript). With `readBack` the fault goes once the call
    // has answered; the writer then reads the value, a process that starts
    // beside it reads it too, and the writer changes another attribute of
    // the object.
    struct Outcome {
        std::vector<size_t> exchangeOfCommand;
        std::string readBack, lookBefore, later;
    };
    auto change = [&](const std::function<void()>& arm, bool readBack) {
        Outcome o;
        EXPECT_EQ(Trim(emu_.Control("load " + base)), "");
        harness::LineClient writer(Script({"change", kLabel, row.after}), Env());
        EXPECT_EQ(writer.Ask("ready", 60000), "ready");
        if (arm)
            arm();
        else
            emu_.ClearTranscript();
        const std::string rv = writer.Ask("go", 60000);
        if (readBack) {
            emu_.Control("card-fault inject-clear");
            o.readBack = writer.Ask("read", 60000);
            o.lookBefore = Check(false, writer.Pid())["value"];
            o.later = writer.Ask("later", 60000);
        }
        EXPECT_EQ(writer.Finish(), 0);
        if (!arm) {
            EXPECT_EQ(rv, "rv=CKR_OK");
            o.exchangeOfCommand = ExchangeOfEachCommand();
        }
        return o;
    };
    const std::vector<size_t> exchangeOfCommand = change(nullptr, false).exchangeOfCommand;
    ASSERT_GT(exchangeOfCommand.size(), 2u);
    auto after = Check();
    EXPECT_EQ(after["value"], row.after);
    EXPECT_EQ(after["fit"], fit);

    auto expectOldOrNew = [&](const std::string& cut) {
        SCOPED_TRACE(cut);
        auto v = Check();
        EXPECT_TRUE(v["value"] == old || v["value"] == row.after) << v["value"] << v["found"];
        EXPECT_EQ(v["fit"], fit);
        EXPECT_EQ(v["table"], "");
        return v["value"];
    };
    for (size_t n = 1; n <= exchangeOfCommand.size(); ++n) {
        // The writer reads what the token holds, and its later change
        // stores no other value.
        const Outcome cut =
            change([&] { emu_.Control("card-fault inject any 6F00 " + std::to_string(n) + " 1"); }, true);
        const std::string held = expectOldOrNew("6F00 at command " + std::to_string(n));
        EXPECT_EQ(cut.readBack, "value=" + cut.lookBefore) << "6F00 at command " << n;
        EXPECT_EQ(cut.lookBefore, held) << "6F00 at command " << n << ", later change " << cut.later;

        // The power goes with the exchange that would complete the command.
        change([&] { emu_.Control("knob unplug-on-write " + std::to_string(exchangeOfCommand[n - 1])); }, false);
        emu_.Control("knob unplug-on-write 0");
        emu_.Control("plug");
        expectOldOrNew("power lost before command " + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ValueChangeCut,
                         ::testing::Values(ValueRow{"shrink", {Bytes(250, 1)}, Bytes(30, 2)},
                                           ValueRow{"grow", {Bytes(250, 1), Bytes(30, 3)}, Bytes(200, 4)},
                                           // Long enough to take two card writes in place.
                                           ValueRow{"same_size", {Bytes(1000, 1)}, Bytes(1000, 5)}),
                         [](const ::testing::TestParamInfo<ValueRow>& info) { return std::string(info.param.what); });

// The card refuses the write of a value change: the call answers a device
// error, and neither the writer (before and after a later change of another
// attribute) nor a process that starts afresh sees the refused value.
TEST_F(CutWrites, ValueChangeTheCardRefusesChangesNothingAnywhere)
{
    const std::string old = Bytes(40, 1);
    harness::Output made = harness::RunToEnd(Script({"create", kLabel, old}), Env(), true);
    ASSERT_EQ(made.exit, 0) << made.text;
    harness::LineClient writer(Script({"change", kLabel, Bytes(40, 2)}), Env());
    ASSERT_EQ(writer.Ask("ready", 60000), "ready");
    emu_.Control("card-fault inject 0xD6 6581 1 1");
    EXPECT_EQ(writer.Ask("go", 60000), "rv=CKR_DEVICE_ERROR");
    emu_.Control("card-fault inject-clear");
    EXPECT_EQ(writer.Ask("read", 60000), "value=" + old);
    EXPECT_EQ(writer.Ask("later", 60000), "rv=CKR_OK");
    EXPECT_EQ(writer.Ask("read", 60000), "value=" + old);
    EXPECT_EQ(writer.Finish(), 0);
    auto v = Check(false);
    EXPECT_EQ(v["value"], old);
    EXPECT_EQ(v["table"], "");
}

// A deletion the card carried out whose reply never came back: wherever a
// reply of the call is lost, the call answers CKR_OK exactly when the object
// is gone.
TEST_F(CutWrites, DestroyWithALostReplyAnswersOkExactlyWhenTheObjectIsGone)
{
    harness::Output made = harness::RunToEnd(Script({"create", kLabel, Bytes(40, 1)}), Env(), true);
    ASSERT_EQ(made.exit, 0) << made.text;
    const std::string base = tmp_ / "base.state";
    ASSERT_EQ(Trim(emu_.Control("save " + base)), "");
    // The module waits for a lost reply only briefly.
    const harness::Env quick = harness::Merge(Env(), {{"ZARQ_EMU_TIMEOUT_DIVISOR", "50"}});
    int gone = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("reply lost at exchange " + std::to_string(n));
        ASSERT_EQ(Trim(emu_.Control("load " + base)), "");
        harness::LineClient writer(Script({"destroy", kLabel}), quick);
        ASSERT_EQ(writer.Ask("ready", 60000), "ready");
        emu_.Control("knob drop-reply " + std::to_string(n));
        const std::string rv = writer.Ask("go", 60000);
        EXPECT_EQ(writer.Finish(), 0);
        const bool dropped = emu_.Control("list").find("drop-reply=0") != std::string::npos;
        emu_.Control("knob drop-reply 0");
        auto v = Check(false);
        EXPECT_EQ(rv == "rv=CKR_OK", v["found"] == "0") << rv << " " << v["value"] << v["found"];
        EXPECT_EQ(v["table"], "");
        gone += v["found"] == "0";
        if (!dropped) break;
        ASSERT_LT(n, 400u);
    }
    EXPECT_GT(gone, 0);
}

// A PIN change cut at each of its card commands, by an error status or a
// power loss before the command: the card either takes the new PIN or not,
// and the call answers CKR_OK exactly when a process that starts afresh logs
// in with it (once the card has the new PIN, the flags written after it do
// not decide the answer).
TEST_F(CutWrites, PinChangeCutAtEveryCardCommandAnswersOkExactlyWhenTheNewPinWorks)
{
    const char kUserPin[] = "12345678", kNewPin[] = "abcdefgh";
    const std::string base = tmp_ / "base.state";
    ASSERT_EQ(Trim(emu_.Control("save " + base)), "");
    auto setPin = [&](const std::function<void()>& arm) {
        EXPECT_EQ(Trim(emu_.Control("load " + base)), "");
        harness::LineClient changer(Script({"setpin", kUserPin, kNewPin}), Env());
        EXPECT_EQ(changer.Ask("ready", 60000), "ready");
        // Only the uncut change's commands are read back: they place the cuts.
        if (arm)
            arm();
        else
            emu_.ClearTranscript();
        const std::string rv = changer.Ask("go", 60000);
        EXPECT_EQ(changer.Finish(), 0);
        return rv;
    };
    auto newPinWorks = [&] {
        harness::Output out = harness::RunToEnd(Script({"login", kNewPin}), Env(), true);
        return Trim(out.text) == "rv=CKR_OK";
    };
    ASSERT_EQ(setPin(nullptr), "rv=CKR_OK");
    const std::vector<size_t> exchangeOfCommand = ExchangeOfEachCommand();
    ASSERT_TRUE(newPinWorks());
    int changed = 0;
    for (size_t n = 1; n <= exchangeOfCommand.size(); ++n) {
        for (bool unplug : {false, true}) {
            SCOPED_TRACE((unplug ? "power lost before command " : "6F00 at command ") + std::to_string(n));
            const std::string rv = setPin([&] {
                if (unplug)
                    emu_.Control("knob unplug-on-write " + std::to_string(exchangeOfCommand[n - 1]));
                else
                    emu_.Control("card-fault inject any 6F00 " + std::to_string(n) + " 1");
            });
            emu_.Control("card-fault inject-clear");
            emu_.Control("knob unplug-on-write 0");
            emu_.Control("plug");
            const bool works = newPinWorks();
            EXPECT_EQ(rv == "rv=CKR_OK", works) << rv;
            changed += works;
        }
    }
    EXPECT_GT(changed, 0);
}

}  // namespace
