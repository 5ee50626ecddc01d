// A trivial card for the reader tests: a fixed ATR, and answers sized by the
// command so chaining can be driven from the host side.
#pragma once

#include <string>
#include <vector>

#include "emulator/card/card_model.h"

namespace zemu::test {

class TestCard : public CardModel {
public:
    // 3B 88 80 01, eight historical bytes, TCK = XOR of T0 .. last historical byte.
    static Bytes Atr()
    {
        Bytes atr{0x3B, 0x88, 0x80, 0x01, 'Z', 'A', 'R', 'Q', 'T', 'E', 'S', 'T'};
        uint8_t tck = 0;
        for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
        atr.push_back(tck);
        return atr;
    }

    Bytes PowerOn() override
    {
        ++powerOns;
        powered = true;
        return Atr();
    }
    void PowerOff() override { powered = false; }

    // INS B0: P3 bytes (or P1P2 as a 16-bit count when P3 is 00) of 0, 1, 2 ... then 90 00.
    // Anything else: 90 00. Every command is kept with its sender.
    Bytes ProcessApdu(const Bytes& apdu, const std::string& client) override
    {
        commands.push_back(apdu);
        clients.push_back(client);
        Bytes r;
        if (apdu.size() >= 5 && apdu[1] == 0xB0) {
            size_t n = apdu[4] ? apdu[4] : size_t(apdu[2] << 8 | apdu[3]);
            for (size_t i = 0; i < n; ++i) r.push_back(uint8_t(i));
        }
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    }
    Bytes SaveState() const override { return {}; }
    bool LoadState(const Bytes&) override { return true; }

    std::vector<Bytes> commands;
    std::vector<std::string> clients;
    int powerOns = 0;
    bool powered = false;
};

}  // namespace zemu::test
