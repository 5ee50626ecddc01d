// A Cryptoki application that ends with exit() while the module is still in
// use, for the process-exit tests. It loads the module given as its first
// argument, logs in on slot 1, runs one scenario, prints one line of
// "key=value" words and calls exit(0):
//   churn THREADS   THREADS threads create and destroy token data objects in a
//                   loop; the main thread exits once each has tried a few. An
//                   exit handler registered before the module was loaded
//                   prints how long the module's stop took (stop_ms), lets
//                   the threads go on a while, and prints how many calls they
//                   began after that stop and the module still carried out
//                   (late_ok)
//   exit-handler    an exit handler registered before the module was loaded
//                   closes all sessions of slot 1 and finalises; it prints
//                   what the two calls answered
//   fork-child      while a thread waits in C_WaitForSlotEvent, a child is
//                   forked that exits at once without a module call; prints
//                   how long the child's exit took (child_exit_ms)
//   signal-exit     SIGALRM interrupts this thread's blocking
//                   C_WaitForSlotEvent and its handler exits
//   lines           one reply line per input line: "begin" opens a vendor
//                   transaction on slot 1 in this thread, "begin-thread" in a
//                   thread that keeps it and sleeps, "exit" exits
// Before its exit() each prints exit_from=<CLOCK_MONOTONIC milliseconds>.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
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
// The vendor transaction's begin (entry 14 of the auxiliary list).
using TransactionFn = CK_RV (*)(CK_SLOT_ID);
TransactionFn g_beginTransaction = nullptr;

CK_RV Load(const char* path)
{
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (getList == nullptr || getList(&g_f) != CKR_OK) return CKR_GENERAL_ERROR;
    auto getAux = reinterpret_cast<CK_RV (*)(void**)>(dlsym(module, "E_GetAuxFunctionList"));
    void* aux = nullptr;
    if (getAux == nullptr || getAux(&aux) != CKR_OK) return CKR_GENERAL_ERROR;
    // Two version bytes, then the entries.
    std::memcpy(&g_beginTransaction, static_cast<const char*>(aux) + 2 + 14 * sizeof(void*), sizeof(void*));
    return g_f->C_Initialize(nullptr);
}

long long MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Prints exit_from=<ms> with write() alone, so a signal handler may use it.
void PrintExitFrom()
{
    unsigned long long ms = (unsigned long long)MonotonicMs();
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + ms % 10);
        ms /= 10;
    } while (ms != 0);
    char line[40] = "exit_from=";
    size_t at = std::strlen(line);
    while (n > 0) line[at++] = digits[--n];
    line[at++] = '\n';
    if (write(STDOUT_FILENO, line, at) < 0) _exit(4);
}

void ExitOnAlarm(int)
{
    PrintExitFrom();
    std::exit(0);
}

CK_RV OpenUserSession(CK_SESSION_HANDLE* session)
{
    CK_RV rv = g_f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
    if (rv != CKR_OK) return rv;
    std::string pin = harness::kUserPin;
    return g_f->C_Login(*session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), CK_ULONG(pin.size()));
}

std::atomic<unsigned> g_created{0};
// Set once the module's exit handler has run; the calls begun after it that
// the module carried out.
std::atomic<bool> g_moduleStopped{false};
std::atomic<unsigned> g_lateOk{0};
long long g_exitFromMs = 0;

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
        const bool late = g_moduleStopped;
        if (g_f->C_CreateObject(session, data, sizeof data / sizeof data[0], &object) == CKR_OK) {
            ++g_created;
            if (late) ++g_lateOk;
            g_f->C_DestroyObject(session, object);
        }
        ++*rounds;
    }
}

// Takes the insertions the initialisation queued, then blocks in
// C_WaitForSlotEvent until the exit stops the module (the emulator raises no
// slot event meanwhile).
void WaitForSlotEvent()
{
    CK_SLOT_ID slot = 0;
    while (g_f->C_WaitForSlotEvent(0, &slot, nullptr) == CKR_OK) {}
}

// How long a child forked now, that never calls the module, takes to exit.
long ForkedChildExitMs()
{
    const pid_t pid = fork();
    if (pid == 0) std::exit(0);
    const auto from = std::chrono::steady_clock::now();
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
}

// Answers the input lines of the "lines" scenario until its end.
void AnswerLines()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "begin") {
            std::printf("begin=%lx\n", g_beginTransaction(kSlot));
        } else if (line == "begin-thread") {
            std::atomic<long> rv{-1};
            std::thread([&rv] {
                rv = long(g_beginTransaction(kSlot));
                // Keeps the transaction open until the process ends.
                for (;;) pause();
            }).detach();
            while (rv < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::printf("begin=%lx\n", rv.load());
        } else if (line == "exit") {
            std::fflush(stdout);
            PrintExitFrom();
            std::exit(0);
        } else {
            std::printf("unknown=%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
}

// Runs right after the module's exit handler (exit handlers run in reverse).
void ReportCallsAfterStop()
{
    const long long stopMs = MonotonicMs() - g_exitFromMs;
    g_moduleStopped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("stop_ms=%lld late_ok=%u\n", stopMs, g_lateOk.load());
    std::fflush(stdout);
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
    if (scenario == "churn") std::atexit(ReportCallsAfterStop);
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
    } else if (scenario == "fork-child") {
        std::thread(WaitForSlotEvent).detach();
        // Well inside the wait by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::printf("child_exit_ms=%ld\n", ForkedChildExitMs());
    } else if (scenario == "signal-exit") {
        signal(SIGALRM, ExitOnAlarm);
        alarm(1);
        WaitForSlotEvent();
        std::printf("wait-ended\n");
    } else if (scenario == "lines") {
        std::printf("ready\n");
        std::fflush(stdout);
        AnswerLines();
    } else if (scenario != "exit-handler") {
        return 2;
    }
    std::fflush(stdout);
    g_exitFromMs = MonotonicMs();
    PrintExitFrom();
    std::exit(0);
}
