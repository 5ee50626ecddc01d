// A Cryptoki application that ends with exit() while the module is still in
// use, for the process-exit tests. It loads the module given as its first
// argument, logs in on slot 1, runs one scenario, prints one line of
// "key=value" words and calls exit(0):
//   churn THREADS   THREADS threads create and destroy token data objects in a
//                   loop; the main thread exits once each has tried a few
//   exit-handler    an exit handler registered before the module was loaded
//                   closes all sessions of slot 1 and finalises; it prints
//                   what the two calls answered
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/cryptoki.h"
#include "tests/support/token_pins.h"

namespace {

constexpr CK_SLOT_ID kSlot = 1;
// Create-and-destroy rounds each thread tries before the main thread exits.
constexpr unsigned kRoundsBeforeExit = 3;

CK_FUNCTION_LIST_PTR g_f = nullptr;

CK_RV Load(const char* path)
{
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (getList == nullptr || getList(&g_f) != CKR_OK) return CKR_GENERAL_ERROR;
    return g_f->C_Initialize(nullptr);
}

CK_RV OpenUserSession(CK_SESSION_HANDLE* session)
{
    CK_RV rv = g_f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
    if (rv != CKR_OK) return rv;
    std::string pin = harness::kUserPin;
    return g_f->C_Login(*session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), CK_ULONG(pin.size()));
}

std::atomic<unsigned> g_created{0};

// Creates and destroys one token data object after another until the
// process ends; `rounds` counts the tries, g_created the objects made.
void Churn(CK_SESSION_HANDLE session, int thread, std::atomic<unsigned>* rounds)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "exit-churn-" + std::to_string(thread);
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                           {CKA_VALUE, const_cast<char*>("v"), 1}};
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (g_f->C_CreateObject(session, data, sizeof data / sizeof data[0], &object) == CKR_OK) {
            ++g_created;
            g_f->C_DestroyObject(session, object);
        }
        ++*rounds;
    }
}

void CloseAndFinalize()
{
    const CK_RV closed = g_f->C_CloseAllSessions(kSlot);
    const CK_RV finalized = g_f->C_Finalize(nullptr);
    std::printf("close=%lx finalize=%lx\n", closed, finalized);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string scenario = argv[2];
    if (scenario == "exit-handler") std::atexit(CloseAndFinalize);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = Load(argv[1]);
    if (rv == CKR_OK) rv = OpenUserSession(&session);
    if (rv != CKR_OK) {
        std::printf("rv=%lx\n", rv);
        return 3;
    }
    // In main's scope: exit() leaves it to the threads that still count in it.
    const int threads = scenario == "churn" && argc > 3 ? std::atoi(argv[3]) : 1;
    std::vector<std::atomic<unsigned>> rounds(size_t(threads > 0 ? threads : 0));
    if (scenario == "churn") {
        for (int i = 0; i < threads; ++i) std::thread(Churn, session, i, &rounds[size_t(i)]).detach();
        for (auto& done : rounds) {
            while (done < kRoundsBeforeExit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::printf("churning=%d created=%u\n", threads, g_created.load());
    } else if (scenario != "exit-handler") {
        return 2;
    }
    std::fflush(stdout);
    std::exit(0);
}
