// Helpers of the card tests: hex APDUs, status words, a powered plain card
// and a minimal host that opens an AES channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/card/zarq_card.h"

namespace zemu::test {

Bytes H(const std::string& hex);
uint16_t SwOf(const Bytes& response);
Bytes DataOf(const Bytes& response);
// CREATE FILE template of a transparent EF with access bytes a1 a2 a3.
Bytes EfTemplate(uint16_t fid, uint16_t size, uint8_t a1 = 0x90, uint8_t a2 = 0x90, uint8_t a3 = 0x90);
Bytes DfTemplate(uint16_t fid, uint8_t a1 = 0x90, uint8_t a2 = 0x90, uint8_t a3 = 0x90);
// A command with an extended Lc when the data need it.
Bytes Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data);

// A card without secure messaging, powered on; Send takes hex or bytes.
struct PlainCard {
    explicit PlainCard(CardPreset preset = CardPreset::Application, CardProfile profile = NoSm());
    static CardProfile NoSm();
    Bytes Send(const std::string& hex) { return card->ProcessApdu(H(hex), "test"); }
    Bytes Send(const Bytes& apdu) { return card->ProcessApdu(apdu, "test"); }
    std::unique_ptr<ZarqCard> card;
};

// Opens the channel of an AES card from the host side (the card's own
// primitives; the independent known answers live in card_host_kat.py).
bool OpenAesChannel(ZarqCard& card);

}  // namespace zemu::test
