// The emulator's saved card-state file: a file the decoder accepts encodes and
// decodes again, and a card loaded from it answers commands.
#include <cstdlib>

#include "emulator/card/state_codec.h"
#include "emulator/card/zarq_card.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const zemu::Bytes file(data, data + size);
    zemu::PersistentState state;
    if (!zemu::DecodeCardState(file, &state)) return 0;
    zemu::PersistentState again;
    if (!zemu::DecodeCardState(zemu::EncodeCardState(state), &again)) std::abort();

    zemu::CardProfile profile;
    auto card = zemu::MakeZarqCard(profile);
    if (!card->LoadState(file)) return 0;
    card->PowerOn();
    const zemu::Bytes commands[] = {
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x5D, 0x17},
        {0x00, 0xCA, 0x01, 0x81, 0x00},
        {0x00, 0xCA, 0x01, 0x85, 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x6F, 0x01},
        {0x00, 0xB0, 0x00, 0x00, 0x00},
    };
    for (const zemu::Bytes& c : commands)
        if (card->ProcessApdu(c, "fuzz").size() < 2) std::abort();
    return 0;
}
