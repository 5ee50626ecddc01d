// The one harness of the end-to-end tests: an emulator daemon of the test's
// own on a private socket, its control tool, its transcript, and the
// environment a client process needs to reach it through the stand-in libusb.
//
//   harness::Emulator emu({"--preset", "application", "--reader", "bus=1,sm=none"});
//   ASSERT_TRUE(emu.Ok());
//   auto out = harness::RunToEnd({harness::BuildPath("tests/x/client"), "001"}, emu.ClientEnv());
//   emu.Control("card-fault inject 0xB0 6A82 1");
//   for (const auto& c : emu.Commands()) ... c.Header(), c.sw, c.note
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/child_process.h"

namespace harness {

// The directory of the stand-in libusb (for LD_LIBRARY_PATH).
std::string UsbShimDir();

// What a program built without the sanitizers (pkcs11-tool, python) needs to
// load this build's module when the module carries AddressSanitizer: its
// runtime first, and the C++ runtime with it so exceptions thrown inside the
// program stay interceptable; leak reports off, as such a program's own
// memory is not this build's to check. Empty for a plain build.
const Env& ForeignClientEnv();

// One command as the card recorded it: the "apdu" line with what came over
// the wire and the "card" line with the card's view of it.
struct CardCommand {
    std::string pid;    // the sending process
    std::string wire;   // the command as received, hex
    std::string sw;     // the card's status word, hex
    std::string plain;  // the command after unwrapping secure messaging, hex
    std::string note;   // the card's name for the command ("VERIFY", ...)

    // CLA INS P1 P2 of the plain command (of the wire one without secure messaging).
    std::string Header() const;
};

class Emulator {
public:
    // Starts zarq-emud with `daemonArgs` (--preset, --reader, --profile,
    // --state ...) on a socket inside `dir`; without a `dir` the emulator
    // makes its own and removes it at the end. The daemon ends with the test
    // process however that ends (killed too), and takes the folder made here
    // with it.
    explicit Emulator(const std::vector<std::string>& daemonArgs, const std::string& dir = "");
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // The emulator this process runs under ("zarq-emu run ... -- test"): its
    // control commands and transcript; it is not stopped here.
    static Emulator Current();

    // The daemon signalled that it is ready.
    bool Ok() const { return ok_; }

    // Stops the daemon: its exit code (-1 when it was not running). What it
    // wrote then goes to the test's standard error.
    int Stop();

    // What the daemon wrote to its standard output and error so far.
    std::string Log() const;

    const std::string& Dir() const { return dir_; }
    const std::string& Socket() const { return socket_; }

    // What a client process needs to find this emulator: its socket and the
    // stand-in libusb ahead of the system's.
    Env ClientEnv() const;
    // The same for a client run from staged copies (tests/support/staged_build.h),
    // as another user: the stand-in libusb staged too.
    Env StagedClientEnv() const;

    // Starts a client (argv[0] a path) against this emulator.
    pid_t Start(const std::vector<std::string>& argv, const std::string& outFile = "", const Env& env = {}) const;
    // Runs a client against this emulator to its end.
    Output Run(const std::vector<std::string>& argv, const Env& env = {}) const;

    // One control command ("-r 1 unplug", "transcript", ...; words split at
    // blanks): what the tool printed, or "error " and its messages on failure.
    std::string Control(const std::string& args) const;
    // The same with the tool's exit code kept apart.
    Output ControlOutput(const std::string& args) const;

    // The transcript's lines, of one reader (`reader` >= 0) or of the default one.
    std::vector<std::string> Transcript(int reader = -1) const;
    // The card commands of the transcript, in order.
    std::vector<CardCommand> Commands(int reader = -1) const;
    void ClearTranscript() const;

private:
    struct CurrentTag {};
    explicit Emulator(CurrentTag);
    Env ControlEnv() const;
    void PassOnLog();

    std::string dir_, socket_;
    bool ownsDir_ = false;
    bool ambient_ = false;
    pid_t pid_ = -1;
    bool ok_ = false;
    int link_ = -1;  // the daemon stops when this closes
    int log_ = -1;   // the daemon's standard output and error
    size_t logPassedOn_ = 0;
};

}  // namespace harness
