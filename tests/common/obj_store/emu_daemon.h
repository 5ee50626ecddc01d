// The emulated token of the store and manager end-to-end tests: the harness's
// daemon with one token, the initialisation client run against it, and the
// card's saved state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "emulator/card/state_codec.h"
#include "tests/support/emu_harness.h"

namespace emu_test {

inline std::string HexOf(const std::vector<uint8_t>& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
    return s;
}

inline std::vector<std::string> DaemonArgs(const std::string& preset, const std::string& reader)
{
    std::vector<std::string> args = {"--preset", preset};
    if (!reader.empty()) args.insert(args.end(), {"--reader", reader});
    return args;
}

class Daemon : public harness::Emulator {
public:
    explicit Daemon(const std::string& preset, const std::string& reader = "")
        : harness::Emulator(DaemonArgs(preset, reader))
    {
    }

    // Runs the initialisation client to its end: its key=value lines, and
    // "exit" its exit code.
    std::map<std::string, std::string> Init(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {harness::BuildPath("tests/common/obj_store/init_client"), "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        const harness::Output out = Run(argv);
        std::map<std::string, std::string> values = harness::LineValues(out.text);
        values["exit"] = std::to_string(out.exit);
        return values;
    }
    bool State(zemu::PersistentState* state) const
    {
        const std::string file = Dir() + "/state";
        Control("save " + file);
        const std::string text = harness::ReadFile(file);
        return zemu::DecodeCardState(zemu::Bytes(text.begin(), text.end()), state);
    }
    // Plain headers (CLA INS P1 P2) of the commands the card received.
    std::vector<std::string> CommandHeaders() const
    {
        std::vector<std::string> out;
        for (const harness::CardCommand& c : Commands()) out.push_back(c.Header());
        return out;
    }
};

}  // namespace emu_test
