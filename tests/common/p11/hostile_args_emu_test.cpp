// Hostile arguments through the built module against the emulated token (this
// binary runs under "zarq-emu run"): one table over every exported entry and
// every vendor entry with null pointers, lengths beyond 32 bits, bad session
// and slot handles, invalid mechanisms and templates with absurd lengths.
// Each answers a clear code and the token and the session are as before.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cryptoki.h"

namespace {

// The module's function list, set once in SetUpTestSuite and shared by every test of the suite.
CK_FUNCTION_LIST_PTR p11 = nullptr;
// The vendor entry pointers; Aux(n) reads the n-th of them.
void* aux[30] = {};

// The slot of the emulated token; every session of the fixture is opened on it.
constexpr CK_SLOT_ID kSlot = 1;
// Beyond 32 bits where CK_ULONG is wider; the largest value otherwise.
const CK_ULONG kHuge = sizeof(CK_ULONG) > 4 ? CK_ULONG((uint64_t(1) << 32) + 16) : CK_ULONG(0xFFFFFFFFul);

template <typename Fn>
Fn Aux(int entry)
{
    // The pointer is cast to whatever signature the caller names, so each alias used with Aux
    // below has to match the real entry at that index, or the call passes mismatched arguments.
    return reinterpret_cast<Fn>(aux[entry]);
}

// One table entry: a name for the failure message, the call, and the codes it may answer.
struct Row {
    std::string name;
    std::function<CK_RV()> call;
    std::set<CK_RV> accepted;
};

class HostileArgumentsEmu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without QX_BUILD_DIR the module is looked for in the current directory.
        const char* dir = std::getenv("QX_BUILD_DIR");
        const std::string path = std::string(dir != nullptr ? dir : ".") + "/quarnix.so";
        // RTLD_NOW resolves every symbol at load, so a module with an unresolved symbol fails here
        // rather than mid-test; RTLD_LOCAL keeps its symbols out of the global namespace.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        ASSERT_EQ(getList(&p11), CKR_OK);
        using GetAuxFn = CK_RV (*)(void**);
        auto getAux = reinterpret_cast<GetAuxFn>(dlsym(module, "E_GetAuxFunctionList"));
        ASSERT_NE(getAux, nullptr);
        void* list = nullptr;
        ASSERT_EQ(getAux(&list), CKR_OK);
        // Thirty entry pointers are copied starting two bytes into the returned list; the indices
        // used with Aux count from there.
        std::memcpy(aux, static_cast<uint8_t*>(list) + 2, sizeof aux);
        // Initialised once for the whole suite; each test opens its own sessions in SetUp.
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    static void TearDownTestSuite() { p11->C_Finalize(nullptr); }

    void SetUp() override
    {
        // A read-write session logged in as user; the second session is closed at once so closed_
        // names a session that no longer exists.
        ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
        ASSERT_EQ(p11->C_Login(s_, CKU_USER, pin_, 8), CKR_OK);
        ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &closed_), CKR_OK);
        ASSERT_EQ(p11->C_CloseSession(closed_), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_AES;
        CK_BBOOL yes = CK_TRUE;
        uint8_t value[16] = {1};
        // No CKA_TOKEN is given, so by the PKCS#11 default the AES key is a session object that
        // TearDown's close-all removes.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_DECRYPT, &yes, 1},
                            {CKA_SIGN, &yes, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_VALUE, value, sizeof value}};
        // key_ is the object the table's rows aim at and the final encryption uses.
        ASSERT_EQ(p11->C_CreateObject(s_, t, sizeof t / sizeof t[0], &key_), CKR_OK);
    }
    // Closing all sessions also ends the log-in, so the next SetUp can log in again.
    void TearDown() override { p11->C_CloseAllSessions(kSlot); }

    // Everything the session can see, with its label and size: the table must change none of it.
    std::vector<std::string> Snapshot()
    {
        std::vector<std::string> all;
        CK_SESSION_INFO info{};
        // The session state is part of the snapshot, so a row that logged the session out or
        // changed its state shows up.
        p11->C_GetSessionInfo(s_, &info);
        all.push_back("state " + std::to_string(info.state));
        // A null template with count 0 matches every object the session can see; when the search
        // cannot start, only the state is compared.
        if (p11->C_FindObjectsInit(s_, nullptr, 0) != CKR_OK) return all;
        CK_OBJECT_HANDLE h[64];
        CK_ULONG n = 0;
        std::vector<CK_OBJECT_HANDLE> handles;
        while (p11->C_FindObjects(s_, h, 64, &n) == CKR_OK && n > 0) handles.insert(handles.end(), h, h + n);
        p11->C_FindObjectsFinal(s_);
        for (CK_OBJECT_HANDLE o : handles) {
            char label[80] = {};
            CK_ULONG size = 0;
            // The length leaves the last byte of the zeroed buffer untouched, so the label is
            // always a terminated string; results are ignored, so an unreadable label is recorded
            // as empty.
            CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label - 1};
            p11->C_GetAttributeValue(s_, o, &a, 1);
            p11->C_GetObjectSize(s_, o, &size);
            all.push_back(std::to_string(o) + " " + label + " " + std::to_string(size));
        }
        CK_TOKEN_INFO token{};
        p11->C_GetTokenInfo(kSlot, &token);
        // The token label is 32 blank-padded bytes with no terminator, so exactly 32 are taken.
        all.push_back(std::string(reinterpret_cast<char*>(token.label), 32) + " flags " + std::to_string(token.flags));
        return all;
    }

    CK_UTF8CHAR pin_[9] = "12345678";
    CK_SESSION_HANDLE s_ = 0, closed_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
};

TEST_F(HostileArgumentsEmu, EveryEntryAnswersAClearCodeAndChangesNothing)
{
    const std::vector<std::string> before = Snapshot();
    // Local copies, so lambdas capturing by value keep the fixture's handles.
    CK_SESSION_HANDLE s = s_;
    CK_OBJECT_HANDLE key = key_;
    uint8_t buf[64] = {};
    // Shared by reference across rows; rows that need a full output size set len again before
    // their call.
    CK_ULONG len = sizeof buf;
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_OBJECT_HANDLE handles[4] = {};
    CK_SESSION_INFO sessionInfo;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechInfo;
    CK_MECHANISM_TYPE mechs[64];
    // cbcNoIv claims a 16-byte parameter behind a null pointer; cbcHugeIv points at the 64-byte
    // buf but claims kHuge bytes.
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM unknown = {0x8FFF1234ul, nullptr, 0};
    CK_MECHANISM cbcNoIv = {CKM_AES_CBC, nullptr, 16};
    CK_MECHANISM cbcHugeIv = {CKM_AES_CBC, buf, kHuge};
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE good[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    // Claims 0xFFFFFFFF value bytes behind the 64-byte buf.
    CK_ATTRIBUTE hugeValue[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_VALUE, buf, 0xFFFFFFFFul}};
    CK_ATTRIBUTE hugerValue[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, buf, kHuge}};
    CK_ATTRIBUTE badClassLength[] = {{CKA_CLASS, &dataClass, 0xFFFFFFFFul}};
    CK_ATTRIBUTE nullValue[] = {{CKA_CLASS, nullptr, sizeof dataClass}};
    // A null pValue asks only for the attribute's length, as PKCS#11 defines.
    CK_ATTRIBUTE readLabel[] = {{CKA_LABEL, nullptr, 0}};

    const std::set<CK_RV> badSession = {CKR_SESSION_HANDLE_INVALID};
    const std::set<CK_RV> badArgs = {CKR_ARGUMENTS_BAD};
    const std::set<CK_RV> badSlot = {CKR_SLOT_ID_INVALID};
    std::vector<Row> rows;

    // Every entry that takes a session, with handles that name no open session.
    const CK_SESSION_HANDLE badHandles[] = {0, 0xFFFFFFFFul, closed_, CK_SESSION_HANDLE(kHuge)};
    // kHuge is (1 << 32) + 16 = 4294967312 where CK_ULONG has 64 bits; cut to 32 bits it becomes
    // 16, so a module that narrowed the handle would look up handle 16 instead of rejecting
    // 4294967312.
    for (CK_SESSION_HANDLE h : badHandles) {
        const std::string tag = " on session " + std::to_string(h);
        // With no set given, a row expects only CKR_SESSION_HANDLE_INVALID; the tag names the
        // handle in the failure message.
        auto add = [&](const char* name, std::function<CK_RV()> call, std::set<CK_RV> accepted = {}) {
            rows.push_back({name + tag, std::move(call), accepted.empty() ? badSession : accepted});
        };
        // Entries the module does not offer answer that whatever the session.
        const std::set<CK_RV> pending = {CKR_SESSION_HANDLE_INVALID, CKR_FUNCTION_NOT_SUPPORTED};
        // The legacy parallel-function entries may also answer CKR_FUNCTION_NOT_PARALLEL.
        const std::set<CK_RV> notParallel = {CKR_SESSION_HANDLE_INVALID, CKR_FUNCTION_NOT_PARALLEL,
                                             CKR_FUNCTION_NOT_SUPPORTED};
        // h is captured by value because the loop variable changes on each pass; buffers and
        // out-parameters are captured by reference.
        add("C_CloseSession", [=] { return p11->C_CloseSession(h); });
        add("C_GetSessionInfo", [=, &sessionInfo] { return p11->C_GetSessionInfo(h, &sessionInfo); });
        add(
            "C_GetOperationState", [=, &buf, &len] { return p11->C_GetOperationState(h, buf, &len); }, pending);
        add(
            "C_SetOperationState", [=, &buf] { return p11->C_SetOperationState(h, buf, 8, 0, 0); }, pending);
        // [=] captures this, so pin_ is read from the fixture when the row runs.
        add("C_Login", [=] { return p11->C_Login(h, CKU_USER, pin_, 8); });
        add("C_Logout", [=] { return p11->C_Logout(h); });
        add("C_InitPIN", [=] { return p11->C_InitPIN(h, pin_, 8); });
        add("C_SetPIN", [=] { return p11->C_SetPIN(h, pin_, 8, pin_, 8); });
        // A create through a bad handle that succeeded would add an object and change the
        // snapshot.
        add("C_CreateObject", [=, &good, &object] { return p11->C_CreateObject(h, good, 1, &object); });
        add(
            "C_CopyObject", [=, &good, &object] { return p11->C_CopyObject(h, key, good, 1, &object); }, pending);
        // The real key with a bad session: the key must survive, which the snapshot and the
        // closing encryption both check.
        add("C_DestroyObject", [=] { return p11->C_DestroyObject(h, key); });
        add(
            "C_GetObjectSize", [=, &count] { return p11->C_GetObjectSize(h, key, &count); }, pending);
        add("C_GetAttributeValue", [=, &readLabel] { return p11->C_GetAttributeValue(h, key, readLabel, 1); });
        add("C_SetAttributeValue", [=, &good] { return p11->C_SetAttributeValue(h, key, good, 1); });
        add("C_FindObjectsInit", [=, &good] { return p11->C_FindObjectsInit(h, good, 1); });
        add("C_FindObjects", [=, &handles, &count] { return p11->C_FindObjects(h, handles, 4, &count); });
        add("C_FindObjectsFinal", [=] { return p11->C_FindObjectsFinal(h); });
        add("C_EncryptInit", [=, &ecb] { return p11->C_EncryptInit(h, &ecb, key); });
        add("C_Encrypt", [=, &buf, &len] { return p11->C_Encrypt(h, buf, 16, buf, &len); });
        add("C_EncryptUpdate", [=, &buf, &len] { return p11->C_EncryptUpdate(h, buf, 16, buf, &len); });
        add("C_EncryptFinal", [=, &buf, &len] { return p11->C_EncryptFinal(h, buf, &len); });
        add("C_DecryptInit", [=, &ecb] { return p11->C_DecryptInit(h, &ecb, key); });
        add("C_Decrypt", [=, &buf, &len] { return p11->C_Decrypt(h, buf, 16, buf, &len); });
        add("C_DecryptUpdate", [=, &buf, &len] { return p11->C_DecryptUpdate(h, buf, 16, buf, &len); });
        add("C_DecryptFinal", [=, &buf, &len] { return p11->C_DecryptFinal(h, buf, &len); });
        add("C_DigestInit", [=, &sha] { return p11->C_DigestInit(h, &sha); });
        add("C_Digest", [=, &buf, &len] { return p11->C_Digest(h, buf, 16, buf, &len); });
        add("C_DigestUpdate", [=, &buf] { return p11->C_DigestUpdate(h, buf, 16); });
        add(
            "C_DigestKey", [=] { return p11->C_DigestKey(h, key); }, pending);
        add("C_DigestFinal", [=, &buf, &len] { return p11->C_DigestFinal(h, buf, &len); });
        add("C_SignInit", [=, &sha] { return p11->C_SignInit(h, &sha, key); });
        add("C_Sign", [=, &buf, &len] { return p11->C_Sign(h, buf, 16, buf, &len); });
        add("C_SignUpdate", [=, &buf] { return p11->C_SignUpdate(h, buf, 16); });
        add("C_SignFinal", [=, &buf, &len] { return p11->C_SignFinal(h, buf, &len); });
        add("C_SignRecoverInit", [=, &sha] { return p11->C_SignRecoverInit(h, &sha, key); });
        add("C_SignRecover", [=, &buf, &len] { return p11->C_SignRecover(h, buf, 16, buf, &len); });
        add("C_VerifyInit", [=, &sha] { return p11->C_VerifyInit(h, &sha, key); });
        add("C_Verify", [=, &buf] { return p11->C_Verify(h, buf, 16, buf, 16); });
        add("C_VerifyUpdate", [=, &buf] { return p11->C_VerifyUpdate(h, buf, 16); });
        add("C_VerifyFinal", [=, &buf] { return p11->C_VerifyFinal(h, buf, 16); });
        add("C_VerifyRecoverInit", [=, &sha] { return p11->C_VerifyRecoverInit(h, &sha, key); });
        add("C_VerifyRecover", [=, &buf, &len] { return p11->C_VerifyRecover(h, buf, 16, buf, &len); });
        add(
            "C_DigestEncryptUpdate", [=, &buf, &len] { return p11->C_DigestEncryptUpdate(h, buf, 16, buf, &len); },
            pending);
        add(
            "C_DecryptDigestUpdate", [=, &buf, &len] { return p11->C_DecryptDigestUpdate(h, buf, 16, buf, &len); },
            pending);
        add(
            "C_SignEncryptUpdate", [=, &buf, &len] { return p11->C_SignEncryptUpdate(h, buf, 16, buf, &len); },
            pending);
        add(
            "C_DecryptVerifyUpdate", [=, &buf, &len] { return p11->C_DecryptVerifyUpdate(h, buf, 16, buf, &len); },
            pending);
        add(
            "C_GenerateKey", [=, &ecb, &good, &object] { return p11->C_GenerateKey(h, &ecb, good, 1, &object); },
            pending);
        add(
            "C_GenerateKeyPair",
            [=, &ecb, &good, &object, &handles] {
                return p11->C_GenerateKeyPair(h, &ecb, good, 1, good, 1, &object, &handles[0]);
            },
            pending);
        add(
            "C_WrapKey", [=, &ecb, &buf, &len] { return p11->C_WrapKey(h, &ecb, key, key, buf, &len); }, pending);
        add(
            "C_UnwrapKey",
            [=, &ecb, &buf, &good, &object] { return p11->C_UnwrapKey(h, &ecb, key, buf, 16, good, 1, &object); },
            pending);
        add(
            "C_DeriveKey", [=, &ecb, &good, &object] { return p11->C_DeriveKey(h, &ecb, key, good, 1, &object); },
            pending);
        // A module may refuse seeding outright, whatever the session.
        add("C_SeedRandom", [=, &buf] { return p11->C_SeedRandom(h, buf, 16); },
            {CKR_SESSION_HANDLE_INVALID, CKR_RANDOM_SEED_NOT_SUPPORTED});
        add("C_GenerateRandom", [=, &buf] { return p11->C_GenerateRandom(h, buf, 16); });
        // The codes accepted here are the same whether the handle is checked first or the function
        // is refused first.
        add(
            "C_GetFunctionStatus", [=] { return p11->C_GetFunctionStatus(h); }, notParallel);
        add(
            "C_CancelFunction", [=] { return p11->C_CancelFunction(h); }, notParallel);
    }

    // Every entry that takes a slot, with ids that name no slot.
    using SetLabelFn = CK_RV (*)(CK_SLOT_ID, CK_USER_TYPE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR);
    using PinInfoFn = CK_RV (*)(CK_SLOT_ID, void*);
    using SetTimeoutFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG);
    using GetTimeoutFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG_PTR);
    using TokenStateFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    using SlotPinFn = CK_RV (*)(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG);
    using SlotPtrFn = CK_RV (*)(CK_SLOT_ID, void*);
    using SlotFn = CK_RV (*)(CK_SLOT_ID);
    using TransmitFn = CK_RV (*)(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR, CK_ULONG, void*, void*);
    using FingerListFn = CK_RV (*)(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG_PTR);
    using SlotUlongPtrFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG_PTR);
    using EnrollFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_ULONG);
    using SlotUlongFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG);
    using WaitFn = CK_RV (*)(CK_FLAGS, CK_ULONG_PTR, CK_ULONG_PTR, CK_ULONG_PTR, void*);
    using ParseFn = CK_RV (*)(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR, CK_BYTE_PTR, CK_ULONG_PTR);
    // The same four kinds of value as for sessions: 0, a slot number not present, 0xFFFFFFFF, and
    // kHuge whose low 32 bits are 16.
    const CK_SLOT_ID badSlots[] = {0, 99, 0xFFFFFFFFul, CK_SLOT_ID(kHuge)};
    uint8_t pinRecord[16] = {};
    uint8_t devInfo[512] = {};
    // A fixed five-byte command passed with length 5.
    uint8_t apdu[5] = {0x00, 0xCA, 0x01, 0x85, 0x00};
    for (CK_SLOT_ID id : badSlots) {
        const std::string tag = " on slot " + std::to_string(id);
        // Here the default expected code is CKR_SLOT_ID_INVALID.
        auto add = [&](const char* name, std::function<CK_RV()> call, std::set<CK_RV> accepted = {}) {
            rows.push_back({name + tag, std::move(call), accepted.empty() ? badSlot : accepted});
        };
        add("C_GetSlotInfo", [=, &slotInfo] { return p11->C_GetSlotInfo(id, &slotInfo); });
        add("C_GetTokenInfo", [=, &tokenInfo] { return p11->C_GetTokenInfo(id, &tokenInfo); });
        // count is shared with other rows, so it is set to the 64 entries of mechs on each call.
        add("C_GetMechanismList", [=, &mechs, &count] {
            count = 64;
            return p11->C_GetMechanismList(id, mechs, &count);
        });
        add("C_GetMechanismInfo", [=, &mechInfo] { return p11->C_GetMechanismInfo(id, CKM_SHA256, &mechInfo); });
        add("C_InitToken", [=, &buf] { return p11->C_InitToken(id, pin_, 8, buf); });
        add("C_OpenSession", [=, &object] {
            // A local handle, so a session opened by mistake does not overwrite the shared object
            // variable.
            CK_SESSION_HANDLE h = 0;
            return p11->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
        });
        add("C_CloseAllSessions", [=] { return p11->C_CloseAllSessions(id); });
        // Each vendor entry is called by its index in aux, with the alias that matches it.
        add("E_SetTokenLabel", [=, &buf] { return Aux<SetLabelFn>(1)(id, CKU_USER, pin_, 8, buf); });
        add("E_GetPinInfo", [=, &pinRecord] { return Aux<PinInfoFn>(2)(id, pinRecord); });
        add("E_SetTokenTimeout", [=] { return Aux<SetTimeoutFn>(5)(id, 1000); });
        add("E_GetTokenTimeout", [=, &count] { return Aux<GetTimeoutFn>(6)(id, &count); });
        add("E_GetTokenState", [=, &buf, &len] {
            len = sizeof buf;
            return Aux<TokenStateFn>(7)(id, 1, buf, &len);
        });
        // E_BlankToken may be refused as unsupported before the slot is checked.
        add("E_BlankToken", [=] { return Aux<SlotPinFn>(8)(id, pin_, 8); },
            {CKR_SLOT_ID_INVALID, CKR_FUNCTION_NOT_SUPPORTED});
        const std::set<CK_RV> unoffered = {CKR_SLOT_ID_INVALID, CKR_FUNCTION_NOT_SUPPORTED};
        add(
            "E_GetDevInfo", [=, &devInfo] { return Aux<SlotPtrFn>(9)(id, devInfo); }, unoffered);
        add("E_BeginTransaction", [=] { return Aux<SlotFn>(14)(id); });
        add(
            "E_TransmitAPDU",
            [=, &apdu, &buf, &len] {
                len = sizeof buf;
                return Aux<TransmitFn>(15)(id, apdu, 5, buf, &len, 0, nullptr, nullptr);
            },
            unoffered);
        add("E_EndTransaction", [=] { return Aux<SlotFn>(16)(id); });
        const std::set<CK_RV> finger = {CKR_SLOT_ID_INVALID, CKR_FUNCTION_NOT_SUPPORTED};
        add(
            "E_GetFingerCount",
            [=, &buf, &len] {
                len = sizeof buf;
                return Aux<FingerListFn>(17)(id, buf, &len);
            },
            finger);
        add(
            "E_VerifyFinger", [=, &count] { return Aux<SlotUlongPtrFn>(18)(id, &count); }, finger);
        add(
            "E_EnrollFinger", [=] { return Aux<EnrollFn>(19)(id, 1, 1); }, finger);
        add(
            "E_DeleteFinger", [=] { return Aux<SlotUlongFn>(20)(id, 1); }, finger);
        add(
            "E_ClearFinger", [=] { return Aux<SlotFn>(21)(id); }, finger);
        // Made to be called from any thread at any time: it only ever cancels.
        add("E_CancelFingerVerify", [=] { return Aux<SlotFn>(23)(id); }, {CKR_OK});
        // Both the bad slot and the null argument are wrong, so either check may answer first.
        add("E_LowLevelPKIInitToken", [=] { return Aux<SlotPtrFn>(0)(id, nullptr); },
            {CKR_SLOT_ID_INVALID, CKR_ARGUMENTS_BAD});
    }

    // Null pointers, lengths beyond 32 bits, bad mechanisms and templates on a good session.
    auto add = [&](const char* name, std::function<CK_RV()> call, std::set<CK_RV> accepted) {
        // No default set here: each row names the codes it accepts.
        rows.push_back({name, std::move(call), accepted});
    };
    add(
        "C_GetInfo(null)", [] { return p11->C_GetInfo(nullptr); }, badArgs);
    add(
        "C_GetFunctionList(null)", [] { return p11->C_GetFunctionList(nullptr); }, badArgs);
    add(
        "C_GetSlotList(null count)", [] { return p11->C_GetSlotList(CK_FALSE, nullptr, nullptr); }, badArgs);
    add(
        "C_GetSlotInfo(null)", [] { return p11->C_GetSlotInfo(kSlot, nullptr); }, badArgs);
    add(
        "C_GetTokenInfo(null)", [] { return p11->C_GetTokenInfo(kSlot, nullptr); }, badArgs);
    add(
        "C_GetMechanismList(null count)", [&] { return p11->C_GetMechanismList(kSlot, mechs, nullptr); }, badArgs);
    add(
        "C_GetMechanismInfo(null)", [] { return p11->C_GetMechanismInfo(kSlot, CKM_SHA256, nullptr); }, badArgs);
    add("C_GetMechanismInfo(unknown)", [&] { return p11->C_GetMechanismInfo(kSlot, 0x8FFF1234ul, &mechInfo); },
        {CKR_MECHANISM_INVALID});
    add(
        "C_OpenSession(null)", [] { return p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
        badArgs);
    // Without CKF_SERIAL_SESSION PKCS#11 gives CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    // CKR_ARGUMENTS_BAD is accepted too.
    add("C_OpenSession(no serial flag)",
        [&] {
            CK_SESSION_HANDLE h = 0;
            return p11->C_OpenSession(kSlot, 0, nullptr, nullptr, &h);
        },
        {CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_ARGUMENTS_BAD});
    add(
        "C_GetSessionInfo(null)", [=] { return p11->C_GetSessionInfo(s, nullptr); }, badArgs);
    // s is already logged in, so a module that checks the log-in state before the PIN may answer
    // already logged in.
    add("C_Login(null PIN)", [=] { return p11->C_Login(s, CKU_USER, nullptr, 8); },
        {CKR_ARGUMENTS_BAD, CKR_USER_ALREADY_LOGGED_IN});
    add("C_Login(PIN length beyond 32 bits)", [=] { return p11->C_Login(s, CKU_USER, pin_, kHuge); },
        {CKR_PIN_LEN_RANGE, CKR_ARGUMENTS_BAD, CKR_USER_ALREADY_LOGGED_IN});
    // 77 is not a user type PKCS#11 defines.
    add("C_Login(bad user type)", [=] { return p11->C_Login(s, 77, pin_, 8); },
        {CKR_USER_TYPE_INVALID, CKR_ARGUMENTS_BAD});
    add(
        "C_SetPIN(null old)", [=] { return p11->C_SetPIN(s, nullptr, 8, pin_, 8); }, badArgs);
    add("C_SetPIN(new length beyond 32 bits)", [=] { return p11->C_SetPIN(s, pin_, 8, pin_, kHuge); },
        {CKR_PIN_LEN_RANGE, CKR_ARGUMENTS_BAD});
    add("C_CreateObject(null template)", [&] { return p11->C_CreateObject(s, nullptr, 1, &object); },
        {CKR_ARGUMENTS_BAD, CKR_TEMPLATE_INCOMPLETE});
    // With a 64-bit CK_ULONG only CKR_ARGUMENTS_BAD is accepted; with 32 bits kHuge is 0xFFFFFFFF,
    // and CKR_TEMPLATE_INCONSISTENT is accepted too.
    add(
        "C_CreateObject(count beyond 32 bits)", [&] { return p11->C_CreateObject(s, good, kHuge, &object); },
        sizeof(CK_ULONG) > 4 ? badArgs : std::set<CK_RV>{CKR_ARGUMENTS_BAD, CKR_TEMPLATE_INCONSISTENT});
    add(
        "C_CreateObject(null handle)", [&] { return p11->C_CreateObject(s, good, 1, nullptr); }, badArgs);
    add("C_CreateObject(value length 0xFFFFFFFF)", [&] { return p11->C_CreateObject(s, hugeValue, 2, &object); },
        {CKR_ATTRIBUTE_VALUE_INVALID, CKR_ARGUMENTS_BAD, CKR_TEMPLATE_INCONSISTENT, CKR_DEVICE_MEMORY,
         CKR_HOST_MEMORY});
    add("C_CreateObject(label length beyond 32 bits)", [&] { return p11->C_CreateObject(s, hugerValue, 2, &object); },
        {CKR_ATTRIBUTE_VALUE_INVALID, CKR_ARGUMENTS_BAD, CKR_TEMPLATE_INCONSISTENT, CKR_DEVICE_MEMORY});
    add("C_CreateObject(class of length 0xFFFFFFFF)",
        [&] { return p11->C_CreateObject(s, badClassLength, 1, &object); },
        {CKR_ATTRIBUTE_VALUE_INVALID, CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCOMPLETE, CKR_DEVICE_MEMORY});
    add("C_CreateObject(null value)", [&] { return p11->C_CreateObject(s, nullValue, 1, &object); },
        {CKR_ATTRIBUTE_VALUE_INVALID, CKR_ARGUMENTS_BAD, CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT});
    add("C_CopyObject(handle 0)", [&] { return p11->C_CopyObject(s, 0, good, 1, &object); },
        {CKR_OBJECT_HANDLE_INVALID, CKR_FUNCTION_NOT_SUPPORTED});
    add("C_DestroyObject(handle 0xFFFFFFFF)", [=] { return p11->C_DestroyObject(s, 0xFFFFFFFFul); },
        {CKR_OBJECT_HANDLE_INVALID});
    // On 64 bits kHuge & ~0xFFFFFFFF is 1 << 32, so key 5 becomes 4294967301, which only a
    // narrowing module would take for the key; on 32 bits the mask is 0, the handle is the key
    // itself, and CKR_OK is accepted.
    add(
        "C_DestroyObject(handle beyond 32 bits)",
        [=] { return p11->C_DestroyObject(s, key | (kHuge & ~0xFFFFFFFFul)); },
        sizeof(CK_ULONG) > 4 ? std::set<CK_RV>{CKR_OBJECT_HANDLE_INVALID}
                             : std::set<CK_RV>{CKR_OBJECT_HANDLE_INVALID, CKR_OK});
    add("C_GetObjectSize(null)", [=] { return p11->C_GetObjectSize(s, key, nullptr); },
        {CKR_ARGUMENTS_BAD, CKR_FUNCTION_NOT_SUPPORTED});
    add(
        "C_GetAttributeValue(null template)", [=] { return p11->C_GetAttributeValue(s, key, nullptr, 1); }, badArgs);
    add("C_GetAttributeValue(count beyond 32 bits)", [&] { return p11->C_GetAttributeValue(s, key, readLabel, kHuge); },
        {CKR_ARGUMENTS_BAD});
    add(
        "C_SetAttributeValue(null template)", [=] { return p11->C_SetAttributeValue(s, key, nullptr, 1); }, badArgs);
    add("C_SetAttributeValue(label length beyond 32 bits)",
        [&] { return p11->C_SetAttributeValue(s, key, &hugerValue[1], 1); },
        {CKR_ATTRIBUTE_VALUE_INVALID, CKR_ARGUMENTS_BAD});
    add(
        "C_FindObjectsInit(null template, count 1)", [=] { return p11->C_FindObjectsInit(s, nullptr, 1); }, badArgs);
    add("C_SetAttributeValue(count beyond 32 bits)", [&] { return p11->C_SetAttributeValue(s, key, good, kHuge); },
        {CKR_ARGUMENTS_BAD});
    add("C_FindObjectsInit(count beyond 32 bits)", [&] { return p11->C_FindObjectsInit(s, good, kHuge); },
        {CKR_ARGUMENTS_BAD});
    // Snapshot ended its search with C_FindObjectsFinal, so no search is under way on s.
    add("C_FindObjects(not started)", [&] { return p11->C_FindObjects(s, handles, 4, &count); },
        {CKR_OPERATION_NOT_INITIALIZED});
    add(
        "C_EncryptInit(null mechanism)", [=] { return p11->C_EncryptInit(s, nullptr, key); }, badArgs);
    add("C_EncryptInit(unknown mechanism)", [&] { return p11->C_EncryptInit(s, &unknown, key); },
        {CKR_MECHANISM_INVALID});
    // The null IV pointer with a claimed length of 16 must be rejected, not read.
    add("C_EncryptInit(CBC without IV)", [&] { return p11->C_EncryptInit(s, &cbcNoIv, key); },
        {CKR_MECHANISM_PARAM_INVALID});
    add("C_EncryptInit(CBC IV length beyond 32 bits)", [&] { return p11->C_EncryptInit(s, &cbcHugeIv, key); },
        {CKR_MECHANISM_PARAM_INVALID});
    add("C_EncryptInit(key 0)", [&] { return p11->C_EncryptInit(s, &ecb, 0); },
        {CKR_KEY_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID});
    add("C_DecryptInit(key 0xFFFFFFFF)", [&] { return p11->C_DecryptInit(s, &ecb, 0xFFFFFFFFul); },
        {CKR_KEY_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID});
    add("C_SignInit(unknown mechanism)", [&] { return p11->C_SignInit(s, &unknown, key); }, {CKR_MECHANISM_INVALID});
    add("C_VerifyInit(unknown mechanism)", [&] { return p11->C_VerifyInit(s, &unknown, key); },
        {CKR_MECHANISM_INVALID});
    add("C_DigestInit(unknown mechanism)", [&] { return p11->C_DigestInit(s, &unknown); }, {CKR_MECHANISM_INVALID});
    // No digest was started on s; len is reset because earlier rows may have changed it.
    add("C_Digest(not started)",
        [&] {
            len = sizeof buf;
            return p11->C_Digest(s, buf, 16, buf, &len);
        },
        {CKR_OPERATION_NOT_INITIALIZED});
    add(
        "C_GenerateRandom(null)", [=] { return p11->C_GenerateRandom(s, nullptr, 16); }, badArgs);
    add("C_GenerateRandom(length beyond 32 bits)", [&] { return p11->C_GenerateRandom(s, buf, kHuge); },
        {CKR_ARGUMENTS_BAD, CKR_DATA_LEN_RANGE});
    add("C_SeedRandom(null)", [=] { return p11->C_SeedRandom(s, nullptr, 16); },
        {CKR_ARGUMENTS_BAD, CKR_RANDOM_SEED_NOT_SUPPORTED});
    add("C_SeedRandom(length beyond 32 bits)", [&] { return p11->C_SeedRandom(s, buf, kHuge); },
        {CKR_ARGUMENTS_BAD, CKR_RANDOM_SEED_NOT_SUPPORTED});
    add("C_WaitForSlotEvent(null)", [] { return p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); },
        {CKR_ARGUMENTS_BAD});
    add(
        "E_WaitForSlotEvent(null)", [] { return Aux<WaitFn>(3)(CKF_DONT_BLOCK, nullptr, nullptr, nullptr, nullptr); },
        badArgs);
    // A null certificate with a length of kHuge.
    add("E_ParseComboCertificate(null)",
        [] { return Aux<ParseFn>(4)(nullptr, kHuge, nullptr, nullptr, nullptr, nullptr); },
        {CKR_ARGUMENTS_BAD, CKR_FUNCTION_NOT_SUPPORTED});
    add(
        "E_GetPinInfo(null)", [] { return Aux<PinInfoFn>(2)(kSlot, nullptr); }, badArgs);
    add(
        "E_SetTokenLabel(null label)", [&] { return Aux<SetLabelFn>(1)(kSlot, CKU_USER, pin_, 8, nullptr); }, badArgs);
    add(
        "E_GetTokenTimeout(null)", [] { return Aux<GetTimeoutFn>(6)(kSlot, nullptr); }, badArgs);
    add(
        "E_GetTokenState(null length)", [&] { return Aux<TokenStateFn>(7)(kSlot, 1, buf, nullptr); }, badArgs);
    // Type 0 is rejected as a bad argument.
    add(
        "E_GetTokenState(type 0)",
        [&] {
            len = sizeof buf;
            return Aux<TokenStateFn>(7)(kSlot, 0, buf, &len);
        },
        badArgs);
    // Entries that may not be offered: either the argument check or the refusal may answer.
    const std::set<CK_RV> unoffered = {CKR_ARGUMENTS_BAD, CKR_FUNCTION_NOT_SUPPORTED};
    add(
        "E_GetDevInfo(null)", [] { return Aux<SlotPtrFn>(9)(kSlot, nullptr); }, unoffered);
    add(
        "E_TransmitAPDU(null command)",
        [&] {
            len = sizeof buf;
            return Aux<TransmitFn>(15)(kSlot, nullptr, 5, buf, &len, 0, nullptr, nullptr);
        },
        unoffered);
    add(
        "E_TransmitAPDU(null response length)",
        [&] { return Aux<TransmitFn>(15)(kSlot, apdu, 5, buf, nullptr, 0, nullptr, nullptr); }, unoffered);
    add("E_TransmitAPDU(command length beyond 32 bits)",
        [&] {
            len = sizeof buf;
            return Aux<TransmitFn>(15)(kSlot, apdu, kHuge, buf, &len, 0, nullptr, nullptr);
        },
        {CKR_ARGUMENTS_BAD, CKR_DATA_LEN_RANGE, CKR_FUNCTION_NOT_SUPPORTED});
    add(
        "E_LowLevelPKIInitToken(null)", [] { return Aux<SlotPtrFn>(0)(kSlot, nullptr); }, badArgs);
    add("E_BlankToken(null PIN)", [] { return Aux<SlotPinFn>(8)(kSlot, nullptr, 8); },
        {CKR_ARGUMENTS_BAD, CKR_FUNCTION_NOT_SUPPORTED});

    // Rows run in table order on the same session; EXPECT, not ASSERT, so every bad answer is
    // reported, in hex as PKCS#11 codes are written.
    for (const Row& row : rows) {
        const CK_RV rv = row.call();
        EXPECT_TRUE(row.accepted.count(rv) != 0) << row.name << " answered 0x" << std::hex << rv;
    }
    // No row may have added, removed or relabelled an object, or changed the session state or the
    // token's label or flags.
    EXPECT_EQ(Snapshot(), before);
    // The session still works: its key encrypts.
    ASSERT_EQ(p11->C_EncryptInit(s_, &ecb, key_), CKR_OK);
    len = sizeof buf;
    // ECB over 16 bytes, exactly one AES block, in buf.
    EXPECT_EQ(p11->C_Encrypt(s_, buf, 16, buf, &len), CKR_OK);
}

TEST_F(HostileArgumentsEmu, EntriesBeforeInitialisationAnswerNotInitialised)
{
    // Closes the fixture's sessions before finalising.
    p11->C_CloseAllSessions(kSlot);
    // After this, each entry must answer CKR_CRYPTOKI_NOT_INITIALIZED before looking at its
    // arguments.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    CK_INFO info;
    CK_ULONG count = 0;
    CK_SESSION_HANDLE h = 0;
    CK_ULONG slot = 0, event = 0, value = 0;
    using WaitFn = CK_RV (*)(CK_FLAGS, CK_ULONG_PTR, CK_ULONG_PTR, CK_ULONG_PTR, void*);
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A second Finalize is also refused as not initialised.
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE made = 0;
    // s_ is stale now; the not-initialised answer still comes before any handle check.
    EXPECT_EQ(p11->C_GenerateKey(s_, &aesGen, nullptr, 0, &made), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(Aux<WaitFn>(3)(CKF_DONT_BLOCK, &slot, &event, &value, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Bad initialisation arguments change nothing either.
    CK_C_INITIALIZE_ARGS args{};
    // PKCS#11 requires pReserved to be null, so this Initialize is refused and the module stays
    // uninitialised, as the next GetInfo checks.
    args.pReserved = &count;
    EXPECT_EQ(p11->C_Initialize(&args), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The module is uninitialised, yet a non-null argument answers CKR_ARGUMENTS_BAD, so Finalize
    // checks its argument before its state.
    EXPECT_EQ(p11->C_Finalize(&count), CKR_ARGUMENTS_BAD);
    // Re-initialised for the tests that follow and for TearDownTestSuite.
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // The fixture's own session is gone with the finalisation's close-all above; open one for TearDown.
    ASSERT_EQ(p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
}

}  // namespace
