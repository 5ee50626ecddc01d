// Line-driven front end of the emulated card for the host-side scripts: one
// command per input line, one answer line per command.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "emulator/card/zarq_card.h"

using namespace zemu;

namespace {

// Turns one key=value pair into a field of the card's fault switches. It returns false for an
// unknown key or value, and then no field changes.
bool SetFault(CardFaults& f, const std::string& key, const std::string& value)
{
    if (key == "getresponse") {
        if (value == "off")
            f.getResponse = GetResponseMode::Off;
        else if (value == "full")
            f.getResponse = GetResponseMode::Full61;
        else if (value == "chunked")
            f.getResponse = GetResponseMode::Chunked61;
        else
            return false;
    } else if (key == "trailer") {
        // Any value other than "1" switches the trailer off instead of being refused; the same
        // holds for statusmac.
        f.longReplyTrailer = value == "1";
    } else if (key == "lenform") {
        if (value == "shortest")
            f.smLengthForm = SmLengthForm::Shortest;
        else if (value == "81")
            f.smLengthForm = SmLengthForm::Force81;
        else if (value == "82")
            f.smLengthForm = SmLengthForm::Force82;
        else
            return false;
    } else if (key == "statusmac") {
        f.smStatusAndMac = value == "1";
    } else if (key == "sharekey") {
        if (value == "normal")
            f.shareKey = ShareKeyMode::Normal;
        else if (value == "refuse")
            f.shareKey = ShareKeyMode::Refuse;
        else if (value == "wrong")
            f.shareKey = ShareKeyMode::WrongConfirmation;
        else
            return false;
    } else if (key == "inject") {
        // SW,INS,SKIP,TIMES: SW and INS in hex, INS "any" for every instruction
        StatusInjection s;
        // times starts at 1, but sscanf must fill all four fields, so an inject value always
        // spells out SKIP and TIMES, as in 6988,CA,1,2.
        unsigned sw = 0, skip = 0, times = 1;
        // %7[^,] reads at most seven characters up to the next comma, which leaves room for the
        // terminator in ins[8].
        char ins[8] = {0};
        if (std::sscanf(value.c_str(), "%x,%7[^,],%u,%u", &sw, ins, &skip, &times) != 4) return false;
        s.sw = uint16_t(sw);
        // The text "any" becomes -1, which matches every instruction; any other text is read as
        // hex.
        s.ins = std::string(ins) == "any" ? -1 : int(std::strtoul(ins, nullptr, 16));
        s.skip = skip;
        s.times = times;
        f.injections.push_back(s);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Each line is a verb plus the rest of the line as its argument. key and value are split at the
// first '=' and stay empty when there is none. Every line, errors included, gets exactly one
// answer line.
int main()
{
    // Profile edits build up in this copy and reach the card through SetProfile. "new" resets the
    // copy to its defaults and builds a fresh card, which is Blank only for the argument "blank".
    CardProfile profile;
    std::unique_ptr<ZarqCard> card = MakeZarqCard(profile, CardPreset::Application);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, arg;
        in >> verb;
        // std::ws skips the blanks after the verb, so arg keeps the rest of the line, inner spaces
        // included.
        std::getline(in >> std::ws, arg);
        std::string key, value;
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            key = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        std::string answer = "ok";
        if (verb == "new") {
            profile = CardProfile{};
            card = MakeZarqCard(profile, arg == "blank" ? CardPreset::Blank : CardPreset::Application);
        } else if (verb == "profile") {
            std::string err;
            if (SetProfileField(profile, key, value, &err))
                card->SetProfile(profile);
            else
                answer = "error " + err;
        } else if (verb == "fault") {
            // Faults are changed on the current card itself, so a later "new" starts again without
            // them.
            if (!SetFault(card->Faults(), key, value)) answer = "error bad fault";
        } else if (verb == "challenge") {
            Bytes c;
            // The challenge must be exactly 8 bytes of valid hex. It is then copied into the fault
            // block and fixedCardChallenge is set.
            if (FromHex(arg, &c) && c.size() == 8) {
                card->Faults().fixedCardChallenge = true;
                std::copy(c.begin(), c.end(), card->Faults().cardChallenge);
            } else {
                answer = "error bad challenge";
            }
        } else if (verb == "poweron") {
            answer = ToHex(card->PowerOn());
        } else if (verb == "poweroff") {
            card->PowerOff();
        } else if (verb == "apdu") {
            Bytes a;
            answer = FromHex(arg, &a) ? ToHex(card->ProcessApdu(a, "driver")) : "error bad hex";
        } else if (verb == "keys") {
            const SecureChannel& ch = card->Channel();
            // Prints the channel's encryption key, MAC key and chaining value, separated by single
            // spaces.
            answer = ToHex(ch.EncKey()) + " " + ToHex(ch.MacKey()) + " " + ToHex(ch.Icv());
        } else if (verb == "sharekey") {
            answer = ToHex(card->Session().shareKey);
        } else {
            answer = "error unknown verb";
        }
        // std::endl flushes after each answer, so a script that waits for one line per command
        // gets it at once.
        std::cout << answer << std::endl;
    }
    return 0;
}
