// Card command dispatch: one entry per instruction (optionally per P1), with
// the conditions the dispatcher checks before calling the handler. Each
// command group registers its entries from its own file (cmd_*.cpp).
//
// A new group: write cmd_<group>.cpp with handlers of type CommandHandler and
// a Register<Group>Commands(CommandTable&) that adds one CommandEntry each;
// declare it below and call it from ZarqCard's constructor. Handlers see the
// command already unwrapped (ctx.secure says how it came), return data + SW
// (no data with an error SW), set ctx.modified when persistent state changed,
// and keep per-file records in FileNode::ext and card-wide ones in
// PersistentState::ext under their own tags (saved with the card state).
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/card/apdu.h"
#include "emulator/card/card_faults.h"
#include "emulator/card/card_state.h"
#include "emulator/card/secure_channel.h"

namespace zemu {

struct CommandResult {
    Bytes data;
    uint16_t sw = 0x9000;
};

inline CommandResult Sw(uint16_t sw) { return CommandResult{Bytes(), sw}; }

// What a handler may touch: the card's state, its channel and its knobs.
struct CardContext {
    PersistentState& card;
    SessionState& session;
    SecureChannel& channel;
    CardFaults& faults;
    bool secure = false;    // the command arrived under secure messaging
    bool modified = false;  // set by handlers that change persistent state

    const CardProfile& profile() const { return card.profile; }
    FileNode* Application() const { return card.mf ? FindChild(card.mf.get(), kApplicationFid) : nullptr; }
    // True when the application directory (or a directory inside it) is current.
    bool InApplication() const;
    // Access check on the current security state; never refuses while
    // enforcement is off or the card is being personalised.
    bool Allows(uint8_t ac) const;
};

using CommandHandler = CommandResult (*)(CardContext&, const CommandApdu&);

enum CommandFlags : uint32_t {
    kPlainAllowed = 1u << 0,      // accepted in plain while the card requires secure messaging
    kNeedsApplication = 1u << 1,  // 69 85 while the application exists but is not current
    kPlainOnly = 1u << 2,         // never under secure messaging (channel commands)
};

struct CommandEntry {
    uint8_t ins;
    int p1;  // -1: any P1
    uint32_t flags;
    CommandHandler handler;
    const char* name;  // for transcripts
};

class CommandTable {
public:
    void Add(const CommandEntry& entry) { entries_.push_back(entry); }
    // The entry for this INS with a matching P1; an exact P1 wins over "any".
    const CommandEntry* Find(uint8_t ins, uint8_t p1) const;

private:
    std::vector<CommandEntry> entries_;
};

// Registration of each command group (one file each).
void RegisterChannelCommands(CommandTable& table);   // cmd_channel.cpp
void RegisterDataCommands(CommandTable& table);      // cmd_data.cpp
void RegisterFileCommands(CommandTable& table);      // cmd_files.cpp
void RegisterPinCommands(CommandTable& table);       // cmd_pin.cpp
void RegisterFingerCommands(CommandTable& table);    // cmd_finger.cpp
void RegisterKeyCommands(CommandTable& table);       // cmd_keys.cpp
void RegisterSecurityCommands(CommandTable& table);  // cmd_security.cpp

}  // namespace zemu
