// Card profile defaults, mechanism-list presets and the text form of each field.
#include "emulator/card/card_profile.h"

#include "emulator/card/setting_values.h"

namespace zemu {

namespace {

// Flag words are combined only with OR (see the card-heavy loop) and are sent inside each record
// as they are; what each bit means is not set out here.
constexpr uint32_t kFlagEncDec = 0x300;
constexpr uint32_t kFlagDigest = 0x400;
constexpr uint32_t kFlagSignVerify = 0x2800;
constexpr uint32_t kFlagRsaCipherSign = 0x2B00;
constexpr uint32_t kFlagKeyPair = 0x10000;
// A card that does its mechanisms itself says so: clients that pick only
// hardware mechanisms then find them.
constexpr uint32_t kFlagHw = 0x1;
// Size bits go into maxSize with minSize 0; the header notes that the low byte of maxSize carries
// them for the RSA and EC rows.
constexpr uint16_t kRsaSizeBits = 0x000C;  // 1024 and 2048
constexpr uint16_t kEcSizeBits = 0x0003;   // 192 and 256
// Records the module does not read as size bits carry the sizes themselves.
constexpr uint16_t kRsaMinBits = 1024, kRsaMaxBits = 2048;

// Turns hex text into bytes and writes *out only on success, so a rejected value leaves the field
// as it was. A len of 0 accepts any length. For example, oem takes len 4, so it needs 8 hex
// digits, and 6 or 10 digits fail.
bool ParseFixedHex(const std::string& v, size_t len, Bytes* out)
{
    Bytes b;
    if (!FromHex(v, &b) || (len && b.size() != len)) return false;
    *out = b;
    return true;
}

}  // namespace

Bytes CardProfile::DefaultOemId() { return HexBytes("51585A01"); }
Bytes CardProfile::DefaultSerial() { return HexBytes("5A51000000000001"); }
Bytes CardProfile::DefaultEncKey() { return HexBytes("EB3DAF7618E0F3069BE1E08B2E1FE6A2"); }
Bytes CardProfile::DefaultMacKey() { return HexBytes("16F63D23B4E897DCE202ECF451D43171"); }

Bytes CardProfile::DefaultData83()
{
    // 32 bytes: chip data in 7..11, card version 1.0 in 12..13; bytes 7..21
    // are what initialisation copies into EF 2F01.
    Bytes d(32, 0);
    const uint8_t chip[] = {0x5A, 0x51, 0x52, 0x55, 0x4E};
    // The chip bytes fill positions 7 to 11. The rest of the 32 bytes, apart from the version at
    // 12 and 13, stay zero.
    for (size_t i = 0; i < sizeof chip; ++i) d[7 + i] = chip[i];
    d[12] = 0x01;
    d[13] = 0x00;
    return d;
}

// The host-heavy preset gives 4 records without the hardware flag. The card-heavy preset gives 19
// records, and every one of them has kFlagHw set. Empty and Custom both give an empty list, so a
// Custom list comes only from code that fills profile.mechanisms directly; SetProfileField has no
// word for it.
std::vector<MechRecord> CardProfile::MechList(MechListPreset preset)
{
    switch (preset) {
        case MechListPreset::HostHeavy:
            return {
                {0x0000, 0, kRsaSizeBits, kFlagKeyPair},
                {0x0001, 0, kRsaSizeBits, kFlagRsaCipherSign},
                {0x1040, 0, kEcSizeBits, kFlagKeyPair},
                {0x1041, 0, kEcSizeBits, kFlagSignVerify},
            };
        case MechListPreset::CardHeavy: {
            std::vector<MechRecord> records = {
                {0x0000, 0, kRsaSizeBits, kFlagKeyPair},
                {0x0001, 0, kRsaSizeBits, kFlagRsaCipherSign},
                {0x0003, 0, kRsaSizeBits, kFlagRsaCipherSign},
                {0x0006, 0, kRsaSizeBits, kFlagSignVerify},
                {0x0040, 0, kRsaSizeBits, kFlagSignVerify},
                {0x0041, 0, kRsaSizeBits, kFlagSignVerify},
                {0x0042, 0, kRsaSizeBits, kFlagSignVerify},
                {0x000E, kRsaMinBits, kRsaMaxBits, kFlagSignVerify},
                {0x0043, kRsaMinBits, kRsaMaxBits, kFlagSignVerify},
                {0x0044, kRsaMinBits, kRsaMaxBits, kFlagSignVerify},
                {0x0045, kRsaMinBits, kRsaMaxBits, kFlagSignVerify},
                {0x1040, 0, kEcSizeBits, kFlagKeyPair},
                {0x1041, 0, kEcSizeBits, kFlagSignVerify},
                {0x1042, 0, kEcSizeBits, kFlagSignVerify},
                {0x1044, 0, kEcSizeBits, kFlagSignVerify},
                {0x0220, 0, 0, kFlagDigest},
                {0x0250, 0, 0, kFlagDigest},
                {0x1082, 128, 128, kFlagEncDec},
                {0x0133, 128, 192, kFlagEncDec},
            };
            // The flag is added in one pass so that no row of the table can lose it.
            for (MechRecord& r : records) r.flags |= kFlagHw;
            return records;
        }
        case MechListPreset::Empty:
        case MechListPreset::Custom:
            break;
    }
    return {};
}

bool SetProfileField(CardProfile& p, const std::string& key, const std::string& value, std::string* error)
{
    // All edits go to the copy n, which is committed only at the end. Any error, including one
    // after a field has been partly written, leaves the caller's profile untouched.
    CardProfile n = p;
    bool ok = true;
    // ReadSwitch and ReadNumber report success with an empty string, so a non-empty why is taken
    // as a failure below.
    std::string why;  // a number's or a switch's own message
    uint64_t num = 0;
    if (key == "sm") {
        if (value == "none")
            n.sm = SmKind::None;
        else if (value == "3des")
            n.sm = SmKind::Des3;
        else if (value == "aes")
            n.sm = SmKind::Aes;
        else if (value == "aes-fips")
            n.sm = SmKind::AesFips;
        else
            ok = false;
        // With no channel cipher, a required channel can never be met, so choosing none also turns
        // off sm-required. Setting sm-required=1 afterwards is still accepted.
        if (ok && n.sm == SmKind::None) n.smRequired = false;
    } else if (key == "sm-required") {
        why = ReadSwitch(key, value, &n.smRequired);
    } else if (key == "sensor") {
        why = ReadSwitch(key, value, &n.fingerprintSensor);
    } else if (key == "oem") {
        ok = ParseFixedHex(value, 4, &n.oemId);
    } else if (key == "serial") {
        ok = ParseFixedHex(value, 8, &n.serial);
    } else if (key == "buffer-kb") {
        why = ReadNumber(key, value, 0, 255, &num);
        // num is narrowed even after a failed read, but in that case n is thrown away.
        n.bufferKb = uint8_t(num);
    } else if (key == "enc-key") {
        ok = ParseFixedHex(value, 16, &n.staticEncKey);
    } else if (key == "mac-key") {
        ok = ParseFixedHex(value, 16, &n.staticMacKey);
    } else if (key == "data83") {
        // A data83 value of any length is accepted up to 255 bytes. Parts of the code that expect
        // the version at bytes 12 and 13 get a short answer if the value is shorter than that.
        ok = ParseFixedHex(value, 0, &n.data83) && n.data83.size() <= 255;
    } else if (key == "memory-kb") {
        why = ReadNumber(key, value, 1, 0xFFFF, &num);
        n.memoryKb = uint16_t(num);
    } else if (key == "data81-length") {
        why = ReadNumber(key, value, 0, 255, &num);
        n.data81Length = uint8_t(num);
    } else if (key == "mechanisms") {
        if (value == "empty")
            n.mechPreset = MechListPreset::Empty;
        else if (value == "host-heavy")
            n.mechPreset = MechListPreset::HostHeavy;
        else if (value == "card-heavy")
            n.mechPreset = MechListPreset::CardHeavy;
        else
            ok = false;
        // Choosing a preset replaces the whole record list and drops any edits made to it.
        n.mechanisms = CardProfile::MechList(n.mechPreset);
    } else if (key == "mech-count") {
        if (value == "off") {
            n.mechCountOverride = false;
        } else {
            why = ReadNumber(key, value, 0, 0xFFFF, &num);
            n.mechCountOverride = true;
            // An override can report a count that differs from the records actually sent, for
            // example mech-count=0 with 19 records.
            n.mechCount = uint16_t(num);
        }
    } else if (key == "login-cleared-on-channel") {
        why = ReadSwitch(key, value, &n.loginClearedOnChannelOpen);
    } else if (key == "enforcement") {
        if (value == "off")
            n.enforcement = Enforcement::Off;
        else if (value == "strict")
            n.enforcement = Enforcement::Strict;
        else
            ok = false;
    } else {
        if (error) *error = "unknown profile field: " + key;
        return false;
    }
    if (!ok || !why.empty()) {
        // A message from the number or switch parser is preferred. Otherwise a generic message is
        // built, such as "bad value for sm: des" for sm=des.
        if (error) *error = why.empty() ? "bad value for " + key + ": " + value : why;
        return false;
    }
    p = std::move(n);
    return true;
}

}  // namespace zemu
