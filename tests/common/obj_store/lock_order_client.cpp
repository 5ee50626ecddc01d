// Test client for the lock order across processes: finds the emulated token
// through the production monitor, prints "ready", then runs ROUNDS rounds in
// step with its peer through marker files in DIR.
//   lock_order_client BUS DIR ROUNDS MODE holder PIN
//       each round: make the cache forget its files, take the token lock,
//       wait until the peer waits for it, then do card work that needs the
//       file cache (MODE login: a PIN log-in; MODE store: a store refresh)
//   lock_order_client BUS DIR ROUNDS MODE reader
//       each round: once the holder has the lock, read a file the cache must
//       fetch from the card (MODE login: the container map through the file
//       system; MODE store: a store refresh)
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/fs/ifile_cache.h"
#include "common/fs/ifile_system.h"
#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "common/obj_store/istore.h"
#include "platform/process_mutex.h"
#include "tests/support/token_sink.h"
#include "token/token_zarq.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Touch(const std::string& path) { std::ofstream(path).put('1'); }

// Waits without bound: a deadlock of the code under test shows as a hang
// that the test runner's time-out ends.
void WaitFor(const std::string& path)
{
    while (!Exists(path)) usleep(200);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) return 2;
    const std::string bus = std::string(":") + argv[1];
    const std::string dir = argv[2];
    const long rounds = std::strtol(argv[3], nullptr, 10);
    const bool store = std::strcmp(argv[4], "store") == 0;
    const bool holder = std::strcmp(argv[5], "holder") == 0;
    if (holder && argc < 7) return 2;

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
    qx::IFileSystem* fs = t != nullptr ? t->GetFileSystem() : nullptr;
    qx::IStore* objects = t != nullptr ? t->GetStore() : nullptr;
    if (auth == nullptr || fs == nullptr || objects == nullptr || t->GetFileCache() == nullptr) return 4;
    qx::CProcessMutex tokenMutex;
    if (tokenMutex.Open(qx::kTokenMutexPrefix + t->GetSymbolLink()) != 0) return 5;

    std::printf("ready\n");
    std::fflush(stdout);
    WaitFor(dir + "/go");

    long failed = 0, done = 0;
    CK_RV firstFailure = CKR_OK;
    auto note = [&](CK_RV rv) {
        if (rv == CKR_OK) return;
        ++failed;
        if (firstFailure == CKR_OK) firstFailure = rv;
    };
    for (long r = 0; r < rounds; ++r) {
        const std::string locked = dir + "/locked." + std::to_string(r);
        const std::string finished = dir + "/done." + std::to_string(r);
        if (holder) {
            note(t->GetFileCache()->ForgetAll());
            if (t->Lock() != CKR_OK) {
                note(CKR_CANT_LOCK);
                break;
            }
            Touch(locked);
            while (!tokenMutex.HasWaiters()) usleep(200);
            if (store) {
                note(objects->CheckUpdate(false));
            } else {
                note(auth->Authenticate(qx::kUserPinRef, reinterpret_cast<const uint8_t*>(argv[6]),
                                        std::strlen(argv[6]), 0));
                note(auth->Deauthenticate(qx::kUserPinRef));
            }
            t->Unlock();
            WaitFor(finished);
        } else {
            WaitFor(locked);
            if (store) {
                note(objects->CheckUpdate(false));
            } else {
                std::vector<uint8_t> bytes;
                uint32_t cookie = 0;
                note(fs->ReadFile("mscp", "cmapfile", 0, bytes, cookie));
            }
            Touch(finished);
        }
        ++done;
    }
    std::printf("rounds=%ld failed=%ld first_failure=%lX\n", done, failed, firstFailure);
    return 0;
}
