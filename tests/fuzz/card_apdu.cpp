// The emulated card's command parser and command set: byte 0 picks the
// starting content and whether access rules are enforced; then each command
// APDU with a two-byte length before it, sent to a powered card without
// secure messaging.
#include <cstdlib>

#include "emulator/card/zarq_card.h"
#include "tests/fuzz/chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    const uint8_t mode = in.Byte();
    zemu::CardProfile profile;
    profile.sm = zemu::SmKind::None;
    profile.smRequired = false;
    profile.enforcement = (mode & 4) ? zemu::Enforcement::Strict : zemu::Enforcement::Off;
    const auto preset = static_cast<zemu::CardPreset>((mode & 3) % 3);
    auto card = zemu::MakeZarqCard(profile, preset);
    card->PowerOn();
    for (int i = 0; i < 16 && !in.Empty(); ++i) {
        const zemu::Bytes reply = card->ProcessApdu(in.Long(), "fuzz");
        if (reply.size() < 2) std::abort();
    }
    // Whatever the commands did, the card's state saves and loads again.
    if (!card->LoadState(card->SaveState())) std::abort();
    return 0;
}
