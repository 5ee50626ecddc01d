// Command APDU parsing on the card side.
#include "emulator/card/apdu.h"

namespace zemu {

namespace {

constexpr size_t kHeader = 4;

// Reads the Le that may follow the data: one byte, or 00 hi lo (the host's
// three-byte form). Padding zeros after a one-byte Le are left unread.
void ReadTrailingLe(const Bytes& raw, size_t pos, CommandApdu* out)
{
    size_t rest = raw.size() - pos;
    if (rest == 0) return;
    out->hasLe = true;
    if (rest >= 3 && raw[pos] == 0 && (raw[pos + 1] | raw[pos + 2]) != 0) {
        out->le = GetU16(&raw[pos + 1]);
        out->length = pos + 3;
        return;
    }
    out->le = raw[pos];
    out->length = pos + 1;
}

}  // namespace

ParseStatus ParseCommand(const Bytes& raw, CommandApdu* out)
{
    *out = CommandApdu{};
    if (raw.size() < kHeader) return ParseStatus::TooShort;
    out->cla = raw[0];
    out->ins = raw[1];
    out->p1 = raw[2];
    out->p2 = raw[3];
    size_t n = raw.size() - kHeader;
    out->length = kHeader;
    if (n == 0) return ParseStatus::Ok;
    uint8_t b4 = raw[kHeader];
    if (n == 1 || (n == 2 && b4 == 0)) {
        // P3 alone: Le, where 00 asks for everything (also "no data, no Le").
        out->hasLe = true;
        out->le = b4;
        out->length = kHeader + 1;
        return ParseStatus::Ok;
    }
    if (b4 != 0) {
        size_t lc = b4;
        if (n < 1 + lc) return ParseStatus::WrongLength;
        out->data.assign(raw.begin() + kHeader + 1, raw.begin() + kHeader + 1 + lc);
        out->length = kHeader + 1 + lc;
        ReadTrailingLe(raw, out->length, out);
        return ParseStatus::Ok;
    }
    if (n == 3) {
        out->hasLe = true;
        out->le = GetU16(&raw[kHeader + 1]);
        out->length = kHeader + 3;
        return ParseStatus::Ok;
    }
    size_t lc = GetU16(&raw[kHeader + 1]);
    if (lc == 0 || n < 3 + lc) return ParseStatus::WrongLength;
    out->extendedLc = true;
    out->data.assign(raw.begin() + kHeader + 3, raw.begin() + kHeader + 3 + lc);
    out->length = kHeader + 3 + lc;
    ReadTrailingLe(raw, out->length, out);
    return ParseStatus::Ok;
}

size_t LeBound(const CommandApdu& cmd, size_t natural)
{
    if (!cmd.hasLe || cmd.le == 0 || cmd.le >= natural) return natural;
    return cmd.le;
}

}  // namespace zemu
