// The CKA_EC_POINT forms: which shapes are taken, what they mean, and the DER
// form handed back to callers.
#include <gtest/gtest.h>

#include "common/objects/ec_point.h"

namespace qx {
namespace {

// Bytes count up from 0x40, so every position differs and any shifted or dropped byte changes the
// comparison.
ByteVector Coordinates(size_t n)
{
    ByteVector b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x40 + i);
    return b;
}

ByteVector Cat(ByteVector head, const ByteVector& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(EcPointForms, TheThreeFormsOfP256AndP192MeanTheSameCoordinates)
{
    // n is the coordinate length (64, then 48). point is 0x04 followed by xy, n+1 bytes. der wraps
    // point in tag 0x04 with a short-form length n+1, for example 0x41 when n is 64.
    for (size_t n : {64u, 48u}) {
        const ByteVector xy = Coordinates(n);
        const ByteVector point = Cat({0x04}, xy);
        const ByteVector der = Cat({0x04, uint8_t(n + 1)}, point);
        for (const ByteVector& form : {der, point, xy}) {
            ByteVector out;
            // All three forms must parse to the bare coordinates.
            ASSERT_TRUE(ParseEcPoint(form.data(), form.size(), &out)) << form.size();
            EXPECT_EQ(out, xy) << form.size();
        }
        EXPECT_EQ(EcPointToDer(xy), der);
    }
}

TEST(EcPointForms, OtherShapesAreRefusedAndLeaveTheOutputAlone)
{
    const ByteVector xy = Coordinates(64);
    // Each case differs from a valid form in one respect: prefix byte, length encoding, inner tag
    // or size.
    ByteVector compressed = Cat({0x02}, ByteVector(xy.begin(), xy.begin() + 32));
    ByteVector derCompressed = Cat({0x04, 0x21}, compressed);
    ByteVector longForm = Cat({0x04, 0x81, 0x41, 0x04}, xy);
    ByteVector wrongLength = Cat({0x04, 0x40, 0x04}, xy);
    ByteVector wrongInner = Cat({0x04, 0x41, 0x03}, xy);
    ByteVector pointNot04 = Cat({0x05}, xy);
    ByteVector odd(63, 1);
    const struct {
        const char* name;
        ByteVector value;
    } cases[] = {
        {"compressed", compressed},
        {"DER around compressed", derCompressed},
        {"long-form length", longForm},
        {"length byte off", wrongLength},
        {"inner tag", wrongInner},
        {"point tag", pointNot04},
        {"63 bytes", odd},
        {"empty", {}},
        {"tag alone", {0x04}},
        {"empty DER", {0x04, 0x01, 0x04}},
    };
    for (const auto& c : cases) {
        // out is preset to 0xAA so the check after it proves a refusal writes nothing.
        ByteVector out = {0xAA};
        EXPECT_FALSE(ParseEcPoint(c.value.data(), c.value.size(), &out)) << c.name;
        EXPECT_EQ(out, ByteVector{0xAA}) << c.name;
    }
    // Empty coordinates and 200-byte coordinates both yield empty DER.
    EXPECT_TRUE(EcPointToDer({}).empty());
    EXPECT_TRUE(EcPointToDer(ByteVector(200, 1)).empty());
}

}  // namespace
}  // namespace qx
