// A reader device whose card is the emulated card in this process, and the
// fixture that binds a token to it: an initialised card image with its own
// serial number per test, the card's transcript, power cycles and removal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/monitor/qx_dev.h"
#include "emulator/card/personalised_card.h"
#include "emulator/card/zarq_card.h"
#include "token/auth_defs.h"
#include "token/auth_manager_zarq.h"
#include "token/token_zarq.h"

namespace qxauth {

using Bytes = std::vector<uint8_t>;

class CardDevice : public qx::qx_dev_t {
public:
    CardDevice(zemu::ZarqCard& card, std::string name) : qx_dev_t(std::move(name)), card_(card) {}
    bool Match(qx::IDevMatcher*) const override { return false; }
    using qx_dev_t::IsSameAs;
    bool IsSameAs(const qx::qx_dev_t* other) const override { return other && other->GetName() == GetName(); }
    uint32_t getReaderCardStatus() override { return removed ? 5 : 0; }
    uint32_t Lock() override
    {
        lock_.lock();
        return 0;
    }
    uint32_t Unlock() override
    {
        lock_.unlock();
        return 0;
    }
    uint32_t Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                      uint8_t* sw2) override;
    // Runs `f` on the card while no command is in flight.
    void WithCard(const std::function<void(zemu::ZarqCard&)>& f)
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        f(card_);
    }
    // Every exchange fails from now on, as when the token is pulled out.
    std::atomic<bool> removed{false};

private:
    zemu::ZarqCard& card_;
    std::recursive_mutex lock_;
};

// One executed command as the card saw it: INS, P1, P2, data, status word.
struct Seen {
    uint8_t ins, p1, p2;
    Bytes data;
    uint16_t sw;
    std::string note;
};

class AuthTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        token.reset();
        card.reset();
    }
    void Start(bool sensor = false, const zemu::PersonalisationSpec& spec = {},
               const std::function<void(zemu::CardProfile&)>& tweak = {});
    qx::AuthManagerZarq* Auth() { return static_cast<qx::AuthManagerZarq*>(token->GetAuthManager()); }
    CK_RV LogIn(uint32_t reference, const std::string& pin)
    {
        return Auth()->Authenticate(reference, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), 0);
    }
    uint32_t Flags()
    {
        uint32_t f = 0;
        EXPECT_EQ(token->GetTokenInfoFlag(&f), CKR_OK);
        return f;
    }
    // Commands since the mark; Mark() starts a new window.
    size_t Mark();
    std::vector<Seen> Since(size_t mark);
    int Count(size_t mark, uint8_t ins, int p1 = -1);
    // Another process power-cycles the card.
    void PowerCycle()
    {
        device->WithCard([](zemu::ZarqCard& c) {
            c.PowerOff();
            c.PowerOn();
        });
    }
    void Inject(uint8_t ins, uint16_t sw, uint32_t times = 1, uint32_t skip = 0);
    void Finger(const std::vector<std::string>& args);
    const zemu::FileNode* AppFile(uint16_t fid);

    std::unique_ptr<zemu::ZarqCard> card;
    CardDevice* device = nullptr;  // owned by the token
    std::unique_ptr<qx::CTokenZarq> token;
    std::mutex transcriptLock;
    std::vector<zemu::ApduRecord> transcript;
};

// The PIN hash the card holds for these PINs.
Bytes HashOf(const std::string& pin);

}  // namespace qxauth
