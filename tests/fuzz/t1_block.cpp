// The host side of T=1 against a card whose reply blocks come from the input:
// byte 0 picks the checksum and the response capacity, then each reply block
// has a one-byte length before it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/monitor/t1.h"
#include "tests/fuzz/chunks.h"

namespace {

class ScriptedPort : public qx::T1Port {
public:
    explicit ScriptedPort(qxfuzz::Chunks& in) : in_(in) {}
    int XcvBlock(uint8_t* block, size_t len, size_t cap, uint8_t) override
    {
        if (in_.Empty()) return -1;
        const std::vector<uint8_t> reply = in_.Short();
        if (reply.size() > cap) return -1;
        if (!reply.empty()) std::memcpy(block, reply.data(), reply.size());
        return static_cast<int>(reply.size());
    }

private:
    qxfuzz::Chunks& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    const uint8_t mode = in.Byte();
    qx::t1_state_t t1;
    qx::t1_init(&t1);
    if (mode & 1) qx::t1_set_param(&t1, qx::T1_PARAM_CHECKSUM_CRC, 0);
    qx::t1_set_param(&t1, qx::T1_PARAM_IFSC, 16 + (mode >> 4) * 15);
    ScriptedPort port(in);
    // A command long enough to be chained over several I-blocks.
    std::vector<uint8_t> apdu(5 + ((mode >> 1) & 7) * 40, 0xA5);
    apdu[0] = 0x00;
    apdu[1] = 0xB0;
    const size_t capacity = ((mode >> 1) & 1) ? 258 : 40;
    std::vector<uint8_t> response(capacity);
    const int n = qx::t1_transceive(&t1, 0, apdu.data(), apdu.size(), response.data(), response.size(), &port);
    if (n > static_cast<int>(capacity)) std::abort();
    if (mode & 0x08) qx::t1_resynch(&t1, &port);
    return 0;
}
