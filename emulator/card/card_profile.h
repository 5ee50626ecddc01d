// The card profile: what kind of token the emulated card is (channel cipher,
// sensor, identifiers, buffer size, static channel keys, mechanism list) and
// the card-side behaviour switches. Part of the persistent card state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/card/bytes.h"

namespace zemu {

enum class SmKind : uint8_t { None = 0, Des3 = 1, Aes = 2, AesFips = 3 };

// One 12-byte record of the GET DATA 85 mechanism list.
struct MechRecord {
    uint32_t type = 0;
    uint16_t minSize = 0;
    uint16_t maxSize = 0;  // low byte carries size bits for the RSA and EC rows
    uint32_t flags = 0;
};

enum class MechListPreset : uint8_t { Empty = 0, HostHeavy = 1, CardHeavy = 2, Custom = 3 };

// Whether file access conditions are checked against the card's security state.
enum class Enforcement : uint8_t { Off = 0, Strict = 1 };

struct CardProfile {
    SmKind sm = SmKind::Aes;
    bool smRequired = true;
    bool fingerprintSensor = false;
    Bytes oemId = DefaultOemId();          // 4 bytes, first bytes of GET DATA 81
    Bytes serial = DefaultSerial();        // 8 bytes, GET DATA 81 bytes 4..11
    uint8_t bufferKb = 1;                  // GET DATA 84 byte 0, sent as it is
    Bytes staticEncKey = DefaultEncKey();  // 16 bytes
    Bytes staticMacKey = DefaultMacKey();  // 16 bytes
    Bytes data83 = DefaultData83();        // GET DATA 83 answer (version at 12..13)
    uint16_t memoryKb = 64;                // total public memory (GET DATA 82, 6A 84)
    uint8_t data81Length = 32;             // length of the GET DATA 81 answer
    MechListPreset mechPreset = MechListPreset::CardHeavy;
    std::vector<MechRecord> mechanisms = MechList(MechListPreset::CardHeavy);
    // When set, GET DATA 85 reports this count instead of the number of records.
    bool mechCountOverride = false;
    uint16_t mechCount = 0;
    // A successful channel opening drops the card log-in state (channel-bound security).
    bool loginClearedOnChannelOpen = true;
    Enforcement enforcement = Enforcement::Off;

    static Bytes DefaultOemId();
    static Bytes DefaultSerial();
    static Bytes DefaultEncKey();
    static Bytes DefaultMacKey();
    static Bytes DefaultData83();
    static std::vector<MechRecord> MechList(MechListPreset preset);
};

// Sets one profile field from text, as the control tool passes it:
// sm=none|3des|aes|aes-fips, sm-required=0|1, sensor=0|1, oem=HEX8, serial=HEX16,
// buffer-kb=N, enc-key=HEX32, mac-key=HEX32, data83=HEX, memory-kb=N,
// data81-length=N, mechanisms=empty|host-heavy|card-heavy, mech-count=N|off,
// login-cleared-on-channel=0|1, enforcement=off|strict. N is decimal and a
// switch (0|1) takes the on/off words as well (setting_values.h).
// Returns false with a message for an unknown key or a bad value (profile unchanged).
bool SetProfileField(CardProfile& profile, const std::string& key, const std::string& value, std::string* error);

}  // namespace zemu
