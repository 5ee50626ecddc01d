// Reading the map of enrolled fingers.
#include "manager/core/finger_map.h"

#include <algorithm>

namespace {

// Return codes as the header documents them: 7 for bad arguments, 1 when no id is free.
constexpr int kBadArguments = 7;
constexpr int kNoFreeId = 1;
// An id must fit the byte the enrolment call takes.
constexpr unsigned long kMaxIds = 256;

}  // namespace

// Bits are scanned lowest first and capped at 256: a first byte of 0x07 marks ids 0 to 2 taken, so
// *id becomes 3. A 32-byte map covers exactly 256 ids.
int GetFreeFingerId(const unsigned char* map, unsigned long len, unsigned char* id)
{
    if (map == nullptr || id == nullptr || len == 0) return kBadArguments;
    for (unsigned long bit = 0; bit < len * 8 && bit < kMaxIds; ++bit) {
        if ((map[bit / 8] & (1u << (bit % 8))) == 0) {
            *id = static_cast<unsigned char>(bit);
            return 0;
        }
    }
    return kNoFreeId;
}

// A null map or a length of 0 gives an empty list; a first byte of 0x05 gives {0, 2}.
std::vector<unsigned> GetFingerList(const unsigned char* map, unsigned long len)
{
    std::vector<unsigned> ids;
    if (map == nullptr) return ids;
    for (unsigned long bit = 0; bit < len * 8 && bit < kMaxIds; ++bit)
        if ((map[bit / 8] & (1u << (bit % 8))) != 0) ids.push_back(static_cast<unsigned>(bit));
    return ids;
}

int ChosenFingerId(const std::string& text, const std::vector<unsigned>& enrolled)
{
    // Only spaces are trimmed; tabs make the text fail the digit check.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return -1;
    const size_t last = text.find_last_not_of(' ');
    const std::string digits = text.substr(first, last - first + 1);
    // Enough digits for any id; more can only name none.
    if (digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    // At most four decimal digits, so stoul cannot throw and leading zeros are accepted: " 0012 "
    // with 12 enrolled gives 12.
    const unsigned id = static_cast<unsigned>(std::stoul(digits));
    return std::find(enrolled.begin(), enrolled.end(), id) == enrolled.end() ? -1 : static_cast<int>(id);
}
