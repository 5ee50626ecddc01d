// Virtual tokens, card state files and the control commands of the daemon.
#include "emulator/daemon/emu_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include "emulator/card/card_crypto.h"
#include "emulator/card/finger_sensor.h"
#include "emulator/card/setting_values.h"
#include "emulator/daemon/control_words.h"
#include "emulator/reader/reader_bytes.h"

namespace zemu {

namespace {

// Splits at `separator` and drops empty parts, so "a,,b," gives {"a", "b"} and an empty text gives
// no parts at all.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Splits at the first '=', so the value may hold further '=' signs; "key=" passes with an empty
// value, while "=x" or a setting with no '=' fails.
bool SplitSetting(const std::string& setting, std::string& key, std::string& value)
{
    size_t eq = setting.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = setting.substr(0, eq);
    value = setting.substr(eq + 1);
    return true;
}

// The keys that belong to the reader's USB shape rather than the card profile: ReadTokenSpec and
// the shape command route a setting by this test.
bool IsShapeKey(const std::string& key)
{
    return key == "vid" || key == "pid" || key == "level" || key == "maxmsg" || key == "classdesc" || key == "iface";
}

// False only when the file cannot be opened or the stream goes bad; reaching end of file is
// normal. AddToken relies on a missing file returning false, so that the card keeps its preset
// content.
bool ReadFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Written beside the target and renamed over it, so a crash leaves the old file whole.
bool WriteFileAtomically(const std::string& path, const Bytes& data)
{
    // On any failed write, flush, fsync, close or rename, the temporary file is removed and the
    // target is left untouched. The fsync comes before the rename so the new name never points at
    // data not yet on disk.
    std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// The words of the card-fault modes, one table each: the command reads them
// and "list" writes them.
template <typename Mode>
struct ModeWord {
    // The word typed in the card-fault command and printed by "list" for this mode.
    const char* word;
    Mode mode;
};
constexpr ModeWord<GetResponseMode> kGetResponseWords[] = {
    {"off", GetResponseMode::Off}, {"full61", GetResponseMode::Full61}, {"chunked61", GetResponseMode::Chunked61}};
constexpr ModeWord<SmLengthForm> kSmLengthWords[] = {
    {"shortest", SmLengthForm::Shortest}, {"81", SmLengthForm::Force81}, {"82", SmLengthForm::Force82}};
constexpr ModeWord<ShareKeyMode> kShareKeyWords[] = {
    {"normal", ShareKeyMode::Normal}, {"refuse", ShareKeyMode::Refuse}, {"wrong", ShareKeyMode::WrongConfirmation}};

// "?" for a mode that no word in the table names.
template <typename Mode, size_t N>
const char* WordOf(const ModeWord<Mode> (&words)[N], Mode mode)
{
    for (const ModeWord<Mode>& w : words)
        if (w.mode == mode) return w.word;
    return "?";
}

// Empty when `text` is one of the words, else the message naming them.
template <typename Mode, size_t N>
std::string ReadWord(const std::string& name, const ModeWord<Mode> (&words)[N], const std::string& text, Mode* out)
{
    // `allowed` is only complete when no word matches, which is the only case that uses it. On a
    // miss `*out` is left unchanged: for get-response, "full" gives "bad mode full (off, full61,
    // chunked61)".
    std::string allowed;
    for (const ModeWord<Mode>& w : words) {
        if (text == w.word) {
            *out = w.mode;
            return {};
        }
        allowed += std::string(allowed.empty() ? "" : ", ") + w.word;
    }
    return "bad " + name + " " + text + " (" + allowed + ")";
}

// The card's faults in the words of the card-fault command, for "list".
std::string FaultSettings(const CardFaults& f)
{
    // Switches print as 0 or 1 via to_string, a fixed challenge as its 8 bytes in hex, and
    // injections only as how many are queued.
    return std::string("get-response=") + WordOf(kGetResponseWords, f.getResponse) +
           " trailer=" + std::to_string(f.longReplyTrailer) + " sm-length=" + WordOf(kSmLengthWords, f.smLengthForm) +
           " sm-status-mac=" + std::to_string(f.smStatusAndMac) + " share-key=" + WordOf(kShareKeyWords, f.shareKey) +
           " card-challenge=" + (f.fixedCardChallenge ? ToHex(Bytes(f.cardChallenge, f.cardChallenge + 8)) : "off") +
           " short-challenge=" + std::to_string(unsigned(f.challengeShortBy)) +
           " injections=" + std::to_string(f.injections.size());
}

}  // namespace

// `*refused` becomes true only for a wrong setting. A token that cannot be made, such as an
// unloadable state file, returns its error with `*refused` false, and tokens added before it stay.
std::string EmuDaemon::Configure(const DaemonOptions& options, bool* refused)
{
    options_ = options;
    if (options.ownIdentity) {
        // The bus must be picked before ReadTokenSpec copies `defaultBus_` into each spec.
        const Bytes pick = crypto::RandomBytes(3);
        char bus[8];
        // Two random bytes give a bus from 1 to 999: bytes 0x01 0x02 give 258 % 999 + 1 = 259,
        // written "259". The third byte starts device numbers at 2 to 127.
        std::snprintf(bus, sizeof bus, "%03u", 1 + unsigned(pick[0] << 8 | pick[1]) % 999);
        defaultBus_ = bus;
        nextDevnum_[defaultBus_] = 2 + pick[2] % 126;
    }
    std::vector<std::string> texts = options.readerSpecs;
    // With no reader specs given, one token is still made from the daemon-wide settings.
    if (texts.empty()) texts.push_back("");
    // Every setting is read before any token is made.
    std::vector<TokenSpec> specs(texts.size());
    *refused = false;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string error = ReadTokenSpec(texts[i], &specs[i]);
        if (!error.empty()) {
            *refused = true;
            return error;
        }
    }
    for (const TokenSpec& spec : specs) {
        std::string error = AddToken(spec);
        if (!error.empty()) return error;
    }
    return {};
}

// Daemon-wide profile settings come first and this reader's comma-separated ones after them, so
// for the same key the reader's later setting wins.
std::string EmuDaemon::ReadTokenSpec(const std::string& text, TokenSpec* spec) const
{
    std::string error;
    std::vector<std::string> settings = options_.profileSettings;
    for (const auto& s : Split(text, ',')) settings.push_back(s);
    spec->bus = defaultBus_;
    // The card's own serial, unless a setting names one (a saved card state
    // loaded later keeps its own all the same).
    if (options_.ownIdentity) {
        // An 8-byte serial: two fixed bytes, then six random ones. A serial setting read below
        // replaces it.
        spec->profile.serial = {0x5A, 0x51};
        const Bytes drawn = crypto::RandomBytes(6);
        spec->profile.serial.insert(spec->profile.serial.end(), drawn.begin(), drawn.end());
    }
    for (const auto& setting : settings) {
        std::string key, value;
        if (!SplitSetting(setting, key, value)) return "bad setting " + setting;
        if (IsShapeKey(key)) {
            error = spec->shape.Set(key, value);
        } else if (key == "bus") {
            uint64_t n = 0;
            // Bus 1 to 999, always three digits: 7 becomes "007".
            error = ReadNumber(key, value, 1, 999, &n);
            if (error.empty()) {
                char name[8];
                std::snprintf(name, sizeof name, "%03u", unsigned(n));
                spec->bus = name;
            }
        } else if (key == "plugged") {
            error = ReadSwitch(key, value, &spec->plugged);
        } else {
            SetProfileField(spec->profile, key, value, &error);
        }
        if (!error.empty()) return error;
    }
    return {};
}

// The first token uses the state path as given; later tokens append their index, so state file "s"
// yields s, s.1, s.2.
std::string EmuDaemon::AddToken(const TokenSpec& spec)
{
    auto token = std::make_unique<VirtualToken>(spec.shape, MakeZarqCard(spec.profile, options_.preset));
    VirtualToken& t = *token;
    t.dirname = spec.bus;
    if (!options_.statePath.empty())
        t.statePath = tokens_.empty() ? options_.statePath : options_.statePath + "." + std::to_string(tokens_.size());
    if (!t.statePath.empty()) {
        Bytes saved;
        // A state file that cannot be read is skipped, leaving the preset. A file that is read but
        // refused fails the token before it joins `tokens_`.
        if (ReadFile(t.statePath, saved)) {
            if (!t.card->LoadState(saved)) return "cannot load card state from " + t.statePath;
            t.reader.Log("state loaded from " + t.statePath);
        }
    }
    // Set after loading, so state just loaded is not counted as changed and written back.
    t.savedGeneration = t.card->StateGeneration();
    CcidReader* reader = &t.reader;
    // The hook keeps the reader's address. It stays valid because each token lives behind a
    // unique_ptr and does not move when `tokens_` grows.
    t.card->SetTranscriptHook([reader](const ApduRecord& r) {
        std::string line = "card " + r.client + " sw=" + HexString(Bytes{uint8_t(r.sw >> 8), uint8_t(r.sw)});
        if (r.secure) line += " plain=" + HexString(r.plain);
        if (!r.note.empty()) line += " note=" + r.note;
        reader->Log(line);
    });
    tokens_.push_back(std::move(token));
    if (spec.plugged) Plug(t);
    return {};
}

// Does nothing when already plugged. Each bus has its own counter running from 2 to 127; after 127
// it wraps to 2, and a counter below 2 (such as a new map entry at 0) is raised to 2.
void EmuDaemon::Plug(VirtualToken& t)
{
    if (t.plugged) return;
    // A re-plugged device gets a new address, as on a real bus.
    unsigned& next = nextDevnum_[t.dirname];
    if (next < 2) next = 2;
    t.devnum = uint8_t(next);
    next = next >= 127 ? 2 : next + 1;
    char name[8];
    std::snprintf(name, sizeof name, "%03u", t.devnum);
    t.filename = name;
    t.plugged = true;
    ++t.generation;
    t.reader.Log("plug " + t.filename + ":" + t.dirname);
}

// Drops the host's interface claims and queued replies, powers the card down and removes the
// device node before waking anyone waiting on `changed_`.
void EmuDaemon::Unplug(VirtualToken& t)
{
    if (!t.plugged) return;
    t.plugged = false;
    t.claims.clear();
    t.bulkIn.clear();
    t.reader.PowerDown();
    RemoveDeviceNode(t);
    t.reader.Log("unplug " + t.filename + ":" + t.dirname);
    changed_.notify_all();
}

// The card loses power (reset, new state loaded); the reader stays on the bus.
// Replies it already holds still reach the host, as from a real reader, and a
// reply the card had not finished becomes the reader's failure answer at once:
// a host waiting for its reply gets one now, never its read time-out.
void EmuDaemon::CardPowerLoss(VirtualToken& t)
{
    t.reader.PowerDown();
    auto now = std::chrono::steady_clock::now();
    for (auto& pending : t.bulkIn) {
        // Replies already due stay as they are; only unfinished ones are replaced by the reader's
        // failure answer.
        if (pending.ready <= now) continue;
        pending.message = t.reader.FailedReply(pending.message);
        pending.ready = now;
    }
    changed_.notify_all();
}

// An empty path counts as done. Only a save to the token's own state file marks the generation as
// saved; a save elsewhere leaves the state still to be written.
bool EmuDaemon::SaveToken(VirtualToken& t, const std::string& path)
{
    if (path.empty()) return true;
    if (!WriteFileAtomically(path, t.card->SaveState())) return false;
    if (path == t.statePath) t.savedGeneration = t.card->StateGeneration();
    return true;
}

// A failed save is only logged; the generation stays unsaved, so a later call tries again.
void EmuDaemon::SaveIfChanged(VirtualToken& t)
{
    if (t.statePath.empty() || t.card->StateGeneration() == t.savedGeneration) return;
    if (!SaveToken(t, t.statePath)) t.reader.Log("state save failed: " + t.statePath);
}

// Writes every token's state file whether or not it changed; tokens without a state path are
// passed over by SaveToken.
void EmuDaemon::SaveAll()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& t : tokens_) SaveToken(*t, t->statePath);
}

// The reader index is a decimal from 0 to size−1. An empty list is caught first because
// `tokens_.size() - 1` would wrap around.
VirtualToken* EmuDaemon::TokenAt(const std::string& index, std::string& error)
{
    uint64_t n = 0;
    if (tokens_.empty()) {
        error = "no reader " + index;
        return nullptr;
    }
    error = ReadNumber("reader", index, 0, tokens_.size() - 1, &n);
    return error.empty() ? tokens_[n].get() : nullptr;
}

// `args` begins at the sub-command word. CheckControlWords has already checked the word counts;
// `arg` still yields an empty string for a missing position, which the readers then refuse.
std::string EmuDaemon::CardFault(ZarqCard& card, const std::vector<std::string>& args)
{
    CardFaults& f = card.Faults();
    uint64_t n = 0;
    std::string error;
    const std::string& what = args[0];
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (what == "inject") {
        // inject INS|any SW N [TIMES]: answer SW to the Nth matching command.
        StatusInjection inj;
        // "any" leaves `inj.ins` at its default.
        if (arg(1) != "any") {
            error = ReadHex("INS", arg(1), 1, 2, &n);
            if (!error.empty()) return error;
            inj.ins = int(n);
        }
        // Four digits: 6A8 is a typing slip, not 06A8.
        error = ReadHex("SW", arg(2), 4, 4, &n);
        // Every check runs before the push, so a refused injection leaves the queue unchanged.
        if (!error.empty()) return error;
        inj.sw = uint16_t(n);
        error = ReadNumber("command number", arg(3), 1, kMostCount, &n);
        if (!error.empty()) return error;
        // N counts from 1 and is stored as commands to pass over: N = 3 gives a skip of 2.
        inj.skip = uint32_t(n - 1);
        // TIMES is set only when given; otherwise the injection keeps its default count.
        if (args.size() > 4) {
            error = ReadNumber("count", arg(4), 0, kMostCount, &n);
            if (!error.empty()) return error;
            inj.times = uint32_t(n);
        }
        f.injections.push_back(inj);
    } else if (what == "inject-clear") {
        f.injections.clear();
    } else if (what == "get-response") {
        return ReadWord("mode", kGetResponseWords, arg(1), &f.getResponse);
    } else if (what == "trailer") {
        return ReadSwitch(what, arg(1), &f.longReplyTrailer);
    } else if (what == "sm-length") {
        return ReadWord("form", kSmLengthWords, arg(1), &f.smLengthForm);
    } else if (what == "sm-status-mac") {
        return ReadSwitch(what, arg(1), &f.smStatusAndMac);
    } else if (what == "share-key") {
        return ReadWord("mode", kShareKeyWords, arg(1), &f.shareKey);
    } else if (what == "card-challenge") {
        Bytes c;
        if (arg(1) == "off") {
            f.fixedCardChallenge = false;
        } else if (ParseHexBytes(arg(1), c) && c.size() == 8) {
            f.fixedCardChallenge = true;
            std::copy(c.begin(), c.end(), f.cardChallenge);
        } else {
            return "bad challenge " + arg(1);
        }
    } else if (what == "short-challenge") {
        // short-challenge N|off: GET CHALLENGE answers N bytes fewer than asked.
        if (arg(1) == "off") {
            f.challengeShortBy = 0;
        } else {
            error = ReadNumber(what, arg(1), 0, 0xFF, &n);
            if (!error.empty()) return error + ", or off";
            f.challengeShortBy = uint8_t(n);
        }
    } else {
        return "unknown card fault " + what;
    }
    return {};
}

// Two kinds of bad outcome: `error` is a wrong command, refused with nothing changed; `failure` is
// a valid command that could not be carried out, sent as FailureReply.
std::string EmuDaemon::Control(const std::string& command)
{
    // Words missing or left over: the command is refused before anything is read.
    const std::vector<std::string> w = ControlWords(command);
    if (std::string wrong = CheckControlWords(w); !wrong.empty()) return Reply(wrong);
    // The lock is taken only after the word check, so a malformed command never waits on the lock.
    std::lock_guard<std::mutex> guard(lock_);
    const std::string& verb = w[0];
    std::string error;    // the command is wrong: refused, nothing changed
    std::string failure;  // a right command that could not be done

    if (verb == "list") {
        std::string text;
        for (size_t i = 0; i < tokens_.size(); ++i) {
            auto& t = *tokens_[i];
            text += std::to_string(i) + " name=" + (t.plugged ? t.filename + ":" + t.dirname : "-") +
                    " plugged=" + std::to_string(t.plugged) + " " + t.reader.shape().Describe() + " " +
                    t.reader.Knobs() + " " + FaultSettings(t.card->Faults()) + "\n";
        }
        return Reply({}, text);
    }
    if (verb == "add-reader") {
        TokenSpec spec;
        error = ReadTokenSpec(w.size() > 1 ? w[1] : "", &spec);
        if (!error.empty()) return Reply(error);
        failure = AddToken(spec);
        return failure.empty() ? Reply({}, std::to_string(tokens_.size() - 1) + "\n") : FailureReply(failure);
    }
    if (verb == "shutdown") {
        shutdown_ = true;
        return Reply({});
    }
    // Every verb past this point takes a reader, and CheckControlWords has already made sure that
    // `w[1]` exists.
    VirtualToken* t = TokenAt(w[1], error);
    if (!t) return Reply(error);

    if (verb == "plug") {
        Plug(*t);
    } else if (verb == "unplug") {
        Unplug(*t);
    } else if (verb == "reset") {
        CardPowerLoss(*t);
    } else if (verb == "knob") {
        // CheckControlWords has ensured knob has exactly NAME and VALUE, so `w[2]` and `w[3]`
        // exist.
        error = t->reader.SetKnob(w[2], w[3]);
    } else if (verb == "shape") {
        // Read into a copy: a refused setting leaves the reader as it was.
        ReaderShape shape = t->reader.shape();
        for (size_t i = 2; i < w.size() && error.empty(); ++i) {
            std::string key, value;
            if (!SplitSetting(w[i], key, value) || !IsShapeKey(key))
                error = "bad setting " + w[i];
            else
                error = shape.Set(key, value);
        }
        if (error.empty()) {
            t->reader.SetShape(shape);
            // A plugged reader is re-plugged, so the host sees a new device with the new shape at
            // a new address.
            if (t->plugged) {
                Unplug(*t);
                Plug(*t);
            }
        }
    } else if (verb == "profile") {
        CardProfile profile = t->card->Profile();
        for (size_t i = 2; i < w.size() && error.empty(); ++i) {
            std::string key, value;
            if (!SplitSetting(w[i], key, value))
                error = "bad setting " + w[i];
            else
                SetProfileField(profile, key, value, &error);
        }
        if (error.empty()) {
            t->card->SetProfile(profile);
            // A profile change may move the card's generation; if so, it is written to the state
            // file at once.
            SaveIfChanged(*t);
        }
    } else if (verb == "card-fault") {
        error = CardFault(*t->card, std::vector<std::string>(w.begin() + 2, w.end()));
    } else if (verb == "finger") {
        std::string text;
        error = FingerControl(*t->card, std::vector<std::string>(w.begin() + 2, w.end()), &text);
        if (error.empty() && !text.empty()) return Reply({}, text);
    } else if (verb == "transcript") {
        std::string text;
        for (const auto& line : t->reader.transcript()) text += line + "\n";
        return Reply({}, text);
    } else if (verb == "transcript-clear") {
        t->reader.ClearTranscript();
    } else if (verb == "save") {
        // Without a FILE, the token's own state file is used; an empty one is a failure, not a
        // refusal.
        std::string path = w.size() > 2 ? w[2] : t->statePath;
        if (path.empty())
            failure = "no state file";
        else if (!SaveToken(*t, path))
            failure = "cannot write " + path;
    } else if (verb == "load") {
        std::string path = w.size() > 2 ? w[2] : t->statePath;
        Bytes saved;
        if (path.empty())
            failure = "no state file";
        else if (!ReadFile(path, saved))
            failure = "cannot read " + path;
        else if (!t->card->LoadState(saved))
            failure = "bad card state in " + path;
        else {
            // Loaded state acts as a card swap: power is cut so the host starts over. The state is
            // then written to the token's own file if the generation moved.
            CardPowerLoss(*t);
            SaveIfChanged(*t);
        }
    } else {
        return Reply("unknown command " + verb);
    }
    if (!failure.empty()) return FailureReply(failure);
    // Only accepted commands are logged; refused ones leave the log unchanged.
    if (error.empty()) t->reader.Log("control " + command);
    return Reply(error);
}

}  // namespace zemu
