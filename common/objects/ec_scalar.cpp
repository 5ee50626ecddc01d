// The curve table and the range test of EC private key values.
#include "common/objects/ec_scalar.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qx {
namespace {

// The curves by the first ten bytes of their named-curve parameters, with
// their scalar sizes and orders (big-endian, at the scalar size): a private
// key is a scalar from 1 to the order less one.
struct KnownCurve {
    uint8_t params[10];
    size_t scalarBytes;
    const uint8_t* order;
};
constexpr uint8_t kP256Order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                    0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr uint8_t kP192Order[24] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0x99, 0xDE, 0xF8, 0x36, 0x14, 0x6B, 0xC9, 0xB1, 0xB4, 0xD2, 0x28, 0x31};
constexpr KnownCurve kP256 = {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32, kP256Order};
constexpr KnownCurve kP192 = {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 24, kP192Order};

const KnownCurve* CurveOf(const ByteVector& params)
{
    auto names = [&](const KnownCurve& curve) {
        return params.size() >= sizeof curve.params &&
               std::equal(curve.params, curve.params + sizeof curve.params, params.begin());
    };
    if (params.empty() || names(kP256)) return &kP256;
    return names(kP192) ? &kP192 : nullptr;
}

}  // namespace

ByteVector EcPrivateScalar(const ByteVector& params, const ByteVector& value)
{
    const KnownCurve* curve = CurveOf(params);
    if (curve == nullptr) return {};
    size_t lead = 0;
    while (lead < value.size() && value[lead] == 0) ++lead;
    const size_t significant = value.size() - lead;
    if (significant == 0 || significant > curve->scalarBytes) return {};
    ByteVector scalar(curve->scalarBytes - significant, 0);
    scalar.insert(scalar.end(), value.begin() + long(lead), value.end());
    // Equal lengths, big-endian: the byte order is the numeric order.
    if (std::lexicographical_compare(scalar.begin(), scalar.end(), curve->order, curve->order + curve->scalarBytes))
        return scalar;
    std::fill(scalar.begin(), scalar.end(), 0);
    return {};
}

}  // namespace qx
