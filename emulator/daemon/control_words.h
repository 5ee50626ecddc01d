// The control commands of zarq-emud and how many words each takes, in one
// table: the daemon refuses a command with words missing or left over from
// any peer, and zarq-emu refuses it before it asks a daemon.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace zemu {

constexpr size_t kAnyNumberOfWords = ~size_t(0);

// A command, or a sub-command (`what`, the word after the reader) of one:
// how many words follow it. The row of a command with sub-commands counts
// the sub-command's word too.
struct ControlCommand {
    const char* verb;
    const char* what;  // nullptr: the command as a whole
    bool takesReader;  // the word after the verb is the reader's number
    size_t fewest, most;
    const char* usage;
};

inline constexpr ControlCommand kControlCommands[] = {
    {"list", nullptr, false, 0, 0, "list"},
    {"add-reader", nullptr, false, 0, 1, "add-reader [KEY=VALUE,...]"},
    {"shutdown", nullptr, false, 0, 0, "shutdown"},
    {"plug", nullptr, true, 0, 0, "plug READER"},
    {"unplug", nullptr, true, 0, 0, "unplug READER"},
    {"reset", nullptr, true, 0, 0, "reset READER"},
    {"knob", nullptr, true, 2, 2, "knob READER NAME VALUE"},
    {"shape", nullptr, true, 1, kAnyNumberOfWords, "shape READER KEY=VALUE..."},
    {"profile", nullptr, true, 1, kAnyNumberOfWords, "profile READER KEY=VALUE..."},
    {"card-fault", nullptr, true, 1, kAnyNumberOfWords, "card-fault READER WHAT ARGS..."},
    {"card-fault", "inject", true, 3, 4, "card-fault READER inject INS|any SW N [TIMES]"},
    {"card-fault", "inject-clear", true, 0, 0, "card-fault READER inject-clear"},
    {"card-fault", "get-response", true, 1, 1, "card-fault READER get-response off|full61|chunked61"},
    {"card-fault", "trailer", true, 1, 1, "card-fault READER trailer on|off"},
    {"card-fault", "sm-length", true, 1, 1, "card-fault READER sm-length shortest|81|82"},
    {"card-fault", "sm-status-mac", true, 1, 1, "card-fault READER sm-status-mac on|off"},
    {"card-fault", "share-key", true, 1, 1, "card-fault READER share-key normal|refuse|wrong"},
    {"card-fault", "card-challenge", true, 1, 1, "card-fault READER card-challenge HEX|off"},
    {"card-fault", "short-challenge", true, 1, 1, "card-fault READER short-challenge 0-255|off"},
    {"finger", nullptr, true, 1, kAnyNumberOfWords, "finger READER place NAME [once] | lift | show"},
    {"finger", "place", true, 1, 2, "finger READER place NAME [once]"},
    {"finger", "lift", true, 0, 0, "finger READER lift"},
    {"finger", "show", true, 0, 0, "finger READER show"},
    {"transcript", nullptr, true, 0, 0, "transcript READER"},
    {"transcript-clear", nullptr, true, 0, 0, "transcript-clear READER"},
    {"save", nullptr, true, 0, 1, "save READER [FILE]"},
    {"load", nullptr, true, 0, 1, "load READER [FILE]"},
};

// A command line's words, split at blanks.
inline std::vector<std::string> ControlWords(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The row of `verb` (what == nullptr) or of its sub-command; nullptr when unknown.
inline const ControlCommand* FindControlCommand(const std::string& verb, const char* what = nullptr)
{
    for (const ControlCommand& c : kControlCommands) {
        if (verb != c.verb) continue;
        if (what == nullptr ? c.what == nullptr : c.what != nullptr && std::string(what) == c.what) return &c;
    }
    return nullptr;
}

// Empty when the words (verb, reader, the rest) are as many as the command
// takes; else why not. An unknown sub-command passes: its command names it.
inline std::string CheckControlWords(const std::vector<std::string>& words)
{
    if (words.empty()) return "empty command";
    const ControlCommand* command = FindControlCommand(words[0]);
    if (command == nullptr) return "unknown command " + words[0];
    size_t first = 1;
    if (command->takesReader) {
        if (words.size() < 2) return "missing reader number";
        first = 2;
    }
    // The command's own count, then its sub-command's, after that word.
    for (const ControlCommand* row = command; row != nullptr;) {
        const size_t count = words.size() - first;
        if (count < row->fewest) return std::string("usage: ") + row->usage;
        if (count > row->most) return "unexpected '" + words[first + row->most] + "' (usage: " + row->usage + ")";
        if (row->what != nullptr || count == 0) break;
        row = FindControlCommand(words[0], words[first].c_str());
        ++first;
    }
    return {};
}

}  // namespace zemu
