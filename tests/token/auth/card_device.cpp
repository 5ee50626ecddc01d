// The in-process card device and the fixture's helpers.
#include "tests/token/auth/card_device.h"

#include <unistd.h>

#include <cstring>

#include "emulator/card/finger_sensor.h"
#include "emulator/card/zarq_card.h"
#include "platform/pin_hash.h"

namespace qxauth {
namespace {

// Counts cards started in this process; Start combines it with the process id in the serial, so no
// two cards share a serial or a shared file cache.
unsigned g_serial = 0;

}  // namespace

uint32_t CardDevice::Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                              uint8_t* sw2)
{
    // Holding the recursive lock for the whole exchange keeps WithCard, injections and power
    // cycles from running in the middle of a command.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (removed) return qx::QX_DEV_EXCHANGE_FAILED;
    Bytes out = card_.ProcessApdu(Bytes(cmd, cmd + cmdLen), "test");
    if (out.size() < 2) return qx::QX_DEV_EXCHANGE_FAILED;
    // The card's answer ends in SW1 SW2, so n is the data length; for example, {AB 90 00} gives n
    // = 1 and the status 90 00.
    const size_t n = out.size() - 2;
    if (respLen != nullptr) {
        // A missing or too small buffer fails the exchange only when there is data to put in it; a
        // bare status word still succeeds.
        if (resp == nullptr || n > *respLen) {
            if (n != 0) return qx::QX_DEV_EXCHANGE_FAILED;
        } else if (n != 0) {
            std::memcpy(resp, out.data(), n);
        }
        *respLen = uint32_t(n);
    }
    *sw1 = out[n];
    *sw2 = out[n + 1];
    return 0;
}

void AuthTest::Start(bool sensor, const zemu::PersonalisationSpec& spec,
                     const std::function<void(zemu::CardProfile&)>& tweak)
{
    zemu::CardProfile p;
    p.fingerprintSensor = sensor;
    p.enforcement = zemu::Enforcement::Strict;
    // A serial per card: the shared file cache is named after it.
    const unsigned n = ++g_serial;
    p.serial = {0x5A, 0x51, 0xA0, uint8_t(getpid() >> 8), uint8_t(getpid()), 0x00, uint8_t(n >> 8), uint8_t(n)};
    // The tweak runs after the defaults, so a test can override any of them, such as secure
    // messaging.
    if (tweak) tweak(p);
    card = zemu::MakePersonalisedCard(p, spec);
    ASSERT_TRUE(card);
    card->SetTranscriptHook([this](const zemu::ApduRecord& r) {
        std::lock_guard<std::mutex> g(transcriptLock);
        transcript.push_back(r);
    });
    card->PowerOn();
    // The reader name repeats every 100 cards: n = 123 gives "001:023".
    device = new CardDevice(*card, "001:0" + std::to_string(n % 100));
    token = std::make_unique<qx::CTokenZarq>();
    ASSERT_TRUE(token->InitWithDevice(device, qx::kZarqVendorId, 0x5101));
    ASSERT_EQ(token->EnsureConnected(), CKR_OK);
    ASSERT_NE(token->GetAuthManager(), nullptr);
}

size_t AuthTest::Mark()
{
    std::lock_guard<std::mutex> g(transcriptLock);
    return transcript.size();
}

std::vector<Seen> AuthTest::Since(size_t mark)
{
    std::lock_guard<std::mutex> g(transcriptLock);
    std::vector<Seen> out;
    for (size_t i = mark; i < transcript.size(); ++i) {
        const zemu::ApduRecord& r = transcript[i];
        const Bytes& c = r.secure ? r.plain : r.command;
        if (c.size() < 4) continue;
        // Secure records are read from their decrypted form, whose bytes after the header are all
        // data.
        Seen s{c[1], c[2], c[3], Bytes(c.begin() + 4, c.end()), r.sw, r.note};
        // Plain commands still carry Lc (short form here) or a lone Le.
        if (!r.secure) {
            // A plain command of exactly five bytes carries a lone Le, so its data stays empty;
            // for example, 00 82 01 81 08 followed by 8 bytes gives 8 bytes of data.
            const size_t lc = c.size() > 5 ? c[4] : 0;
            s.data = lc != 0 && c.size() >= 5 + lc ? Bytes(c.begin() + 5, c.begin() + 5 + long(lc)) : Bytes();
        }
        out.push_back(s);
    }
    return out;
}

int AuthTest::Count(size_t mark, uint8_t ins, int p1)
{
    int n = 0;
    // A p1 of -1 counts the command whatever its P1.
    for (const Seen& s : Since(mark)) n += s.ins == ins && (p1 < 0 || s.p1 == p1);
    return n;
}

void AuthTest::Inject(uint8_t ins, uint16_t sw, uint32_t times, uint32_t skip)
{
    // The injection is added under the device lock, so no command in flight sees a half-built
    // list.
    device->WithCard([&](zemu::ZarqCard& c) {
        zemu::StatusInjection inj;
        inj.ins = ins;
        inj.sw = sw;
        inj.times = times;
        inj.skip = skip;
        c.Faults().injections.push_back(inj);
    });
}

void AuthTest::Finger(const std::vector<std::string>& args)
{
    // A failed ASSERT here returns only from the lambda, but the test is still marked as failed.
    device->WithCard([&](zemu::ZarqCard& c) { ASSERT_EQ(zemu::FingerControl(c, args, nullptr), ""); });
}

const zemu::FileNode* AuthTest::AppFile(uint16_t fid)
{
    const zemu::FileNode* app = zemu::FindChild(card->Persistent().mf.get(), zemu::kApplicationFid);
    return zemu::FindChild(app, fid);
}

Bytes HashOf(const std::string& pin)
{
    return qx::GetPinHash(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
}

}  // namespace qxauth
