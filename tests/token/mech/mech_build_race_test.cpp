// The mechanism tables of a fresh token asked for by many threads at once,
// through the token and through its card factory: the card's list is read
// once, and every thread gets the answers of a token asked by one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/token/fake_card.h"
#include "token/mech/alg_factory_hard.h"
#include "token/token_zarq.h"

namespace {

using qxtest::Bytes;

constexpr int kThreads = 8;
constexpr int kRounds = 100;

// GET DATA 85 record: type, minimum, maximum (size bits), flags, big-endian.
void AddRecord(Bytes& reply, uint32_t type, uint16_t min, uint16_t max, uint32_t flags)
{
    reply.insert(reply.end(), {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type),
                               uint8_t(min >> 8), uint8_t(min), uint8_t(max >> 8), uint8_t(max), uint8_t(flags >> 24),
                               uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)});
}

Bytes CardMechanisms()
{
    Bytes reply = {0x00, 0x04};
    AddRecord(reply, CKM_SHA_1, 0, 0, 0x400);
    AddRecord(reply, CKM_RSA_PKCS_KEY_PAIR_GEN, 0, 0x0E, 0x1);
    AddRecord(reply, CKM_ECDSA, 0, 0x03, 0);
    AddRecord(reply, CKM_ECDSA_SHA384, 256, 384, 0x2800);
    return reply;
}

// What one thread learns from the token.
struct Answers {
    CK_RV listResult = 0;
    std::vector<CK_MECHANISM_TYPE> list;
    CK_RV infoResult = 0;
    CK_MECHANISM_INFO keyGen = {};
    bool sha1OnCard = false, sha256OnCard = false, ecdsaOnCardViaFactory = false;

    bool operator==(const Answers& o) const
    {
        return listResult == o.listResult && list == o.list && infoResult == o.infoResult &&
               keyGen.ulMinKeySize == o.keyGen.ulMinKeySize && keyGen.ulMaxKeySize == o.keyGen.ulMaxKeySize &&
               keyGen.flags == o.keyGen.flags && sha1OnCard == o.sha1OnCard && sha256OnCard == o.sha256OnCard &&
               ecdsaOnCardViaFactory == o.ecdsaOnCardViaFactory;
    }
};

// Half the threads start with the list, half with a card mechanism's support,
// as a session listing mechanisms next to a card class choosing its path.
Answers Ask(qx::CTokenZarq& token, bool supportFirst)
{
    Answers a;
    auto* factory = dynamic_cast<qx::AlgFactoryHard*>(token.GetAlgFactory());
    if (supportFirst) {
        a.sha1OnCard = token.IsHardwareSupportAlg(CKM_SHA_1);
        a.ecdsaOnCardViaFactory = factory != nullptr && factory->IsHardwareSupportAlg(CKM_ECDSA);
    }
    CK_ULONG count = 0;
    a.listResult = token.GetMechanismList(nullptr, &count);
    if (a.listResult == CKR_OK) {
        a.list.resize(count);
        a.listResult = token.GetMechanismList(a.list.data(), &count);
    }
    a.infoResult = token.GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &a.keyGen);
    if (!supportFirst) {
        a.sha1OnCard = token.IsHardwareSupportAlg(CKM_SHA_1);
        a.ecdsaOnCardViaFactory = factory != nullptr && factory->IsHardwareSupportAlg(CKM_ECDSA);
    }
    a.sha256OnCard = token.IsHardwareSupportAlg(CKM_SHA256);
    return a;
}

// A fresh token on the fake card whose mechanism list is counted and slow to
// come, so that every thread arrives while the first read is under way.
struct FreshToken {
    FreshToken()
    {
        auto* device = new qxtest::ScriptedDevice("001:001");
        card.Attach(*device);
        auto plain = device->handler;
        device->handler = [this, plain](const Bytes& c) {
            if (c.size() > 3 && c[1] == 0xCA && c[3] == 0x85) {
                ++listReads;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return qxtest::Reply{CardMechanisms()};
            }
            return plain(c);
        };
        token = std::make_unique<qx::CTokenZarq>();
        ok = token->InitWithDevice(device, qx::kZarqVendorId, 0x5101);
    }
    qxtest::FakeCard card{qxtest::Profile::Plain};
    std::atomic<int> listReads{0};
    std::unique_ptr<qx::CTokenZarq> token;
    bool ok = false;
};

TEST(MechanismTableBuild, ManyThreadsOnAFreshTokenReadTheCardListOnce)
{
    Answers expected;
    {
        FreshToken one;
        ASSERT_TRUE(one.ok);
        expected = Ask(*one.token, false);
        ASSERT_EQ(expected.listResult, CKR_OK);
        ASSERT_EQ(expected, Ask(*one.token, true));
        ASSERT_EQ(one.listReads, 1);
        ASSERT_TRUE(expected.sha1OnCard);
        ASSERT_TRUE(expected.ecdsaOnCardViaFactory);
        ASSERT_FALSE(expected.sha256OnCard);
        ASSERT_EQ(expected.keyGen.ulMinKeySize, 768u);
    }

    for (int round = 0; round < kRounds; ++round) {
        FreshToken fresh;
        ASSERT_TRUE(fresh.ok);
        std::mutex m;
        std::condition_variable cv;
        int waiting = 0;
        std::vector<Answers> answers(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> hold(m);
                    if (++waiting == kThreads)
                        cv.notify_all();
                    else
                        cv.wait(hold, [&] { return waiting == kThreads; });
                }
                answers[i] = Ask(*fresh.token, i % 2 == 1);
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(fresh.listReads, 1) << "round " << round;
        for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(answers[i] == expected) << "round " << round << ", thread " << i;
    }
}

}  // namespace
