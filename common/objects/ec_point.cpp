// Parsing of the three CKA_EC_POINT forms and the DER form handed to callers.
#include "common/objects/ec_point.h"

namespace qx {
namespace {

constexpr uint8_t kOctetStringTag = 0x04;
constexpr uint8_t kUncompressed = 0x04;
constexpr size_t kShortFormMax = 0x7F;
// Coordinates are whole 32-bit words, so a form is known from its length
// modulo 8: 0 bare, 1 uncompressed, 3 DER.
constexpr size_t kFormModulus = 8;

}  // namespace

bool ParseEcPoint(const uint8_t* value, size_t length, ByteVector* xy)
{
    if (value == nullptr || xy == nullptr || length == 0) return false;
    size_t skip = 0;
    switch (length % kFormModulus) {
        case 0:
            break;
        case 1:
            if (value[0] != kUncompressed) return false;
            skip = 1;
            break;
        case 3:
            if (value[0] != kOctetStringTag || value[1] > kShortFormMax || value[1] != length - 2 ||
                value[2] != kUncompressed)
                return false;
            skip = 3;
            break;
        default:
            return false;
    }
    if (length - skip == 0) return false;
    xy->assign(value + skip, value + length);
    return true;
}

ByteVector EcPointToDer(const ByteVector& xy)
{
    if (xy.empty() || xy.size() + 1 > kShortFormMax) return ByteVector();
    ByteVector der;
    der.reserve(xy.size() + 3);
    der.push_back(kOctetStringTag);
    der.push_back(uint8_t(xy.size() + 1));
    der.push_back(kUncompressed);
    der.insert(der.end(), xy.begin(), xy.end());
    return der;
}

}  // namespace qx
