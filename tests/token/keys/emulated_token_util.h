// Helpers of the key tests against the emulated token this process runs
// under: hex, the emulator's control commands and the python3-cryptography
// cross-check.
#pragma once

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "tests/support/emu_harness.h"
#include "tests/support/token_sink.h"
#include "token/itoken.h"

namespace keys_test {

using Bytes = std::vector<uint8_t>;

inline std::string Env(const char* name, const char* fallback = "")
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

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

inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline Bytes Unhex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<std::string> Words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// A control command of the emulator this test runs under: its output.
inline std::string Ctl(const std::string& cmd)
{
    static const harness::Emulator emulator = harness::Emulator::Current();
    return emulator.Control(cmd);
}

// The python3-cryptography operations of crosscheck.py: one answer line per
// request line, one process for the run (its start-up costs about a second).
inline std::string Py(const std::string& request)
{
    static harness::LineClient check({"python3", harness::SourcePath("tests/token/keys/crosscheck.py")});
    return check.Ask(request);
}

}  // namespace keys_test
