// Status words the card answers, by meaning.
#pragma once

#include <cstdint>

namespace zemu::sw {

constexpr uint16_t kOk = 0x9000;
// Also used for wrong cryptograms and PINs, where the low byte may carry a count.
constexpr uint16_t kAuthFailed = 0x6300;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;  // also "file exists", "SM required"
constexpr uint16_t kNoCurrentEf = 0x6986;
// Every secure-messaging failure in ZarqCard answers with this status, as does a plain command
// refused on a card that requires secure messaging.
constexpr uint16_t kSmObjectsWrong = 0x6988;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNoMemory = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kDataNotFound = 0x6A88;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
// The answer when the card is unpowered, and for GET RESPONSE with nothing pending.
constexpr uint16_t kNoPreciseDiagnosis = 0x6F00;

}  // namespace zemu::sw
