// Test client for log-ins racing across processes: finds the emulated token
// through the production monitor, prints "ready", waits for GOFILE, then
// runs ROUNDS rounds and prints what went wrong.
//   pin_race_client BUS GOFILE ROUNDS PIN login   log in and out with PIN
//   pin_race_client BUS GOFILE ROUNDS PIN draw    draw random bytes, log in, ask the tries left, log out
//   pin_race_client BUS tries                     the user PIN's tries left and maximum
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "tests/support/token_sink.h"
#include "token/token_zarq.h"

namespace {

uint32_t Tries(qx::IAuthManager* auth, bool maximum)
{
    uint32_t n = 0;
    const CK_RV rv = maximum ? auth->GetAuthMaxTries(qx::kUserPinRef, &n) : auth->GetAuthLeftTries(qx::kUserPinRef, &n);
    return rv == CKR_OK ? n : 0xFFFF;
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
    qx::IAuthManager* auth = t != nullptr ? t->GetAuthManager() : nullptr;
    if (auth == nullptr) return 4;
    if (std::strcmp(argv[2], "tries") == 0) {
        std::printf("left=%u max=%u\n", Tries(auth, false), Tries(auth, true));
        return 0;
    }
    if (argc < 6) return 2;
    const char* go = argv[2];
    const long rounds = std::strtol(argv[3], nullptr, 10);
    const std::string pin = argv[4];
    const bool draw = std::strcmp(argv[5], "draw") == 0;
    const uint32_t maximum = Tries(auth, true);

    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 3000 && access(go, F_OK) != 0; ++i) usleep(10000);

    long loginFailures = 0, randomFailures = 0;
    uint32_t fewestTries = maximum;
    CK_RV firstFailure = CKR_OK;
    for (long i = 0; i < rounds; ++i) {
        if (draw) {
            uint8_t bytes[24];
            randomFailures += t->GenerateRandom(bytes, sizeof(bytes)) != CKR_OK;
        }
        const CK_RV rv =
            auth->Authenticate(qx::kUserPinRef, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), 0);
        if (rv != CKR_OK) {
            ++loginFailures;
            if (firstFailure == CKR_OK) firstFailure = rv;
        }
        if (draw) fewestTries = std::min(fewestTries, Tries(auth, false));
        auth->Deauthenticate(qx::kUserPinRef);
    }
    std::printf("max=%u logins_failed=%ld first_failure=%lX random_failed=%ld fewest_tries=%u\n", maximum,
                loginFailures, firstFailure, randomFailures, fewestTries);
    return 0;
}
