// The token's GET DATA readers (card identifier, memory, version, buffer size,
// mechanism list, channel parameters) and the token-information file, with the
// card's answers taken from the input: byte 0 says whether the card asks for
// secure messaging (so the channel parameters are read); then one answer per
// tag 81 to 86 and the information file, each with a one-byte length before it.
#include <cstring>
#include <map>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "platform/oem_config.h"
#include "tests/fuzz/chunks.h"
#include "token/token_zarq.h"

namespace {

class AnsweringDevice : public qx::qx_dev_t {
public:
    AnsweringDevice() : qx_dev_t("001:001") {}
    bool Match(qx::IDevMatcher*) const override { return false; }
    using qx_dev_t::IsSameAs;
    bool IsSameAs(const qx::qx_dev_t* other) const override { return other == this; }
    uint32_t getReaderCardStatus() override { return 0; }
    uint32_t Lock() override { return 0; }
    uint32_t Unlock() override { return 0; }
    uint32_t Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                      uint8_t* sw2) override
    {
        std::vector<uint8_t> data;
        uint16_t sw = 0x9000;
        const uint8_t ins = cmdLen > 1 ? cmd[1] : 0;
        if (ins == 0xCA && cmdLen > 3) {
            auto it = answers.find(cmd[3]);
            if (it != answers.end()) data = it->second;
        } else if (ins == 0x84 && cmd[0] == 0x00 && secure) {
            sw = 0x6985;
        } else if (ins == 0xB0) {
            data = infoFile;
        }
        if (resp != nullptr && respLen != nullptr) {
            if (data.size() > *respLen) return 0x30;
            if (!data.empty()) std::memcpy(resp, data.data(), data.size());
            *respLen = static_cast<uint32_t>(data.size());
        }
        *sw1 = static_cast<uint8_t>(sw >> 8);
        *sw2 = static_cast<uint8_t>(sw);
        return 0;
    }

    bool secure = false;
    std::map<uint8_t, std::vector<uint8_t>> answers;
    std::vector<uint8_t> infoFile;
};

// The configuration's host challenge at every opening, so an input replays alike.
class FixedChallengeToken : public qx::CTokenZarq {
protected:
    bool NextHostChallenge(uint8_t challenge[8]) override
    {
        std::memcpy(challenge, qx::g_Config->MainRandom, sizeof(qx::g_Config->MainRandom));
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    auto* device = new AnsweringDevice;  // owned by the token
    device->secure = (in.Byte() & 1) != 0;
    for (uint8_t tag = qx::kTagCardId; tag <= qx::kTagChannel; ++tag) device->answers[tag] = in.Short();
    device->infoFile = in.Short();
    FixedChallengeToken token;
    if (!token.InitWithDevice(device, qx::kZarqVendorId, 0x5101)) return 0;
    uint8_t serial[qx::kSerialSize];
    token.GetSerialNumber(serial);
    uint8_t oem[4];
    token.GetOEM_ID(oem);
    CK_ULONG count = 0;
    if (token.GetMechanismList(nullptr, &count) == CKR_OK && count < 4096) {
        std::vector<CK_MECHANISM_TYPE> list(count);
        token.GetMechanismList(list.data(), &count);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_MECHANISM_INFO info;
            token.GetMechanismInfo(list[i], &info);
        }
    }
    CK_TOKEN_INFO info;
    token.GetTokenInfo(&info);
    uint32_t free = 0;
    token.GetFreePublicSize(&free);
    return 0;
}
