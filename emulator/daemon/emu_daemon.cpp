// Virtual tokens, card state files and the control commands of the daemon.
#include "emulator/daemon/emu_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include "emulator/card/finger_sensor.h"
#include "emulator/reader/reader_bytes.h"

namespace zemu {

namespace {

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool SplitSetting(const std::string& setting, std::string& key, std::string& value)
{
    size_t eq = setting.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    key = setting.substr(0, eq);
    value = setting.substr(eq + 1);
    return true;
}

bool IsShapeKey(const std::string& key)
{
    return key == "vid" || key == "pid" || key == "level" || key == "maxmsg" || key == "classdesc" || key == "iface";
}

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

bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& out)
{
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 0);
    return *end == 0 && out <= max;
}

// A hex number of fewest to most digits, with or without 0x (D6, 0xD6).
bool ParseHexNumber(const std::string& text, size_t fewest, size_t most, unsigned long& out)
{
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string bare = prefixed ? text.substr(2) : text;
    if (bare.size() < fewest || bare.size() > most ||
        bare.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    out = std::strtoul(bare.c_str(), nullptr, 16);
    return true;
}

}  // namespace

std::string EmuDaemon::Configure(const DaemonOptions& options)
{
    options_ = options;
    std::vector<std::string> specs = options.readerSpecs;
    if (specs.empty()) specs.push_back("");
    for (const auto& spec : specs) {
        std::string error = AddToken(spec);
        if (!error.empty()) return error;
    }
    return {};
}

std::string EmuDaemon::AddToken(const std::string& spec)
{
    ReaderShape shape;
    CardProfile profile;
    std::string bus = "001";
    bool plugged = true;
    std::string error;
    std::vector<std::string> settings = options_.profileSettings;
    for (const auto& s : Split(spec, ',')) settings.push_back(s);
    for (const auto& setting : settings) {
        std::string key, value;
        if (!SplitSetting(setting, key, value)) return "bad setting " + setting;
        if (IsShapeKey(key)) {
            error = shape.Set(key, value);
        } else if (key == "bus") {
            unsigned long n = 0;
            if (!ParseUnsigned(value, 999, n) || n == 0) return "bad bus " + value;
            char name[8];
            std::snprintf(name, sizeof name, "%03lu", n);
            bus = name;
        } else if (key == "plugged") {
            plugged = value != "0";
        } else {
            SetProfileField(profile, key, value, &error);
        }
        if (!error.empty()) return error;
    }

    auto token = std::make_unique<VirtualToken>(shape, MakeZarqCard(profile, options_.preset));
    VirtualToken& t = *token;
    t.dirname = bus;
    if (!options_.statePath.empty())
        t.statePath = tokens_.empty() ? options_.statePath : options_.statePath + "." + std::to_string(tokens_.size());
    if (!t.statePath.empty()) {
        Bytes saved;
        if (ReadFile(t.statePath, saved)) {
            if (!t.card->LoadState(saved)) return "cannot load card state from " + t.statePath;
            t.reader.Log("state loaded from " + t.statePath);
        }
    }
    t.savedGeneration = t.card->StateGeneration();
    CcidReader* reader = &t.reader;
    t.card->SetTranscriptHook([reader](const ApduRecord& r) {
        std::string line = "card " + r.client + " sw=" + HexString(Bytes{uint8_t(r.sw >> 8), uint8_t(r.sw)});
        if (r.secure) line += " plain=" + HexString(r.plain);
        if (!r.note.empty()) line += " note=" + r.note;
        reader->Log(line);
    });
    tokens_.push_back(std::move(token));
    if (plugged) Plug(t);
    return {};
}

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

void EmuDaemon::Unplug(VirtualToken& t)
{
    if (!t.plugged) return;
    t.plugged = false;
    t.claims.clear();
    t.bulkIn.clear();
    t.reader.PowerDown();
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
        if (pending.ready <= now) continue;
        pending.message = t.reader.FailedReply(pending.message);
        pending.ready = now;
    }
    changed_.notify_all();
}

bool EmuDaemon::SaveToken(VirtualToken& t, const std::string& path)
{
    if (path.empty()) return true;
    if (!WriteFileAtomically(path, t.card->SaveState())) return false;
    if (path == t.statePath) t.savedGeneration = t.card->StateGeneration();
    return true;
}

void EmuDaemon::SaveIfChanged(VirtualToken& t)
{
    if (t.statePath.empty() || t.card->StateGeneration() == t.savedGeneration) return;
    if (!SaveToken(t, t.statePath)) t.reader.Log("state save failed: " + t.statePath);
}

void EmuDaemon::SaveAll()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& t : tokens_) SaveToken(*t, t->statePath);
}

VirtualToken* EmuDaemon::TokenAt(const std::string& index, std::string& error)
{
    unsigned long n;
    if (!ParseUnsigned(index, 1000, n) || n >= tokens_.size()) {
        error = "no reader " + index;
        return nullptr;
    }
    return tokens_[n].get();
}

std::string EmuDaemon::CardFault(ZarqCard& card, const std::vector<std::string>& args)
{
    CardFaults& f = card.Faults();
    unsigned long n = 0;
    const std::string& what = args[0];
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (what == "inject") {
        // inject INS|any SW N [TIMES]: answer SW to the Nth matching command.
        StatusInjection inj;
        if (arg(1) != "any") {
            if (!ParseHexNumber(arg(1), 1, 2, n)) return "bad INS " + arg(1);
            inj.ins = int(n);
        }
        // Four digits: 6A8 is a typing slip, not 06A8.
        if (!ParseHexNumber(arg(2), 4, 4, n)) return "bad SW " + arg(2);
        inj.sw = uint16_t(n);
        if (!ParseUnsigned(arg(3), 1000000, n) || n == 0) return "bad command number " + arg(3);
        inj.skip = uint32_t(n - 1);
        if (!arg(4).empty()) {
            if (!ParseUnsigned(arg(4), 1000000, n)) return "bad count " + arg(4);
            inj.times = uint32_t(n);
        }
        f.injections.push_back(inj);
    } else if (what == "inject-clear") {
        f.injections.clear();
    } else if (what == "get-response") {
        if (arg(1) == "off")
            f.getResponse = GetResponseMode::Off;
        else if (arg(1) == "full61")
            f.getResponse = GetResponseMode::Full61;
        else if (arg(1) == "chunked61")
            f.getResponse = GetResponseMode::Chunked61;
        else
            return "bad mode " + arg(1);
    } else if (what == "trailer") {
        f.longReplyTrailer = arg(1) == "1";
    } else if (what == "sm-length") {
        if (arg(1) == "shortest")
            f.smLengthForm = SmLengthForm::Shortest;
        else if (arg(1) == "81")
            f.smLengthForm = SmLengthForm::Force81;
        else if (arg(1) == "82")
            f.smLengthForm = SmLengthForm::Force82;
        else
            return "bad form " + arg(1);
    } else if (what == "sm-status-mac") {
        f.smStatusAndMac = arg(1) == "1";
    } else if (what == "share-key") {
        if (arg(1) == "normal")
            f.shareKey = ShareKeyMode::Normal;
        else if (arg(1) == "refuse")
            f.shareKey = ShareKeyMode::Refuse;
        else if (arg(1) == "wrong")
            f.shareKey = ShareKeyMode::WrongConfirmation;
        else
            return "bad mode " + arg(1);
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
        if (arg(1) == "off")
            f.challengeShortBy = 0;
        else if (ParseUnsigned(arg(1), 0xFF, n))
            f.challengeShortBy = uint8_t(n);
        else
            return "bad count " + arg(1);
    } else {
        return "unknown card fault " + what;
    }
    return {};
}

std::string EmuDaemon::Control(const std::string& command)
{
    std::vector<std::string> w = Words(command);
    if (w.empty()) return Reply("empty command");
    std::lock_guard<std::mutex> guard(lock_);
    const std::string& verb = w[0];
    std::string error;

    if (verb == "list") {
        std::string text;
        for (size_t i = 0; i < tokens_.size(); ++i) {
            auto& t = *tokens_[i];
            text += std::to_string(i) + " name=" + (t.plugged ? t.filename + ":" + t.dirname : "-") +
                    " plugged=" + std::to_string(t.plugged) + " " + t.reader.shape().Describe() + " " +
                    t.reader.Knobs() + "\n";
        }
        return Reply({}, text);
    }
    if (verb == "add-reader") {
        error = AddToken(w.size() > 1 ? w[1] : "");
        return Reply(error, error.empty() ? std::to_string(tokens_.size() - 1) + "\n" : "");
    }
    if (verb == "shutdown") {
        shutdown_ = true;
        return Reply({});
    }
    if (w.size() < 2) return Reply("missing reader number");
    VirtualToken* t = TokenAt(w[1], error);
    if (!t) return Reply(error);

    if (verb == "plug") {
        Plug(*t);
    } else if (verb == "unplug") {
        Unplug(*t);
    } else if (verb == "reset") {
        CardPowerLoss(*t);
    } else if (verb == "knob") {
        if (w.size() != 4) return Reply("usage: knob READER NAME VALUE");
        error = t->reader.SetKnob(w[2], w[3]);
    } else if (verb == "shape") {
        if (w.size() < 3) return Reply("usage: shape READER KEY=VALUE...");
        ReaderShape before = t->reader.shape();
        for (size_t i = 2; i < w.size() && error.empty(); ++i) {
            std::string key, value;
            if (!SplitSetting(w[i], key, value) || !IsShapeKey(key))
                error = "bad setting " + w[i];
            else
                error = t->reader.SetShape(key, value);
        }
        if (!error.empty()) {
            for (const auto& s : Split(before.Describe(), ' ')) {
                std::string key, value;
                if (SplitSetting(s, key, value)) t->reader.SetShape(key, value);
            }
        } else if (t->plugged) {
            Unplug(*t);
            Plug(*t);
        }
    } else if (verb == "profile") {
        if (w.size() < 3) return Reply("usage: profile READER KEY=VALUE...");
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
            SaveIfChanged(*t);
        }
    } else if (verb == "card-fault") {
        if (w.size() < 3) return Reply("usage: card-fault READER WHAT ARGS...");
        error = CardFault(*t->card, std::vector<std::string>(w.begin() + 2, w.end()));
    } else if (verb == "finger") {
        if (w.size() < 3) return Reply("usage: finger READER place NAME [once] | lift | show");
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
        std::string path = w.size() > 2 ? w[2] : t->statePath;
        if (path.empty())
            error = "no state file";
        else if (!SaveToken(*t, path))
            error = "cannot write " + path;
    } else if (verb == "load") {
        std::string path = w.size() > 2 ? w[2] : t->statePath;
        Bytes saved;
        if (path.empty())
            error = "no state file";
        else if (!ReadFile(path, saved))
            error = "cannot read " + path;
        else if (!t->card->LoadState(saved))
            error = "bad card state in " + path;
        else {
            CardPowerLoss(*t);
            SaveIfChanged(*t);
        }
    } else {
        return Reply("unknown command " + verb);
    }
    if (error.empty()) t->reader.Log("control " + command);
    return Reply(error);
}

}  // namespace zemu
