// A token bound to a scripted device with a fake card behind it.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "tests/token/fake_card.h"
#include "token/token_zarq.h"

namespace qxtest {

class TokenTest : public ::testing::Test {
protected:
    void TearDown() override { token.reset(); }

    void Start(Profile profile, uint16_t productId = 0x5101)
    {
        card = std::make_unique<FakeCard>(profile);
        device = new ScriptedDevice("001:001");
        card->Attach(*device);
        if (randomHostChallenge)
            token = std::make_unique<qx::CTokenZarq>();
        else
            token = std::make_unique<VectorChallengeToken>();
        ASSERT_TRUE(token->InitWithDevice(device, qx::kZarqVendorId, productId));
    }

    size_t Mark() const { return device->sent.size(); }
    std::vector<Bytes> Since(size_t mark) const
    {
        return std::vector<Bytes>(device->sent.begin() + mark, device->sent.end());
    }
    // Instruction bytes sent since the mark, as hex pairs "CLA INS".
    std::vector<std::string> Headers(size_t mark) const
    {
        std::vector<std::string> out;
        for (const Bytes& c : Since(mark)) out.push_back(ToHex(Bytes(c.begin(), c.begin() + 2)));
        return out;
    }
    int Count(size_t mark, uint8_t ins) const
    {
        int n = 0;
        for (const Bytes& c : Since(mark)) n += c.size() > 1 && c[1] == ins;
        return n;
    }

    std::unique_ptr<FakeCard> card;
    ScriptedDevice* device = nullptr;  // owned by the token
    std::unique_ptr<qx::CTokenZarq> token;
    // A plain token, whose openings the canned card answers no longer fit.
    bool randomHostChallenge = false;
};

}  // namespace qxtest
