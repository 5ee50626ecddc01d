// Command table lookup and the context helpers shared by the handlers.
#include "emulator/card/command_table.h"

namespace zemu {

// Scans entries in registration order: an entry with this INS and the same P1 returns at once,
// otherwise the first wildcard entry is returned, or null when neither exists.
const CommandEntry* CommandTable::Find(uint8_t ins, uint8_t p1) const
{
    const CommandEntry* any = nullptr;
    for (const auto& e : entries_) {
        if (e.ins != ins) continue;
        if (e.p1 == p1) return &e;
        // Only the first wildcard is kept, so an exact P1 match later in the list still wins.
        if (e.p1 < 0 && !any) any = &e;
    }
    return any;
}

bool CardContext::InApplication() const
{
    const FileNode* app = Application();
    return app && IsWithin(session.currentDf, app);
}

bool CardContext::Allows(uint8_t ac) const
{
    // Either condition grants before the session's security state is looked at.
    if (card.profile.enforcement == Enforcement::Off || session.personalising) return true;
    return AccessGranted(ac, session.security);
}

}  // namespace zemu
