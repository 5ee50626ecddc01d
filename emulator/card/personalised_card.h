// The card image of an initialised token, laid out by the emulator from its
// own description: MF with 2F01 and key file 3F01, application 5D17 with the
// file table 6F01, key file 3F02 (channel keys, user and SO PIN keys, secret
// key slots), tries file 9F00, key file A000, the file-system files
// (container map, "cardid", "tkinfdir"/"tokeninfo") and the card identifier
// object 7F68.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/card/card_state.h"
#include "emulator/card/zarq_card.h"

namespace zemu {

struct PersonalisationSpec {
    std::string label = "Zarq test token";
    std::string userPin = "12345678";
    std::string soPin = "87654321";
    uint8_t userMaxTries = 6;
    uint8_t soMaxTries = 6;
    uint32_t tokenFlags = 0x0088040D;  // RNG, log-in required, initialised, both PINs to be changed
    uint32_t loginTimeOutMs = 0;
    Bytes initRecordTail = Bytes(8, 0);  // bytes 40..47 of the token-information file
};

// FIDs of the layout.
constexpr uint16_t kFidOemFile = 0x2F01, kFidMfKeys = 0x3F01, kFidAppKeys = 0x3F02, kFidFileTable = 0x6F01,
                   kFidTries = 0x9F00, kFidBuiltinKey = 0xA000, kFidContainerMapFile = 0x2400,
                   kFidContainerMapInternal = 0x2420, kFidCardId = 0x2440, kFidTokenInfo = 0x2460;

// SHA-1 of the PIN followed by its length as 4 bytes big-endian.
Bytes PinHashOf(const std::string& pin);

// The 48-byte token-information file: label, flags, time-out, tail.
Bytes TokenInfoBytes(const PersonalisationSpec& spec);

// Replaces the card's files and data objects with the initialised layout
// (the profile stays).
void LayOutPersonalisedCard(PersistentState& card, const PersonalisationSpec& spec = {});

// A card with that layout, and its saved state (for a daemon's --state file).
std::unique_ptr<ZarqCard> MakePersonalisedCard(const CardProfile& profile, const PersonalisationSpec& spec = {});
Bytes PersonalisedCardState(const CardProfile& profile, const PersonalisationSpec& spec = {});

}  // namespace zemu
