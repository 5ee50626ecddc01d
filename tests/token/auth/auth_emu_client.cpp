// Test client: finds the emulated token through the production monitor, logs
// the user in, writes a file under the user condition, then waits for GOFILE
// (meanwhile another process power-cycles the card) and writes it again.
//   auth_emu_client BUS GOFILE PIN
//   auth_emu_client BUS idle        brings the reader up (powers the card again), sends nothing
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "tests/support/token_sink.h"
#include "token/token_zarq.h"

namespace {

void Print(const char* what, unsigned long value)
{
    std::printf("%s=%lX\n", what, value);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string bus = std::string(":") + argv[1];
    harness::TokenSink sink;
    std::unique_ptr<qx::ReaderContext> ctx(new qx::ReaderContext(&sink));
    if (ctx->PopulateAll() != 0) return 3;
    qx::CTokenZarq* t = nullptr;
    for (auto& token : sink.tokens) {
        const std::string name = token->GetSymbolLink();
        if (name.size() > bus.size() && name.compare(name.size() - bus.size(), bus.size(), bus) == 0)
            t = dynamic_cast<qx::CTokenZarq*>(token.get());
    }
    if (t == nullptr || t->GetAuthManager() == nullptr) return 4;
    if (std::strcmp(argv[2], "idle") == 0) return 0;
    if (argc < 4) return 2;
    const std::string pin = argv[3];
    Print("login", t->GetAuthManager()->Authenticate(qx::kUserPinRef, reinterpret_cast<const uint8_t*>(pin.data()),
                                                     pin.size(), 0));
    const uint8_t first[4] = {0x11, 0x22, 0x33, 0x44};
    Print("write1", t->WriteBinary(0x2400, 0, first, 4));
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 2000 && access(argv[2], F_OK) != 0; ++i) usleep(10000);
    const uint8_t second[4] = {0x55, 0x66, 0x77, 0x88};
    Print("write2", t->WriteBinary(0x2400, 0, second, 4));
    Print("loggedin", t->IsLogIn() ? 1 : 0);
    uint8_t back[4] = {};
    Print("read", t->ReadBinary(0x2400, back, 0, 4));
    Print("same", std::memcmp(back, second, 4) == 0 ? 1 : 0);
    return 0;
}
