// A scripted reader device and a small card behind it for the token tests:
// plain or one of the channel profiles, with canned replies from the
// independent channel vectors, injected status words and a command log.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "token/token_zarq.h"

namespace qxtest {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& b);

// One reply of the scripted device.
struct Reply {
    Bytes data;
    uint16_t sw = 0x9000;
    uint32_t deviceResult = 0;  // non-zero: the exchange itself failed
};

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ScriptedDevice : public qx::qx_dev_t {
public:
    explicit ScriptedDevice(std::string name = "001:001") : qx_dev_t(std::move(name)) {}
    // Tests bind tokens with InitWithDevice; no token kind matches this device.
    bool Match(qx::IDevMatcher*) const override { return false; }
    using qx_dev_t::IsSameAs;
    bool IsSameAs(const qx::qx_dev_t* other) const override
    {
        return other != nullptr && other->GetName() == GetName();
    }
    uint32_t getReaderCardStatus() override
    {
        ++statusQueries;
        return 0;
    }
    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                      uint8_t* sw2) override;

    std::function<Reply(const Bytes& command)> handler;
    std::vector<Bytes> sent;
    int statusQueries = 0;
    // The next outermost lock reports that someone powered the card up.
    bool powerUpPending = false;

private:
    std::recursive_mutex lock_;
    int depth_ = 0;
};

enum class Profile { Plain, Des3, Aes, AesFips };

// Card behaviour by instruction byte; secure-messaging commands are answered
// by their clear header with canned wrapped replies.
class FakeCard {
public:
    explicit FakeCard(Profile profile);
    Reply Handle(const Bytes& command);
    void Attach(ScriptedDevice& device)
    {
        device.handler = [this](const Bytes& c) { return Handle(c); };
    }

    // Answers `sw` instead of executing for the next `times` commands with this INS.
    void Inject(uint8_t ins, uint16_t sw, int times = 1);
    // Answers with a device failure for the next command with this INS.
    void FailDevice(uint8_t ins) { deviceFailures_[ins]++; }

    Profile profile;
    Bytes cardId;          // GET DATA 81 answer
    uint8_t bufferKb = 1;  // GET DATA 84 byte 0
    bool wrongCryptogram = false;
    // Channel parameters in place of the profile's (empty: the profile's).
    Bytes params86;
    // Set by a power cycle: wrapped commands fail until a channel is opened.
    bool channelLost = false;
    // Plain-card files, by FID, flat.
    std::map<uint16_t, Bytes> files;
    std::vector<uint16_t> creationOrder;
    int initializeUpdates = 0;
    int externalAuthenticates = 0;
    std::vector<Bytes> hostChallenges;

private:
    Reply Plain(const Bytes& command);
    Reply Secure(const Bytes& command);

    std::map<uint8_t, std::deque<uint16_t>> injected_;
    std::map<uint8_t, int> deviceFailures_;
    uint16_t selected_ = 0;
    uint32_t challengeCounter_ = 0;
};

// Sets the module's channel secrets to the vectors' values (before the
// configuration record is first read).
void UseVectorSecrets();

// A token that opens the channel with the vectors' host challenge, so the
// fake card's canned answers fit; a plain token takes a random one.
class VectorChallengeToken : public qx::CTokenZarq {
protected:
    bool NextHostChallenge(uint8_t challenge[8]) override;
};

}  // namespace qxtest
