// Several processes on the emulated token through the built module (this
// binary runs under "zarq-emu run"): children made by fork start a module of
// their own and leave the parent's intact, two processes stay coherent,
// concurrent initialisation keeps the count rules, and real clients' thread
// and fork tests pass.
//
// The other processes of the multi-process tests are this binary started
// again with a role ("--role NAME ARGS..."); only the tests of fork itself
// fork. A fork in a process whose module threads run is not safe under the
// address sanitizer's allocator, a new program is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/card/state_codec.h"
#include "platform/cryptoki.h"
#include "tests/support/emu_harness.h"
#include "tests/support/p11_fixtures.h"
#include "tests/support/pid_namespace.h"

extern char** environ;

namespace {

using harness::Bytes;
using harness::Hex;
using harness::kP256;
using harness::kUserPin;
using namespace harness::testkey;

CK_FUNCTION_LIST_PTR p11 = nullptr;
using WaitForSlotEventFn = CK_RV (*)(CK_FLAGS, CK_ULONG_PTR, CK_ULONG_PTR, CK_ULONG_PTR, CK_VOID_PTR);
WaitForSlotEventFn waitForSlotEvent = nullptr;
void* auxList = nullptr;

// Entry `index` of the vendor function list (two version bytes, then the entries).
template <typename Fn>
Fn Aux(int index)
{
    void* entry = nullptr;
    std::memcpy(&entry, static_cast<uint8_t*>(auxList) + 2 + index * sizeof(void*), sizeof entry);
    return reinterpret_cast<Fn>(entry);
}

const char kOtherPin[] = "23456789";
constexpr CK_SLOT_ID kSlot = 1;
constexpr int kAuxLowLevelInit = 0, kAuxWaitForSlotEvent = 3, kAuxBeginTransaction = 14, kAuxEndTransaction = 16;
constexpr CK_ULONG kEventObjectAdded = 3, kEventObjectRemoved = 4, kEventPinChanged = 6;
constexpr CK_ULONG kEventStoreBegin = 259, kEventStoreOk = 260;
constexpr CK_ULONG kEventKeyPairBegin = 262, kEventKeyPairOk = 263;
constexpr CK_ULONG kEventLowLevelInitBegin = 265, kEventLowLevelInitOk = 266;

CK_BBOOL kTrue = CK_TRUE;
CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY, kPublicClass = CKO_PUBLIC_KEY, kDataClass = CKO_DATA;
CK_KEY_TYPE kRsa = CKK_RSA;

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    return {type, const_cast<void*>(value), len};
}

CK_RV CreateRsaPrivate(CK_SESSION_HANDLE s, const Bytes& id, bool token, CK_OBJECT_HANDLE* h)
{
    CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kPrivateClass, sizeof kPrivateClass),
                        Attr(CKA_KEY_TYPE, &kRsa, sizeof kRsa),
                        Attr(CKA_TOKEN, &onToken, 1),
                        Attr(CKA_ID, id.data(), id.size()),
                        Attr(CKA_MODULUS, kN.data(), kN.size()),
                        Attr(CKA_PUBLIC_EXPONENT, kE.data(), kE.size()),
                        Attr(CKA_PRIVATE_EXPONENT, kD.data(), kD.size()),
                        Attr(CKA_PRIME_1, kP.data(), kP.size()),
                        Attr(CKA_PRIME_2, kQ.data(), kQ.size()),
                        Attr(CKA_EXPONENT_1, kDp.data(), kDp.size()),
                        Attr(CKA_EXPONENT_2, kDq.data(), kDq.size()),
                        Attr(CKA_COEFFICIENT, kQi.data(), kQi.size())};
    return p11->C_CreateObject(s, t, sizeof t / sizeof t[0], h);
}

CK_RV CreateRsaPublic(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h)
{
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kPublicClass, sizeof kPublicClass), Attr(CKA_KEY_TYPE, &kRsa, sizeof kRsa),
                        Attr(CKA_TOKEN, &no, 1), Attr(CKA_MODULUS, kN.data(), kN.size()),
                        Attr(CKA_PUBLIC_EXPONENT, kE.data(), kE.size())};
    return p11->C_CreateObject(s, t, sizeof t / sizeof t[0], h);
}

CK_RV CreateTokenData(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_HANDLE* h)
{
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass), Attr(CKA_TOKEN, &kTrue, 1),
                        Attr(CKA_LABEL, label.data(), label.size()), Attr(CKA_VALUE, "v", 1)};
    return p11->C_CreateObject(s, t, sizeof t / sizeof t[0], h);
}

CK_RV CreateSessionData(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_HANDLE* h)
{
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass), Attr(CKA_TOKEN, &no, 1),
                        Attr(CKA_LABEL, label.data(), label.size()), Attr(CKA_VALUE, "v", 1)};
    return p11->C_CreateObject(s, t, sizeof t / sizeof t[0], h);
}

// A P-256 pair made by the card, both halves on the token.
const Bytes kPairId{'p', 'a', 'i', 'r'};

CK_RV GenerateTokenEcPair(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv)
{
    CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_EC_PARAMS, kP256.data(), kP256.size()),
                           Attr(CKA_ID, kPairId.data(), kPairId.size())};
    CK_ATTRIBUTE prvT[] = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_SIGN, &kTrue, 1),
                           Attr(CKA_ID, kPairId.data(), kPairId.size())};
    return p11->C_GenerateKeyPair(s, &m, pubT, 3, prvT, 3, pub, prv);
}

CK_RV LogIn(CK_SESSION_HANDLE s, const char* pin = kUserPin)
{
    return p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
}

CK_RV SetPin(CK_SESSION_HANDLE s, const char* from, const char* to)
{
    return p11->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(from)), std::strlen(from),
                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(to)), std::strlen(to));
}

// The objects whose attribute `type` equals `value`, as the session sees them.
std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len)
{
    CK_ATTRIBUTE t[] = {Attr(type, value, len)};
    return harness::FindAll(p11, s, t, 1);
}

CK_RV SignOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, Bytes* signature)
{
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = p11->C_SignInit(s, &m, key);
    if (rv != CKR_OK) return rv;
    Bytes data{'f', 'o', 'r', 'k'};
    signature->assign(256, 0);
    CK_ULONG n = signature->size();
    rv = p11->C_Sign(s, data.data(), data.size(), signature->data(), &n);
    signature->resize(n);
    return rv;
}

CK_RV VerifyOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, Bytes signature)
{
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = p11->C_VerifyInit(s, &m, key);
    if (rv != CKR_OK) return rv;
    Bytes data{'f', 'o', 'r', 'k'};
    return p11->C_Verify(s, data.data(), data.size(), signature.data(), signature.size());
}

CK_STATE SessionState(CK_SESSION_HANDLE s)
{
    CK_SESSION_INFO info{};
    return p11->C_GetSessionInfo(s, &info) == CKR_OK ? info.state : ~CK_STATE(0);
}

std::string Mismatch(const char* what, CK_RV got, CK_RV want)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s: 0x%lx, expected 0x%lx", what, got, want);
    return text;
}

// In a child process: returns the failure from the enclosing function.
#define CHILD_EXPECT(call, want)                                            \
    do {                                                                    \
        const CK_RV got_ = (call);                                          \
        if (got_ != CK_RV(want)) return Mismatch(#call, got_, CK_RV(want)); \
    } while (0)

// The module's functions in this process (the test's or a role's).
std::string LoadModuleFunctions()
{
    std::string error;
    p11 = harness::LoadModule(&error);
    if (p11 == nullptr) return error;
    using GetAuxFn = CK_RV (*)(void**);
    auto getAux = reinterpret_cast<GetAuxFn>(harness::ModuleSymbol("E_GetAuxFunctionList"));
    if (getAux == nullptr || getAux(&auxList) != CKR_OK) return "no vendor function list";
    waitForSlotEvent = Aux<WaitForSlotEventFn>(kAuxWaitForSlotEvent);
    return waitForSlotEvent != nullptr ? std::string() : std::string("no vendor slot-event wait");
}

// A role's descriptors in its process: its result, and one pipe each way.
constexpr int kResultFd = 3, kFromParentFd = 4, kToParentFd = 5;
constexpr char kRoleFlag[] = "--role";

// Another process on the token: either this binary started again in a role
// (see RunRole), or, for the tests of fork itself, a child made by fork that
// runs `body`. Either ends with exit(), as an application would (the
// module's exit handlers run); what went wrong comes back through a pipe,
// empty when nothing did. Each has a pipe from its parent and one to it.
struct ChildResult {
    std::string failure;
    int status = -1;
};

// The role did all it was to do and ended with status 0.
void ExpectPassed(const ChildResult& result)
{
    EXPECT_EQ(result.failure, "");
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
}

class Child {
public:
    // launcher: a command that runs the role's program given after it (say,
    // in a pid namespace of its own).
    Child(const std::string& role, const std::vector<std::string>& args, const std::vector<std::string>& launcher = {})
    {
        int result[2], down[2], up[2];
        if (pipe2(result, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {launcher.empty() ? "/proc/self/exe" : self, kRoleFlag, role});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(&a[0]);
        raw.push_back(nullptr);
        // The role's ends move to fixed numbers (from copies above them, so
        // that no move overwrites another's source); every other descriptor
        // of the pipes closes on exec.
        const int ends[3] = {fcntl(result[1], F_DUPFD_CLOEXEC, 10), fcntl(down[0], F_DUPFD_CLOEXEC, 10),
                             fcntl(up[1], F_DUPFD_CLOEXEC, 10)};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], kResultFd);
        posix_spawn_file_actions_adddup2(&actions, ends[1], kFromParentFd);
        posix_spawn_file_actions_adddup2(&actions, ends[2], kToParentFd);
        const char* program = launcher.empty() ? self : launcher.front().c_str();
        if (posix_spawn(&pid_, program, &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int end : ends) close(end);
        Keep(result, down, up);
    }

    explicit Child(const std::function<std::string(int fromParent, int toParent)>& body)
    {
        int result[2], down[2], up[2];
        if (pipe(result) != 0 || pipe(down) != 0 || pipe(up) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(result[0]);
            close(down[1]);
            close(up[0]);
            const std::string failure = body(down[0], up[1]);
            if (!failure.empty() && write(result[1], failure.data(), failure.size()) < 0) std::_Exit(3);
            close(result[1]);
            std::exit(failure.empty() ? 0 : 1);
        }
        Keep(result, down, up);
    }
    ~Child() { Wait(); }

    void Kill(int signal)
    {
        if (pid_ > 0) kill(pid_, signal);
    }
    // One byte to the child / from the child: false when the other end ended.
    bool Send(char c) { return write(toChild_, &c, 1) == 1; }
    bool Receive(char* c) { return read(fromChild_, c, 1) == 1; }
    // Everything the child writes to its parent from now until it ends.
    std::string ReceiveAll()
    {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = read(fromChild_, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        return text;
    }

    ChildResult Wait()
    {
        if (pid_ <= 0) return done_;
        close(toChild_);
        char buffer[512];
        ssize_t n;
        while ((n = read(result_, buffer, sizeof buffer)) > 0) done_.failure.append(buffer, size_t(n));
        close(result_);
        close(fromChild_);
        waitpid(pid_, &done_.status, 0);
        pid_ = -1;
        return done_;
    }

private:
    // The parent's ends of the three pipes.
    void Keep(const int result[2], const int down[2], const int up[2])
    {
        close(result[1]);
        close(down[0]);
        close(up[1]);
        result_ = result[0];
        toChild_ = down[1];
        fromChild_ = up[0];
    }

    pid_t pid_ = -1;
    int result_ = -1, toChild_ = -1, fromChild_ = -1;
    ChildResult done_;
};

bool Receive(int fd, char expected)
{
    char c = 0;
    return read(fd, &c, 1) == 1 && c == expected;
}

bool Send(int fd, char c) { return write(fd, &c, 1) == 1; }

// Waits for `event` on the token's slot through the vendor wait (non-blocking
// polls, so that a lost event ends with a message rather than a hang); the
// events seen before it are kept in `seen`.
bool AwaitEvent(CK_ULONG event, CK_ULONG* value, std::vector<CK_ULONG>* seen)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        CK_ULONG slot = 0, got = 0, v = 0;
        const CK_RV rv = waitForSlotEvent(CKF_DONT_BLOCK, &slot, &got, &v, nullptr);
        if (rv == CKR_OK) {
            seen->push_back(got);
            if (got == event) {
                *value = v;
                return true;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

template <typename Condition>
bool Eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class MultiProcessEmu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A child that ended early must fail its test, not end this process.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(LoadModuleFunctions(), "");
    }

    // Each test starts and ends with the module not initialised in this process.
    void TearDown() override
    {
        // Finalising keeps sessions and log-in: close them first.
        p11->C_CloseAllSessions(kSlot);
        while (p11->C_Finalize(nullptr) == CKR_OK) {}
    }

    CK_SESSION_HANDLE OpenUserSession()
    {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        EXPECT_EQ(LogIn(s), CKR_OK);
        return s;
    }
};

TEST_F(MultiProcessEmu, ForkedChildStartsAfreshAndLeavesTheParentLoggedIn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "fork in a process whose module threads run hangs in the address sanitizer's allocator";
#endif
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = OpenUserSession();
    const Bytes id{'f', 'o', 'r', 'k', 0x01};
    CK_OBJECT_HANDLE key = 0, pub = 0;
    ASSERT_EQ(CreateRsaPrivate(s, id, true, &key), CKR_OK);
    ASSERT_EQ(CreateRsaPublic(s, &pub), CKR_OK);

    // A child that never touches the module ends without waiting for the
    // parent's threads, which fork did not copy.
    ChildResult quiet = Child([](int, int) { return std::string(); }).Wait();
    ExpectPassed(quiet);

    ChildResult child =
        Child([&](int, int) -> std::string {
            CK_INFO info;
            CHILD_EXPECT(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
            CHILD_EXPECT(SessionState(s), ~CK_STATE(0));
            CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
            CK_SESSION_INFO sessionInfo;
            CHILD_EXPECT(p11->C_GetSessionInfo(s, &sessionInfo), CKR_SESSION_HANDLE_INVALID);
            CK_SESSION_HANDLE own = 0;
            CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own),
                         CKR_OK);
            CHILD_EXPECT(SessionState(own), CKS_RW_PUBLIC_SESSION);
            CHILD_EXPECT(LogIn(own), CKR_OK);
            const auto keys = Find(own, CKA_ID, id.data(), id.size());
            CHILD_EXPECT(keys.size(), 1);
            Bytes signature;
            CHILD_EXPECT(SignOnce(own, keys[0], &signature), CKR_OK);
            CK_OBJECT_HANDLE ownPub = 0;
            CHILD_EXPECT(CreateRsaPublic(own, &ownPub), CKR_OK);
            CHILD_EXPECT(VerifyOnce(own, ownPub, signature), CKR_OK);
            CHILD_EXPECT(p11->C_Finalize(nullptr), CKR_OK);
            return std::string();
        }).Wait();
    ExpectPassed(child);

    // The parent's session is still logged in and signs.
    EXPECT_EQ(SessionState(s), CKS_RW_USER_FUNCTIONS);
    Bytes signature;
    ASSERT_EQ(SignOnce(s, key, &signature), CKR_OK);
    EXPECT_EQ(VerifyOnce(s, pub, signature), CKR_OK);

    // Its notifier entry survived the child: a PIN change in a third process logs it off.
    ChildResult third =
        Child([](int, int) -> std::string {
            CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
            CK_SESSION_HANDLE own = 0;
            CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own),
                         CKR_OK);
            CHILD_EXPECT(LogIn(own), CKR_OK);
            CHILD_EXPECT(SetPin(own, kUserPin, kOtherPin), CKR_OK);
            CHILD_EXPECT(SetPin(own, kOtherPin, kUserPin), CKR_OK);
            return std::string();
        }).Wait();
    EXPECT_EQ(third.failure, "");
    EXPECT_EQ(SessionState(s), CKS_RW_PUBLIC_SESSION);

    ASSERT_EQ(LogIn(s), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(s, key), CKR_OK);
    EXPECT_EQ(p11->C_CloseAllSessions(kSlot), CKR_OK);
}

TEST_F(MultiProcessEmu, ChildThatInitialisesSeesUnplugAsRemovalAndReplugAsAWorkingToken)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "fork in a process whose module threads run hangs in the address sanitizer's allocator";
#endif
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(kSlot, &info), CKR_OK);
    ChildResult child =
        Child([](int, int) -> std::string {
            CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
            CK_TOKEN_INFO tokenInfo;
            CHILD_EXPECT(p11->C_GetTokenInfo(kSlot, &tokenInfo), CKR_OK);
            const harness::Emulator emu = harness::Emulator::Current();
            emu.Control("unplug");
            const bool gone = Eventually([] {
                CK_SLOT_INFO slotInfo;
                return p11->C_GetSlotInfo(kSlot, &slotInfo) == CKR_OK && (slotInfo.flags & CKF_TOKEN_PRESENT) == 0;
            });
            emu.Control("plug");
            if (!gone) return std::string("the child never saw the removal");
            if (!Eventually([&] { return p11->C_GetTokenInfo(kSlot, &tokenInfo) == CKR_OK; }))
                return std::string("the child never saw the token again");
            CK_SESSION_HANDLE own = 0;
            CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
            CHILD_EXPECT(LogIn(own), CKR_OK);
            CHILD_EXPECT(p11->C_Finalize(nullptr), CKR_OK);
            return std::string();
        }).Wait();
    EXPECT_EQ(child.failure, "");
    EXPECT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(kSlot, &info) == CKR_OK; }));
}

const std::string kSeenLabel = "seen by the other process";

// B of the two-process test: each step answers with one byte once it has
// checked what A did.
std::string Observer(const std::vector<std::string>&, int fromA, int toA)
{
    CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE own = 0;
    CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own), CKR_OK);
    CHILD_EXPECT(LogIn(own), CKR_OK);
    CK_ULONG value = 0;
    std::vector<CK_ULONG> seen;
    // A thread's event queue begins with its first wait: empty it now.
    CK_ULONG slot = 0, event = 0;
    while (waitForSlotEvent(CKF_DONT_BLOCK, &slot, &event, &value, nullptr) == CKR_OK) {}
    if (!Send(toA, 'r') || !Receive(fromA, 'c')) return std::string("A went away");
    if (!AwaitEvent(kEventObjectAdded, &value, &seen)) {
        std::string text = "no object-added event; seen:";
        for (CK_ULONG e : seen) text += " " + std::to_string(e);
        return text;
    }
    if (seen.size() < 3 || seen[seen.size() - 3] != kEventStoreBegin || seen[seen.size() - 2] != kEventStoreOk)
        return std::string("the store events did not come first");
    const auto found = Find(own, CKA_LABEL, kSeenLabel.data(), kSeenLabel.size());
    if (found.size() != 1 || found[0] != value) return std::string("the event's handle is not the one found");
    if (!Send(toA, 'f') || !Receive(fromA, 'd')) return std::string("A went away");
    if (!AwaitEvent(kEventObjectRemoved, &value, &seen)) return std::string("no object-removed event");
    CK_ATTRIBUTE probe = Attr(CKA_LABEL, nullptr, 0);
    CHILD_EXPECT(p11->C_GetAttributeValue(own, found[0], &probe, 1), CKR_OBJECT_HANDLE_INVALID);
    if (!Send(toA, 'g') || !Receive(fromA, 'k')) return std::string("A went away");
    seen.clear();
    if (!AwaitEvent(kEventKeyPairOk, &value, &seen)) return std::string("no key-pair-generated event");
    if (seen.size() < 2 || seen[seen.size() - 2] != kEventKeyPairBegin)
        return std::string("the key-pair begin did not come first");
    if (!Eventually([&] { return Find(own, CKA_ID, kPairId.data(), kPairId.size()).size() == 2; }))
        return std::string("the generated pair never appeared");
    if (!Send(toA, 'h') || !Receive(fromA, 'p')) return std::string("A went away");
    if (!AwaitEvent(kEventPinChanged, &value, &seen)) return std::string("no PIN-changed event");
    CHILD_EXPECT(SessionState(own), CKS_RW_PUBLIC_SESSION);
    return std::string();
}

// A program on the token that waits to be killed.
std::string Crashing(const std::vector<std::string>&, int fromA, int toA)
{
    CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE own = 0;
    CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
    if (!Send(toA, 'r')) return std::string("A went away");
    Receive(fromA, 'x');
    return std::string("not killed");
}

// A role's start: the module, a logged-in session and an empty event queue
// (a thread's queue begins with its first wait).
std::string StartLoggedIn(CK_SESSION_HANDLE* own)
{
    CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
    CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, own), CKR_OK);
    CHILD_EXPECT(LogIn(*own), CKR_OK);
    CK_ULONG slot = 0, event = 0, value = 0;
    while (waitForSlotEvent(CKF_DONT_BLOCK, &slot, &event, &value, nullptr) == CKR_OK) {}
    return std::string();
}

// A logged-in program that A's PIN change must log out.
std::string PinWatcher(const std::vector<std::string>&, int fromA, int toA)
{
    CK_SESSION_HANDLE own = 0;
    const std::string started = StartLoggedIn(&own);
    if (!started.empty()) return started;
    CK_ULONG value = 0;
    if (!Send(toA, 'r') || !Receive(fromA, 'p')) return std::string("A went away");
    std::vector<CK_ULONG> seen;
    if (!AwaitEvent(kEventPinChanged, &value, &seen)) return std::string("no PIN-changed event");
    CHILD_EXPECT(SessionState(own), CKS_RW_PUBLIC_SESSION);
    return std::string();
}

// Sixty programs killed by SIGKILL beside this one (crashes, the OOM killer)
// leave nothing that keeps the next program from hearing of this one's PIN
// change: it is logged out as the PIN changes.
TEST_F(MultiProcessEmu, ProgramsKilledBesideALongLivedOneNeverKeepTheNextFromHearingAPinChange)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    for (int round = 0; round < 6; ++round) {
        std::vector<std::unique_ptr<Child>> batch;
        for (int i = 0; i < 10; ++i) batch.push_back(std::make_unique<Child>("crashing", std::vector<std::string>{}));
        for (auto& child : batch) {
            char c = 0;
            EXPECT_TRUE(child->Receive(&c)) << child->Wait().failure;
            child->Kill(SIGKILL);
            child->Wait();
        }
    }
    Child late("pin-watcher", {});
    char c = 0;
    ASSERT_TRUE(late.Receive(&c)) << late.Wait().failure;
    EXPECT_EQ(SetPin(a, kUserPin, kOtherPin), CKR_OK);
    EXPECT_EQ(SetPin(a, kOtherPin, kUserPin), CKR_OK);
    late.Send('p');
    const ChildResult result = late.Wait();
    ExpectPassed(result);
}

// Fifty logged-in programs of one user, more than the key table records the
// events of, all register: one more program's PIN change logs each out.
TEST_F(MultiProcessEmu, FiftyLiveProgramsAllHearOneMoreProgramsPinChange)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    std::vector<std::unique_ptr<Child>> watchers;
    for (int i = 0; i < 50; ++i) watchers.push_back(std::make_unique<Child>("pin-watcher", std::vector<std::string>{}));
    for (auto& watcher : watchers) {
        char c = 0;
        EXPECT_TRUE(watcher->Receive(&c)) << watcher->Wait().failure;
    }
    EXPECT_EQ(SetPin(a, kUserPin, kOtherPin), CKR_OK);
    EXPECT_EQ(SetPin(a, kOtherPin, kUserPin), CKR_OK);
    for (auto& watcher : watchers) watcher->Send('p');
    for (auto& watcher : watchers) {
        const ChildResult result = watcher->Wait();
        ExpectPassed(result);
    }
}

// B of the stopped-program test: logged in, stopped while A works; once
// continued it sees A's objects and is logged out.
std::string StoppedPeer(const std::vector<std::string>&, int fromA, int toA)
{
    CK_SESSION_HANDLE own = 0;
    const std::string started = StartLoggedIn(&own);
    if (!started.empty()) return started;
    CK_ULONG value = 0;
    if (!Send(toA, 'r') || !Receive(fromA, 'c')) return std::string("A went away");
    std::vector<CK_ULONG> seen;
    if (!AwaitEvent(kEventPinChanged, &value, &seen)) return std::string("no PIN-changed event after the stop");
    CHILD_EXPECT(SessionState(own), CKS_RW_PUBLIC_SESSION);
    if (std::find(seen.begin(), seen.end(), kEventObjectAdded) == seen.end() &&
        !AwaitEvent(kEventObjectAdded, &value, &seen))
        return std::string("no object-added event after the stop");
    CHILD_EXPECT(LogIn(own), CKR_OK);
    CHILD_EXPECT(Find(own, CKA_LABEL, "while-stopped", 13).size(), 3);
    return std::string();
}

// A program stopped (Ctrl-Z, a debugger) while another makes and destroys
// objects and changes the PIN there and back costs that one at most one
// acknowledgement wait (3 s), not one per message; once continued it is
// logged out and hears of the objects, though later messages followed.
TEST_F(MultiProcessEmu, AStoppedProgramCostsOneWaitAndHearsWhatItMissedOnceContinued)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    Child b("stopped-peer", {});
    char c = 0;
    ASSERT_TRUE(b.Receive(&c)) << b.Wait().failure;
    b.Kill(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    std::vector<CK_OBJECT_HANDLE> made;
    for (int i = 0; i < 3; ++i) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CreateTokenData(a, "gone", &h), CKR_OK);
        EXPECT_EQ(p11->C_DestroyObject(a, h), CKR_OK);
    }
    EXPECT_EQ(SetPin(a, kUserPin, kOtherPin), CKR_OK);
    EXPECT_EQ(SetPin(a, kOtherPin, kUserPin), CKR_OK);
    for (int i = 0; i < 3; ++i) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CreateTokenData(a, "while-stopped", &h), CKR_OK);
        made.push_back(h);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // About 25 messages: a wait each would take over 70 s.
    EXPECT_LT(seconds, 30);
    b.Kill(SIGCONT);
    b.Send('c');
    const ChildResult result = b.Wait();
    ExpectPassed(result);
    for (CK_OBJECT_HANDLE h : made) EXPECT_EQ(p11->C_DestroyObject(a, h), CKR_OK);
}

// B of the pid-namespace test: in a namespace of its own, changes the PIN,
// then hears A change it back.
std::string NamespacedPinChanger(const std::vector<std::string>&, int fromA, int toA)
{
    if (getpid() != 1) return std::string("not in a pid namespace of its own");
    CK_SESSION_HANDLE own = 0;
    const std::string started = StartLoggedIn(&own);
    if (!started.empty()) return started;
    CK_ULONG value = 0;
    if (!Send(toA, 'r') || !Receive(fromA, 'c')) return std::string("A went away");
    CHILD_EXPECT(SetPin(own, kUserPin, kOtherPin), CKR_OK);
    if (!Send(toA, 'd') || !Receive(fromA, 'p')) return std::string("A went away");
    std::vector<CK_ULONG> seen;
    if (!AwaitEvent(kEventPinChanged, &value, &seen)) return std::string("no PIN-changed event from outside");
    CHILD_EXPECT(SessionState(own), CKS_RW_PUBLIC_SESSION);
    return std::string();
}

// Runs `body` with this process's standard error going into a pipe, and
// returns what was written there in *said.
std::string WithStderrCaught(const std::function<std::string()>& body, std::string* said)
{
    int caught[2];
    if (pipe2(caught, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("no pipe for standard error");
    const int saved = fcntl(2, F_DUPFD_CLOEXEC, 10);
    dup2(caught[1], 2);
    const std::string failure = body();
    dup2(saved, 2);
    close(saved);
    close(caught[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(caught[0], buffer, sizeof buffer)) > 0) said->append(buffer, size_t(n));
    close(caught[0]);
    return failure;
}

// B of the lone-registration test: pid 1 in a pid namespace of its own, as A
// is in another; says it cannot register, and stays until A is done.
std::string NamespacedTwin(const std::vector<std::string>&, int fromA, int toA)
{
    if (getpid() != 1) return std::string("not in a pid namespace of its own");
    std::string said;
    CK_SESSION_HANDLE own = 0;
    const std::string started = WithStderrCaught([&] { return StartLoggedIn(&own); }, &said);
    if (!started.empty()) return started;
    // Reported at the end: the test goes on to A, which a take-over leaves logged in.
    const std::string failure = said.find("cannot register for the other processes' notifications") == std::string::npos
                                    ? "no word that it cannot register; it said: " + said
                                    : std::string();
    if (!Send(toA, 'r') || !Receive(fromA, 'e')) return std::string("A went away");
    return failure;
}

// Programs of one user that share the IPC namespace but not the pid
// namespace (a sandbox): a PIN change inside logs out the program outside,
// and one outside logs out the program inside.
TEST_F(MultiProcessEmu, PinChangesReachAcrossPidNamespacesBothWays)
{
    std::string why;
    const std::vector<std::string> launcher = harness::PidNamespaceLauncher(&why);
    if (launcher.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    Child b("namespaced-pin", {}, launcher);
    char c = 0;
    ASSERT_TRUE(b.Receive(&c)) << b.Wait().failure;
    ASSERT_TRUE(b.Send('c'));
    if (b.Receive(&c)) {
        const bool out = Eventually([&] { return SessionState(a) == CKS_RW_PUBLIC_SESSION; });
        EXPECT_TRUE(out) << "the PIN change inside the other pid namespace left this program logged in";
        if (out) {
            EXPECT_EQ(LogIn(a, kOtherPin), CKR_OK);
        }
        EXPECT_EQ(SetPin(a, kOtherPin, kUserPin), CKR_OK);
        b.Send('p');
    }
    const ChildResult result = b.Wait();
    ExpectPassed(result);
}

// Two programs each pid 1 in a pid namespace of its own, nobody else
// registered: the second finds the lone registration under its pid live and
// leaves it to the first, which a PIN change made outside both logs out.
TEST_F(MultiProcessEmu, ALoneRegistrationUnderTheSamePidInAnotherPidNamespaceIsNotTakenOver)
{
    std::string why;
    const std::vector<std::string> launcher = harness::PidNamespaceLauncher(&why);
    if (launcher.empty()) GTEST_SKIP() << why;
    Child first("pin-watcher", {}, launcher);
    char c = 0;
    ASSERT_TRUE(first.Receive(&c)) << first.Wait().failure;
    Child twin("namespaced-twin", {}, launcher);
    ASSERT_TRUE(twin.Receive(&c)) << twin.Wait().failure;
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    EXPECT_EQ(SetPin(a, kUserPin, kOtherPin), CKR_OK);
    EXPECT_EQ(SetPin(a, kOtherPin, kUserPin), CKR_OK);
    first.Send('p');
    const ChildResult watched = first.Wait();
    ExpectPassed(watched);
    twin.Send('e');
    const ChildResult refused = twin.Wait();
    ExpectPassed(refused);
}

TEST_F(MultiProcessEmu, TwoProcessesSeeEachOthersObjectsKeyPairsAndPinChanges)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    const std::string& label = kSeenLabel;
    Child b("observer", {});
    char c = 0;
    ASSERT_TRUE(b.Receive(&c));
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CreateTokenData(a, label, &object), CKR_OK);
    ASSERT_TRUE(b.Send('c'));
    if (b.Receive(&c)) {
        EXPECT_EQ(p11->C_DestroyObject(a, object), CKR_OK);
        ASSERT_TRUE(b.Send('d'));
        if (b.Receive(&c)) {
            CK_OBJECT_HANDLE pub = 0, prv = 0;
            EXPECT_EQ(GenerateTokenEcPair(a, &pub, &prv), CKR_OK);
            ASSERT_TRUE(b.Send('k'));
            const bool found = b.Receive(&c);
            EXPECT_EQ(p11->C_DestroyObject(a, pub), CKR_OK);
            EXPECT_EQ(p11->C_DestroyObject(a, prv), CKR_OK);
            if (found) {
                EXPECT_EQ(SetPin(a, kUserPin, kOtherPin), CKR_OK);
                EXPECT_EQ(SetPin(a, kOtherPin, kUserPin), CKR_OK);
                b.Send('p');
            }
        }
    } else {
        p11->C_DestroyObject(a, object);
    }
    const ChildResult result = b.Wait();
    ExpectPassed(result);
}

// B of the churn test: waits for events and searches until A is done.
std::string Searcher(const std::vector<std::string>&, int fromA, int toA)
{
    CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE own = 0;
    CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
    if (!Send(toA, 'r')) return std::string("A went away");
    long rounds = 0;
    for (;;) {
        CK_ULONG slot = 0, event = 0, value = 0;
        const CK_RV rv = waitForSlotEvent(CKF_DONT_BLOCK, &slot, &event, &value, nullptr);
        if (rv != CKR_OK && rv != CKR_NO_EVENT) return Mismatch("E_WaitForSlotEvent", rv, CKR_OK);
        Find(own, CKA_CLASS, &kDataClass, sizeof kDataClass);
        ++rounds;
        pollfd done = {fromA, POLLIN, 0};
        if (poll(&done, 1, 0) > 0) break;
    }
    return rounds > 0 ? std::string() : std::string("B never searched");
}

// A changes the PIN back and forth and makes and destroys token objects,
// every other round inside a card transaction, while B waits for events and
// searches: both finish their rounds (the test's time-out is the hang guard).
TEST_F(MultiProcessEmu, PinChangesObjectChurnAndTransactionsNeverDeadlockAWaitingSearcher)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    Child b("searcher", {});
    char c = 0;
    ASSERT_TRUE(b.Receive(&c));
    auto transaction = Aux<CK_RV (*)(CK_SLOT_ID)>(kAuxBeginTransaction);
    auto endTransaction = Aux<CK_RV (*)(CK_SLOT_ID)>(kAuxEndTransaction);
    for (int round = 0; round < 100; ++round) {
        const bool inside = round % 2 == 1;
        if (inside) {
            ASSERT_EQ(transaction(kSlot), CKR_OK);
        }
        EXPECT_EQ(SetPin(a, kUserPin, kOtherPin), CKR_OK);
        EXPECT_EQ(SetPin(a, kOtherPin, kUserPin), CKR_OK);
        CK_OBJECT_HANDLE object = 0;
        EXPECT_EQ(CreateTokenData(a, "churn", &object), CKR_OK);
        EXPECT_EQ(p11->C_DestroyObject(a, object), CKR_OK);
        if (inside) {
            ASSERT_EQ(endTransaction(kSlot), CKR_OK);
        }
        if (HasFailure()) break;
    }
    b.Send('e');
    const ChildResult result = b.Wait();
    ExpectPassed(result);
}

// The vendor's low-level initialisation record (packed, 71 bytes).
#pragma pack(push, 1)
struct LowLevelInit {
    uint8_t reserved0[2];
    const char* label;
    const void* reserved1;
    const char* soPin;
    const char* userPin;
    uint8_t soMaxTries;
    uint8_t userMaxTries;
    uint8_t reserved2[27];
    uint8_t tokenInfoExtra[8];
};
#pragma pack(pop)
static_assert(sizeof(LowLevelInit) == 71, "the initialisation record is 71 bytes");

// B of the low-level initialisation test.
std::string Reinitialised(const std::vector<std::string>&, int fromA, int toA)
{
    CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE own = 0;
    CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own), CKR_OK);
    CHILD_EXPECT(LogIn(own), CKR_OK);
    const auto old = Find(own, CKA_LABEL, "before-init", 11);
    CHILD_EXPECT(old.size(), 1);
    CK_ULONG slot = 0, event = 0, value = 0;
    while (waitForSlotEvent(CKF_DONT_BLOCK, &slot, &event, &value, nullptr) == CKR_OK) {}
    if (!Send(toA, 'r') || !Receive(fromA, 'i')) return std::string("A went away");
    std::vector<CK_ULONG> seen;
    if (!AwaitEvent(kEventLowLevelInitOk, &value, &seen)) return std::string("no initialisation-done event");
    if (seen.size() < 2 || seen[seen.size() - 2] != kEventLowLevelInitBegin)
        return std::string("the initialisation begin did not come first");
    CHILD_EXPECT(SessionState(own), CKS_RW_PUBLIC_SESSION);
    CK_ATTRIBUTE probe = Attr(CKA_LABEL, nullptr, 0);
    CHILD_EXPECT(p11->C_GetAttributeValue(own, old[0], &probe, 1), CKR_OBJECT_HANDLE_INVALID);
    CHILD_EXPECT(LogIn(own), CKR_OK);
    CHILD_EXPECT(Find(own, CKA_LABEL, "before-init", 11).size(), 0);
    if (!Send(toA, 'o') || !Receive(fromA, 'n')) return std::string("A went away");
    if (!Eventually([&] { return Find(own, CKA_LABEL, "after-init", 10).size() == 1; }))
        return std::string("the object made after the initialisation never appeared");
    return std::string();
}

// A low-level initialisation in A (same label and PINs) reaches B as begin
// then success; B is logged out, its handles of the old objects are gone and
// it finds the objects made afterwards.
TEST_F(MultiProcessEmu, LowLevelInitialisationLogsTheOtherProcessOutAndItRereadsTheObjects)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    CK_OBJECT_HANDLE before = 0;
    ASSERT_EQ(CreateTokenData(a, "before-init", &before), CKR_OK);
    Child b("reinitialised", {});
    char c = 0;
    ASSERT_TRUE(b.Receive(&c));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(kSlot, &info), CKR_OK);
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    LowLevelInit record{};
    record.label = label.c_str();
    record.soPin = "87654321";
    record.userPin = kUserPin;
    record.soMaxTries = 10;
    record.userMaxTries = 6;
    EXPECT_EQ(Aux<CK_RV (*)(CK_SLOT_ID, LowLevelInit*)>(kAuxLowLevelInit)(kSlot, &record), CKR_OK);
    ASSERT_TRUE(b.Send('i'));
    if (b.Receive(&c)) {
        CK_SESSION_HANDLE fresh = OpenUserSession();
        CK_OBJECT_HANDLE after = 0;
        EXPECT_EQ(CreateTokenData(fresh, "after-init", &after), CKR_OK);
        b.Send('n');
        const ChildResult result = b.Wait();
        EXPECT_EQ(result.failure, "");
        EXPECT_EQ(p11->C_DestroyObject(fresh, after), CKR_OK);
    } else {
        EXPECT_EQ(b.Wait().failure, "");
    }
}

TEST_F(MultiProcessEmu, UnplugDuringSigningEndsCleanlyAndOldSessionsNeverReachTheNewToken)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = OpenUserSession();
    const Bytes id{'u', 'n', 'p', 'l', 'u', 'g'};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(CreateRsaPrivate(s, id, true, &key), CKR_OK);
    // What a call on a session whose token went away may answer: the token's
    // keys went with it.
    const std::set<CK_RV> removal = {CKR_DEVICE_ERROR,           CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
                                     CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_KEY_HANDLE_INVALID};
    // Until the module sees the removal, a C_Sign refused before it reached
    // the card leaves its operation active, and the next C_SignInit says so.
    const CK_RV refusedBeforeTheCard = CKR_OPERATION_ACTIVE;
    std::atomic<bool> stop{false};
    std::atomic<int> signatures{0};
    std::set<CK_RV> seen;
    std::thread signer([&] {
        while (!stop) {
            Bytes signature;
            const CK_RV rv = SignOnce(s, key, &signature);
            seen.insert(rv);
            if (rv == CKR_OK) ++signatures;
        }
    });
    // Another session makes, finds and destroys session objects meanwhile,
    // while the module closes it and frees its objects.
    CK_SESSION_HANDLE maker = 0;
    ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &maker), CKR_OK);
    std::set<CK_RV> made;
    std::thread churn([&] {
        const std::string label = "churn";
        while (!stop) {
            CK_OBJECT_HANDLE h = 0;
            CK_RV rv = CreateSessionData(maker, label, &h);
            made.insert(rv);
            Find(maker, CKA_LABEL, label.data(), label.size());
            if (rv == CKR_OK) made.insert(p11->C_DestroyObject(maker, h));
        }
    });
    const harness::Emulator emu = harness::Emulator::Current();
    Eventually([&] { return signatures.load() > 0; });
    emu.Control("unplug");
    const bool gone = Eventually([] {
        CK_SLOT_INFO info;
        return p11->C_GetSlotInfo(kSlot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) == 0;
    });
    // A few calls more against the empty slot.
    const int after = signatures.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    signer.join();
    churn.join();
    EXPECT_TRUE(gone);
    EXPECT_GT(after, 0);
    for (CK_RV rv : seen)
        EXPECT_TRUE(rv == CKR_OK || rv == refusedBeforeTheCard || removal.count(rv) != 0) << "0x" << std::hex << rv;
    // Its objects may go between its handle's check and their lookup: the
    // call then answers the removal, never that its own object is unknown.
    for (CK_RV rv : made) EXPECT_TRUE(rv == CKR_OK || removal.count(rv) != 0) << "0x" << std::hex << rv;
    CK_SESSION_INFO makerInfo;
    EXPECT_EQ(p11->C_GetSessionInfo(maker, &makerInfo), CKR_SESSION_HANDLE_INVALID);
    // The slot may show the token gone a moment before the session's
    // operation is ended with it; from then on every call answers removal.
    Bytes signature;
    CK_RV next = CKR_OK;
    Eventually([&] {
        next = SignOnce(s, key, &signature);
        return removal.count(next) != 0 || next != refusedBeforeTheCard;
    });
    EXPECT_EQ(removal.count(next), 1u) << "0x" << std::hex << next;

    emu.Control("plug");
    CK_TOKEN_INFO tokenInfo;
    ASSERT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(kSlot, &tokenInfo) == CKR_OK; }));
    // The old session belongs to the token that went away.
    EXPECT_NE(SignOnce(s, key, &signature), CKR_OK);
    EXPECT_NE(SessionState(s), CKS_RW_USER_FUNCTIONS);
    const CK_SESSION_HANDLE fresh = OpenUserSession();
    const auto keys = Find(fresh, CKA_ID, id.data(), id.size());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(SignOnce(fresh, keys[0], &signature), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(fresh, keys[0]), CKR_OK);
    p11->C_CloseAllSessions(kSlot);
}

// An operation left active on a session whose token then went away: once the
// slot shows the token gone, the session answers the removal, never that an
// operation is active (which no call could ever end).
TEST_F(MultiProcessEmu, SessionWhoseTokenWentAnswersRemovalBeforeItsActiveOperation)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = OpenUserSession();
    const Bytes id{'l', 'e', 'f', 't'};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(CreateRsaPrivate(s, id, true, &key), CKR_OK);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(s, &m, key), CKR_OK);
    const harness::Emulator emu = harness::Emulator::Current();
    emu.Control("unplug");
    ASSERT_TRUE(Eventually([] {
        CK_SLOT_INFO info;
        return p11->C_GetSlotInfo(kSlot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) == 0;
    }));
    const std::set<CK_RV> removal = {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
                                     CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED};
    EXPECT_EQ(removal.count(p11->C_SignInit(s, &m, key)), 1u);
    Bytes data{'g', 'o', 'n', 'e'}, signature(256);
    CK_ULONG n = signature.size();
    EXPECT_EQ(removal.count(p11->C_Sign(s, data.data(), data.size(), signature.data(), &n)), 1u);

    emu.Control("plug");
    CK_TOKEN_INFO tokenInfo;
    ASSERT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(kSlot, &tokenInfo) == CKR_OK; }));
    EXPECT_EQ(removal.count(p11->C_SignInit(s, &m, key)), 1u);
    const CK_SESSION_HANDLE fresh = OpenUserSession();
    for (CK_OBJECT_HANDLE left : Find(fresh, CKA_ID, id.data(), id.size())) p11->C_DestroyObject(fresh, left);
    p11->C_CloseAllSessions(kSlot);
}

// The session counts of the token information, "sessions/read-write".
std::string TokenSessionCounts()
{
    CK_TOKEN_INFO info{};
    const CK_RV rv = p11->C_GetTokenInfo(kSlot, &info);
    if (rv != CKR_OK) return "C_GetTokenInfo " + std::to_string(rv);
    return std::to_string(info.ulSessionCount) + "/" + std::to_string(info.ulRwSessionCount);
}

bool SlotShowsToken(bool present)
{
    CK_SLOT_INFO info;
    return p11->C_GetSlotInfo(kSlot, &info) == CKR_OK && ((info.flags & CKF_TOKEN_PRESENT) != 0) == present;
}

// What an application meets after its token went and came back: a fresh
// session on the token, logged out, sees none of the old sessions' objects,
// and its key signs; the counts hold only the fresh session.
void ExpectTokenServesAFreshSession(const Bytes& keyId, const std::string& sessionLabel)
{
    CK_SESSION_HANDLE fresh = 0;
    ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fresh), CKR_OK);
    EXPECT_EQ(SessionState(fresh), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(TokenSessionCounts(), "1/1");
    EXPECT_EQ(Find(fresh, CKA_LABEL, sessionLabel.data(), sessionLabel.size()).size(), 0u);
    ASSERT_EQ(LogIn(fresh), CKR_OK);
    const auto keys = Find(fresh, CKA_ID, keyId.data(), keyId.size());
    ASSERT_EQ(keys.size(), 1u);
    Bytes signature;
    EXPECT_EQ(SignOnce(fresh, keys[0], &signature), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(fresh, keys[0]), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(fresh), CKR_OK);
    EXPECT_EQ(TokenSessionCounts(), "0/0");
}

// Removing a token closes its sessions: once the module has seen the removal
// every call on them answers CKR_SESSION_HANDLE_INVALID, while the slot is
// empty and after the token is back (a client that waits for the token and
// retries learns to open a new session), their operations, searches and
// session objects go with them, and so does the log-in.
TEST_F(MultiProcessEmu, SessionsOfARemovedTokenAreClosedWhileEmptyAndAfterThePlug)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = OpenUserSession();
    CK_SESSION_HANDLE reader = 0;
    ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &reader), CKR_OK);
    const Bytes id{'o', 'l', 'd'};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(CreateRsaPrivate(s, id, true, &key), CKR_OK);
    const std::string sessionLabel = "old-session-object";
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateSessionData(s, sessionLabel, &data), CKR_OK);
    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0}, digest = {CKM_MD5, nullptr, 0};
    // Each session left with an operation under way.
    ASSERT_EQ(p11->C_SignInit(s, &sign, key), CKR_OK);
    ASSERT_EQ(p11->C_FindObjectsInit(reader, nullptr, 0), CKR_OK);
    EXPECT_EQ(TokenSessionCounts(), "2/1");
    Bytes message{'m'}, signature(256);
    const std::vector<std::pair<const char*, std::function<CK_RV(CK_SESSION_HANDLE)>>> calls = {
        {"C_GetSessionInfo",
         [&](CK_SESSION_HANDLE h) {
             CK_SESSION_INFO info;
             return p11->C_GetSessionInfo(h, &info);
         }},
        {"C_Sign",
         [&](CK_SESSION_HANDLE h) {
             CK_ULONG n = signature.size();
             return p11->C_Sign(h, message.data(), message.size(), signature.data(), &n);
         }},
        {"C_FindObjects",
         [&](CK_SESSION_HANDLE h) {
             CK_OBJECT_HANDLE found[4];
             CK_ULONG n = 0;
             return p11->C_FindObjects(h, found, 4, &n);
         }},
        {"C_GetAttributeValue",
         [&](CK_SESSION_HANDLE h) {
             Bytes label(32);
             CK_ATTRIBUTE t = Attr(CKA_LABEL, label.data(), label.size());
             return p11->C_GetAttributeValue(h, data, &t, 1);
         }},
        {"C_FindObjectsInit", [&](CK_SESSION_HANDLE h) { return p11->C_FindObjectsInit(h, nullptr, 0); }},
        {"C_CreateObject",
         [&](CK_SESSION_HANDLE h) {
             CK_OBJECT_HANDLE made = 0;
             return CreateSessionData(h, "old-session-new", &made);
         }},
        {"C_DestroyObject", [&](CK_SESSION_HANDLE h) { return p11->C_DestroyObject(h, data); }},
        {"C_SignInit", [&](CK_SESSION_HANDLE h) { return p11->C_SignInit(h, &sign, key); }},
        {"C_DigestInit", [&](CK_SESSION_HANDLE h) { return p11->C_DigestInit(h, &digest); }},
        {"C_GenerateRandom",
         [&](CK_SESSION_HANDLE h) {
             Bytes random(8);
             return p11->C_GenerateRandom(h, random.data(), random.size());
         }},
        {"C_Login", [&](CK_SESSION_HANDLE h) { return LogIn(h); }},
        {"C_Logout", [&](CK_SESSION_HANDLE h) { return p11->C_Logout(h); }},
    };
    auto expectClosed = [&](const char* when) {
        for (const auto& call : calls) {
            for (CK_SESSION_HANDLE h : {s, reader})
                EXPECT_EQ(call.second(h), CKR_SESSION_HANDLE_INVALID) << call.first << " " << when;
        }
    };
    const harness::Emulator emu = harness::Emulator::Current();
    emu.Control("unplug");
    ASSERT_TRUE(Eventually([] { return SlotShowsToken(false); }));
    expectClosed("while the slot is empty");

    emu.Control("plug");
    CK_TOKEN_INFO tokenInfo;
    ASSERT_TRUE(Eventually([&] { return p11->C_GetTokenInfo(kSlot, &tokenInfo) == CKR_OK; }));
    EXPECT_EQ(TokenSessionCounts(), "0/0");
    expectClosed("after the plug");
    // Closing them again is harmless, and touches no session of the new token.
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_CloseSession(reader), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(SessionState(other), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(p11->C_CloseSession(other), CKR_OK);
    ExpectTokenServesAFreshSession(id, sessionLabel);
}

// The token taken out and put back between two calls of a client: the module
// may only see a new device in the reader, and still the old sessions are
// closed: a call on one answers what the card's absence makes of it until
// the module has looked, then CKR_SESSION_HANDLE_INVALID, never success on the
// new token and never an answer a retry could wait out.
TEST_F(MultiProcessEmu, TokenSwappedBetweenTwoCallsClosesItsSessions)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = OpenUserSession();
    const Bytes id{'s', 'w', 'a', 'p'};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(CreateRsaPrivate(s, id, true, &key), CKR_OK);
    const std::string sessionLabel = "swapped-session-object";
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateSessionData(s, sessionLabel, &data), CKR_OK);
    Bytes signature;
    ASSERT_EQ(SignOnce(s, key, &signature), CKR_OK);

    // A shape set to what it is re-plugs the reader in one step of the
    // emulator: the next look at the bus finds another device.
    const harness::Emulator emu = harness::Emulator::Current();
    const std::string readers = emu.Control("list");
    const size_t iface = readers.find("iface=");
    ASSERT_NE(iface, std::string::npos) << readers;
    emu.Control("shape " + readers.substr(iface, readers.find_first_of(" \n", iface) - iface));
    // A C_Sign refused before it reached the card leaves its operation active.
    const std::set<CK_RV> beforeTheModuleLooked = {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_OPERATION_ACTIVE};
    std::set<CK_RV> seen;
    CK_RV rv = CKR_OK;
    const bool closed = Eventually([&] {
        rv = SignOnce(s, key, &signature);
        seen.insert(rv);
        return rv == CKR_SESSION_HANDLE_INVALID || beforeTheModuleLooked.count(rv) == 0;
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
    for (CK_RV r : seen)
        EXPECT_TRUE(r == CKR_SESSION_HANDLE_INVALID || beforeTheModuleLooked.count(r) != 0) << "0x" << std::hex << r;
    CK_SESSION_INFO info;
    EXPECT_EQ(p11->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_CloseAllSessions(kSlot), CKR_OK);
    // The module may have found the reader gone a poll before the new one.
    ASSERT_TRUE(Eventually([] { return SlotShowsToken(true); }));
    EXPECT_EQ(TokenSessionCounts(), "0/0");
    ExpectTokenServesAFreshSession(id, sessionLabel);
}

// The labels of the token data objects whose label starts with `prefix`, sorted, one a line.
std::string TokenDataLabels(CK_SESSION_HANDLE s, const std::string& prefix)
{
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass), Attr(CKA_TOKEN, &kTrue, 1)};
    std::vector<std::string> labels;
    if (p11->C_FindObjectsInit(s, t, 2) != CKR_OK) return "<find failed>";
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    while (p11->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0) handles.insert(handles.end(), h, h + n);
    p11->C_FindObjectsFinal(s);
    for (CK_OBJECT_HANDLE o : handles) {
        char label[64] = {};
        CK_ATTRIBUTE a = Attr(CKA_LABEL, label, sizeof label - 1);
        if (p11->C_GetAttributeValue(s, o, &a, 1) == CKR_OK && std::string(label).rfind(prefix, 0) == 0)
            labels.push_back(label);
    }
    std::sort(labels.begin(), labels.end());
    std::string text;
    for (const std::string& l : labels) text += l + "\n";
    return text;
}

uint32_t Le(const Bytes& b, size_t at, size_t width)
{
    uint32_t v = 0;
    for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

// The token objects as the card holds them, read from the emulator's saved
// state: the file table (card file 6F01, 30-byte records: FID, directory
// name, file name, ...) and the object files its "pkcs11" records name.
struct CardObjects {
    size_t files = 0;                     // records of the object directory
    std::vector<std::string> dataLabels;  // labels of the data objects among them, sorted
    std::set<uint16_t> keyFiles;          // key files (8xxx public, Axxx private)
    std::string faults;                   // unreadable state and lost object files
    std::string orphans;                  // card files the module made that no record names
};

CardObjects ReadCardObjects()
{
    CardObjects card;
    const std::string path = "/tmp/qx_multiproc_card." + std::to_string(getpid());
    const std::string saved = harness::Emulator::Current().Control("save " + path);
    const std::string raw = harness::ReadFile(path);
    std::remove(path.c_str());
    zemu::PersistentState state;
    if (saved.rfind("error", 0) == 0 || !zemu::DecodeCardState(Bytes(raw.begin(), raw.end()), &state) || !state.mf) {
        card.faults = "the card state could not be read";
        return card;
    }
    std::map<uint16_t, const zemu::FileNode*> efs;
    std::function<void(const zemu::FileNode&)> walk = [&](const zemu::FileNode& node) {
        if (!node.IsDf()) efs[node.fid] = &node;
        if ((node.fid & 0xE000) == 0x8000 || (node.fid & 0xF000) == 0xA000) card.keyFiles.insert(node.fid);
        for (const auto& child : node.children) walk(*child);
    };
    walk(*state.mf);
    if (efs.count(0x6F01) == 0) {
        card.faults = "no file table";
        return card;
    }
    const Bytes& table = efs[0x6F01]->content;
    std::set<uint16_t> named;
    for (size_t at = 0; at + 30 <= table.size(); at += 30) {
        const uint16_t fid = uint16_t(Le(table, at, 2));
        if (fid == 0 || fid == 0xFFFF) continue;
        named.insert(fid);
        const std::string dir(reinterpret_cast<const char*>(&table[at + 2]),
                              strnlen(reinterpret_cast<const char*>(&table[at + 2]), 10));
        const std::string name(reinterpret_cast<const char*>(&table[at + 12]),
                               strnlen(reinterpret_cast<const char*>(&table[at + 12]), 12));
        if (dir != "pkcs11" || fid == 0xFFFE) continue;
        ++card.files;
        if (efs.count(fid) == 0) {
            card.faults += "lost object file " + name + "; ";
            continue;
        }
        // Object file: (type u32, length u32, value) per attribute.
        const Bytes& body = efs[fid]->content;
        std::string label;
        bool data = false;
        for (size_t p = 0; p + 8 <= body.size();) {
            const uint32_t type = Le(body, p, 4), length = Le(body, p + 4, 4);
            if (p + 8 + length > body.size()) break;
            if (type == CKA_CLASS) data = Le(body, p + 8, length) == CKO_DATA;
            if (type == CKA_LABEL) label.assign(body.begin() + long(p) + 8, body.begin() + long(p) + 8 + length);
            p += 8 + length;
        }
        if (data) card.dataLabels.push_back(label);
    }
    // Files the module makes take FIDs 2400, 2420, ... 33E0: each must be named by the table.
    for (const auto& ef : efs) {
        if (ef.first >= 0x2400 && ef.first <= 0x33E0 && (ef.first & 0x1F) == 0 && named.count(ef.first) == 0) {
            char text[32];
            std::snprintf(text, sizeof text, "orphan file %04X; ", ef.first);
            card.orphans += text;
        }
    }
    std::sort(card.dataLabels.begin(), card.dataLabels.end());
    return card;
}

// Every token object the session sees, of any class.
size_t TokenObjectCount(CK_SESSION_HANDLE s) { return Find(s, CKA_TOKEN, &kTrue, 1).size(); }

std::string Lines(const std::vector<std::string>& items, const std::string& prefix)
{
    std::string text;
    for (const std::string& item : items)
        if (item.rfind(prefix, 0) == 0) text += item + "\n";
    return text;
}

// One of the eight processes: 200 mixed operations, then, once every
// process is done, its list of the token data objects.
const Bytes kMixKeyId{'m', 'i', 'x'};
constexpr int kMixRounds = 200, kMostOwnTokenObjects = 4;

std::string Mixer(const std::vector<std::string>& args, int fromParent, int toParent)
{
    const int p = std::stoi(args.at(0));
    const Bytes& id = kMixKeyId;
    CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    CHILD_EXPECT(LogIn(s), CKR_OK);
    const auto keys = Find(s, CKA_ID, id.data(), id.size());
    CHILD_EXPECT(keys.size(), 1);
    CK_OBJECT_HANDLE pub = 0;
    CHILD_EXPECT(CreateRsaPublic(s, &pub), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> own, session;
    unsigned seed = 7919u * unsigned(p + 1);
    int made = 0;
    for (int round = 0; round < kMixRounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        const int op = int((seed >> 16) % 7);
        Bytes signature;
        uint8_t random[32];
        CK_OBJECT_HANDLE h = 0;
        switch (op) {
            case 0:
                if (int(own.size()) < kMostOwnTokenObjects) {
                    const std::string label = "mix-" + std::to_string(p) + "-" + std::to_string(made++);
                    CHILD_EXPECT(CreateTokenData(s, label, &h), CKR_OK);
                    own.push_back(h);
                }
                break;
            case 1:
                if (!own.empty()) {
                    CHILD_EXPECT(p11->C_DestroyObject(s, own.back()), CKR_OK);
                    own.pop_back();
                }
                break;
            case 2: {
                CHILD_EXPECT(CreateRsaPrivate(s, Bytes{uint8_t(p), uint8_t(round)}, false, &h), CKR_OK);
                session.push_back(h);
                if (session.size() > 3) {
                    CHILD_EXPECT(p11->C_DestroyObject(s, session.front()), CKR_OK);
                    session.erase(session.begin());
                }
                break;
            }
            case 3:
                TokenDataLabels(s, "mix-");
                break;
            case 4:
                CHILD_EXPECT(SignOnce(s, keys[0], &signature), CKR_OK);
                break;
            case 5:
                if (!session.empty()) {
                    CHILD_EXPECT(SignOnce(s, session.back(), &signature), CKR_OK);
                    CHILD_EXPECT(VerifyOnce(s, pub, signature), CKR_OK);
                }
                break;
            default:
                CHILD_EXPECT(p11->C_GenerateRandom(s, random, sizeof random), CKR_OK);
                break;
        }
    }
    // Done; list once every process is done.
    if (!Send(toParent, 'd') || !Receive(fromParent, 'l')) return std::string("the parent went away");
    const std::string labels = TokenDataLabels(s, "mix-");
    if (write(toParent, labels.data(), labels.size()) != ssize_t(labels.size()))
        return std::string("cannot report the list");
    return std::string();
}

TEST_F(MultiProcessEmu, EightProcessesMixingOperationsAgreeOnTheTokenObjects)
{
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE a = OpenUserSession();
    const std::set<uint16_t> keyFilesBefore = ReadCardObjects().keyFiles;
    CK_OBJECT_HANDLE tokenKey = 0;
    ASSERT_EQ(CreateRsaPrivate(a, kMixKeyId, true, &tokenKey), CKR_OK);
    constexpr int kProcesses = 8;
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(std::make_unique<Child>("mixer", std::vector<std::string>{std::to_string(p)}));
    for (auto& child : children) {
        char c = 0;
        EXPECT_TRUE(child->Receive(&c));
    }
    for (auto& child : children) child->Send('l');
    std::vector<std::string> lists;
    for (auto& child : children) {
        lists.push_back(child->ReceiveAll());
        const ChildResult result = child->Wait();
        EXPECT_EQ(result.failure, "");
    }
    const std::string mine = TokenDataLabels(a, "mix-");
    for (const std::string& list : lists) EXPECT_EQ(list, mine);
    // The card holds exactly these: no object file lost, none left over.
    const CardObjects card = ReadCardObjects();
    EXPECT_EQ(card.faults, "");
    EXPECT_EQ(card.orphans, "");
    EXPECT_EQ(Lines(card.dataLabels, "mix-"), mine);
    EXPECT_EQ(card.files, TokenObjectCount(a));
    // Clean up what the children left.
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kDataClass, sizeof kDataClass), Attr(CKA_TOKEN, &kTrue, 1)};
    ASSERT_EQ(p11->C_FindObjectsInit(a, t, 2), CKR_OK);
    CK_OBJECT_HANDLE h[64];
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_FindObjects(a, h, 64, &n), CKR_OK);
    p11->C_FindObjectsFinal(a);
    for (CK_ULONG i = 0; i < n; ++i) p11->C_DestroyObject(a, h[i]);
    EXPECT_EQ(p11->C_DestroyObject(a, tokenKey), CKR_OK);
    EXPECT_EQ(TokenDataLabels(a, "mix-"), "");
    const CardObjects after = ReadCardObjects();
    EXPECT_EQ(after.faults, "");
    EXPECT_EQ(after.orphans, "");
    EXPECT_EQ(after.files, TokenObjectCount(a));
    EXPECT_EQ(after.keyFiles, keyFilesBefore);
}

TEST_F(MultiProcessEmu, ConcurrentInitialisationKeepsTheCountRules)
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    std::atomic<int> ok{0}, already{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const CK_RV rv = p11->C_Initialize(&args);
            (rv == CKR_OK ? ok : rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? already : other)++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(already.load(), 7);
    EXPECT_EQ(other.load(), 0);
    // Every call raised the count: each needs its C_Finalize.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // Cycles from several threads: while a thread holds its own count, the module answers it.
    threads.clear();
    std::atomic<int> broken{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                const CK_RV rv = p11->C_Initialize(nullptr);
                if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
                    ++broken;
                    continue;
                }
                CK_INFO info;
                CK_ULONG count = 0;
                if (p11->C_GetInfo(&info) != CKR_OK || p11->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
                    ++broken;
                if (p11->C_Finalize(nullptr) != CKR_OK) ++broken;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(broken.load(), 0);
    CK_INFO info;
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(MultiProcessEmu, ClientThreadAndForkTestsPass)
{
    const char* dir = std::getenv("QX_BUILD_DIR");
    const std::string module = std::string(dir != nullptr ? dir : ".") + "/quarnix.so";
    const harness::Output threads =
        harness::RunToEnd({"/usr/bin/pkcs11-tool", "--module", module, "--test-threads", "IN:GI:SL", "--test-threads",
                           "IN:GI:SL", "--test-threads", "IN:GI:SL"},
                          harness::ForeignClientEnv(), true);
    EXPECT_EQ(threads.exit, 0) << threads.text;
    const harness::Output fork = harness::RunToEnd({"/usr/bin/pkcs11-tool", "--module", module, "--test-fork"},
                                                   harness::ForeignClientEnv(), true);
    EXPECT_EQ(fork.exit, 0) << fork.text;
}

// Runs last: the power cuts may leave object files no object owns.
// The file-bound commands (READ BINARY, UPDATE BINARY) of the card's
// transcript that did not act on a file their own process selected since the
// card's last power-up: empty when every command landed on its own file. The
// card has one current file, so another process's selection or a power-up
// (a control reset or an ATR) in between would send a command to a wrong one.
std::string CommandsOnAWrongFile(const std::vector<std::string>& transcript)
{
    std::string wrong;
    std::string selector;  // the process whose SELECT set the current file; empty after a power-up
    std::string pid, ins;
    auto field = [](const std::string& line, const std::string& name) {
        const size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    };
    for (const std::string& line : transcript) {
        if (line.rfind("control reset", 0) == 0 || line.rfind("atr ", 0) == 0) {
            selector.clear();
        } else if (line.rfind("card ", 0) == 0) {
            // "card pid=P h=H sw=SW [plain=HEX] note=NAME": the command as the card ran it.
            const std::string note = line.substr(line.find(" note=") + 6);
            const std::string sw = field(line, "sw");
            const std::string who = field(line, "pid");
            if (note == "SELECT" && sw == "9000") selector = who;
            if ((note == "READ BINARY" || note == "UPDATE BINARY") && selector != who)
                wrong += note + " by " + who + " after " +
                         (selector.empty() ? "a power-up" : "a SELECT by " + selector) + "; ";
        }
    }
    return wrong;
}

// What a call may answer when the card loses power under it: its result, or
// a removal, a log-out or a lost handle; never CKR_GENERAL_ERROR, which tells
// a caller nothing to act on.
const std::set<CK_RV> kPowerCutCodes = {CKR_OK,
                                        CKR_DEVICE_ERROR,
                                        CKR_DEVICE_REMOVED,
                                        CKR_TOKEN_NOT_PRESENT,
                                        CKR_USER_NOT_LOGGED_IN,
                                        CKR_SESSION_HANDLE_INVALID,
                                        CKR_SESSION_CLOSED,
                                        CKR_OBJECT_HANDLE_INVALID,
                                        CKR_FUNCTION_FAILED};

// One of the three processes of the power-cut test: writes and deletes
// token objects until the parent says stop, then once more.
std::string PowerCutWriter(const std::vector<std::string>& args, int fromParent, int toParent)
{
    const int p = std::stoi(args.at(0));
    CHILD_EXPECT(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    int ok = 0;
    if (!Send(toParent, 'r')) return std::string("the parent went away");
    for (int round = 0;; ++round) {
        pollfd done = {fromParent, POLLIN, 0};
        if (poll(&done, 1, 0) > 0) break;
        const char* step = "C_OpenSession";
        CK_RV rv =
            s != 0 ? CKR_OK : p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv == CKR_OK) {
            step = "C_Login";
            rv = LogIn(s);
            if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
        }
        CK_OBJECT_HANDLE h = 0;
        const std::string label = "power-" + std::to_string(p) + "-" + std::to_string(round);
        if (rv == CKR_OK) {
            step = "C_CreateObject";
            rv = CreateTokenData(s, label, &h);
        }
        if (rv == CKR_OK) {
            Find(s, CKA_CLASS, &kDataClass, sizeof kDataClass);
            step = "C_GetAttributeValue";
            Bytes read(label.size());
            CK_ATTRIBUTE t = Attr(CKA_LABEL, read.data(), read.size());
            rv = p11->C_GetAttributeValue(s, h, &t, 1);
        }
        if (rv == CKR_OK) {
            step = "C_DestroyObject";
            rv = p11->C_DestroyObject(s, h);
        }
        // Now and then a log-out, so the next round logs in again.
        if (rv == CKR_OK && round % 4 == 3) {
            step = "C_Logout";
            rv = p11->C_Logout(s);
        }
        if (kPowerCutCodes.count(rv) == 0) return Mismatch((label + " " + step).c_str(), rv, CKR_DEVICE_ERROR);
        ok += rv == CKR_OK;
        if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN && rv != CKR_OBJECT_HANDLE_INVALID) {
            p11->C_CloseSession(s);
            s = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The token works again once the power stays on.
    if (s == 0)
        CHILD_EXPECT(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    const CK_RV login = LogIn(s);
    if (login != CKR_USER_ALREADY_LOGGED_IN) CHILD_EXPECT(login, CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    CHILD_EXPECT(CreateTokenData(s, "power-last-" + std::to_string(p), &h), CKR_OK);
    CHILD_EXPECT(p11->C_DestroyObject(s, h), CKR_OK);
    return ok > 0 ? std::string() : std::string("no round succeeded");
}

// Three processes keep logging in and out, writing, reading and deleting
// token objects while the card loses power again and again, with and without
// secure messaging: every call ends with its result or a documented removal
// or log-out code, and no command ever runs on a file its process did not
// select.
TEST_F(MultiProcessEmu, PowerUpsAcrossThreeProcessesNeverSendACommandToAWrongFile)
{
    const harness::Emulator emu = harness::Emulator::Current();
    for (const char* sm : {"aes", "none"}) {
        SCOPED_TRACE(std::string("secure messaging ") + sm);
        ASSERT_EQ(emu.ControlOutput(std::string("profile sm=") + sm).exit, 0);
        emu.ClearTranscript();
        std::vector<std::unique_ptr<Child>> children;
        for (int p = 0; p < 3; ++p)
            children.push_back(std::make_unique<Child>("power-cut", std::vector<std::string>{std::to_string(p)}));
        for (auto& child : children) {
            char c = 0;
            EXPECT_TRUE(child->Receive(&c));
        }
        for (int reset = 0; reset < 25; ++reset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            EXPECT_EQ(emu.ControlOutput("reset").exit, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& child : children) child->Send('e');
        for (auto& child : children) {
            const ChildResult result = child->Wait();
            ExpectPassed(result);
        }
        EXPECT_EQ(CommandsOnAWrongFile(emu.Transcript()), "");
    }
    EXPECT_EQ(emu.ControlOutput("profile sm=aes").exit, 0);
    // A write or deletion the power cut short leaves no object file behind,
    // nor a card file whose record was never written: the processes' last
    // stores removed what the cuts left unfinished.
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = OpenUserSession();
    const CardObjects card = ReadCardObjects();
    EXPECT_EQ(card.faults, "");
    EXPECT_EQ(card.files, TokenObjectCount(s));
    EXPECT_EQ(card.orphans, "");
}

// A role of this binary in a process of its own: the module loaded, the
// role run with its pipes, its failure (empty when none) written back, and
// exit() as an application would end.
int RunRole(int argc, char** argv)
{
    using Role = std::string (*)(const std::vector<std::string>&, int, int);
    static const std::map<std::string, Role> roles = {
        {"observer", Observer},
        {"searcher", Searcher},
        {"reinitialised", Reinitialised},
        {"mixer", Mixer},
        {"power-cut", PowerCutWriter},
        {"crashing", Crashing},
        {"pin-watcher", PinWatcher},
        {"stopped-peer", StoppedPeer},
        {"namespaced-pin", NamespacedPinChanger},
        {"namespaced-twin", NamespacedTwin},
    };
    signal(SIGPIPE, SIG_IGN);
    std::string failure = argc > 2 && roles.count(argv[2]) != 0 ? LoadModuleFunctions() : "unknown role";
    if (failure.empty())
        failure = roles.at(argv[2])(std::vector<std::string>(argv + 3, argv + argc), kFromParentFd, kToParentFd);
    if (!failure.empty() && write(kResultFd, failure.data(), failure.size()) < 0) std::_Exit(3);
    close(kResultFd);
    std::exit(failure.empty() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kRoleFlag) == 0) return RunRole(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
