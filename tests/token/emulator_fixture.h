// The emulated token of the token's end-to-end tests: the harness's daemon
// with the module's secrets on the card, and the token client run against it.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/oem_config.h"
#include "tests/support/emu_harness.h"

namespace qxtest {

using Apdu = harness::CardCommand;

inline std::string Hex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// The module's configuration values, so that the card carries the module's secrets.
inline std::string ModuleSecrets()
{
    const qx::OemConfig& c = qx::DefaultOemConfig();
    return "oem=" + Hex(c.oemId, 4) + ",enc-key=" + Hex(c.INIT_KEYenc, 16) + ",mac-key=" + Hex(c.INIT_KEYmac, 16);
}

// The token client's report: key=value words, the "fids=" list line kept
// whole with its blanks, and a line of one bare word as that word = "1".
inline std::map<std::string, std::string> ClientValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("fids=", 0) == 0) {
            values["fids"] = line.substr(5);
            continue;
        }
        if (!line.empty() && line.find('=') == std::string::npos) values[line] = "1";
        for (const auto& [key, value] : harness::WordValues(line)) values[key] = value;
    }
    return values;
}

class Emulator : public harness::Emulator {
public:
    explicit Emulator(const std::string& reader) : harness::Emulator({"--preset", "application", "--reader", reader}) {}

    // Starts the token client with `args`; its report goes to `outFile`.
    pid_t StartClient(const std::vector<std::string>& args, const std::string& outFile, const harness::Env& env = {})
    {
        return Start(ClientArgv(args), outFile, env);
    }
    // Runs the token client to its end: its report, and "exit" its exit code.
    std::map<std::string, std::string> Client(const std::vector<std::string>& args, const harness::Env& env = {})
    {
        const harness::Output out = Run(ClientArgv(args), env);
        std::map<std::string, std::string> values = ClientValues(out.text);
        values["exit"] = std::to_string(out.exit);
        return values;
    }

private:
    static std::vector<std::string> ClientArgv(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {harness::BuildPath("tests/token/token_emu_client")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

inline std::string Header(const Apdu& a) { return a.Header(); }

inline int CountNote(const std::vector<Apdu>& cmds, const std::string& note, const std::string& pid = "")
{
    int n = 0;
    for (const auto& c : cmds) n += c.note == note && (pid.empty() || c.pid == pid);
    return n;
}

}  // namespace qxtest
