// The Cryptoki boundary as an application sees it, in one process: the
// initialisation count table, argument checks on every C_Initialize, the
// function list (order, version, fixed results before and after
// initialisation), C_GetInfo texts, the empty slot 1, C_WaitForSlotEvent's
// arguments, the auxiliary list's bytes, and the vendor entries' answers
// where no card is reached (bad arguments, empty and unknown slots).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "common/p11/aux_list.h"
#include "platform/cryptoki.h"

namespace {

// Mutex callbacks that do nothing and return CKR_OK; the table below uses them to fill two or all
// four of the callback fields of CK_C_INITIALIZE_ARGS.
CK_RV Dummy(void**) { return CKR_OK; }
CK_RV DummyOne(void*) { return CKR_OK; }

// Copies exactly width bytes, so a field with no terminator compares in full and a stray zero byte
// inside the field shows up as a mismatch.
std::string Text(const unsigned char* field, size_t width)
{
    return std::string(reinterpret_cast<const char*>(field), width);
}

// Builds the expected blank-padded field; for example "QX SLOT 1" with width 64 gets 55 trailing
// spaces. width must be at least text.size(), or the unsigned subtraction wraps and the string
// constructor throws.
std::string Padded(const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); }

// Every test leaves the library uninitialised.
class EntryTest : public ::testing::Test {
protected:
    // Each successful C_Initialize raises a count, so finalising until the answer is no longer
    // CKR_OK undoes any number of them and every test starts uninitialised whatever it left
    // behind.
    void TearDown() override
    {
        while (C_Finalize(nullptr) == CKR_OK) {}
    }
};

TEST_F(EntryTest, InitialisationCountTable)
{
    // info is both C_GetInfo's output and the non-null pointer placed in pReserved and passed to
    // C_Finalize, where only its being non-null matters.
    CK_INFO info;
    CK_C_INITIALIZE_ARGS reserved{};
    reserved.pReserved = &info;
    // Only two of the four mutex callbacks are set; the table expects this refused, while all four
    // (all) or none (nullptr or an empty struct) are accepted.
    CK_C_INITIALIZE_ARGS partial{};
    partial.CreateMutex = &Dummy;
    partial.LockMutex = &DummyOne;
    CK_C_INITIALIZE_ARGS all{};
    all.CreateMutex = &Dummy;
    all.DestroyMutex = &DummyOne;
    all.LockMutex = &DummyOne;
    all.UnlockMutex = &DummyOne;
    CK_C_INITIALIZE_ARGS badFlags{};
    badFlags.flags = 4;
    CK_C_INITIALIZE_ARGS osLocking{};
    osLocking.flags = CKF_OS_LOCKING_OK;
    CK_C_INITIALIZE_ARGS noThreads{};
    noThreads.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;

    // Fin passes null to C_Finalize, while FinArg passes a non-null pointer, which must be
    // refused.
    enum Call { Init, Fin, FinArg, Info };
    struct Step {
        Call call;
        CK_C_INITIALIZE_ARGS* args;
        CK_RV expected;
    } steps[] = {
        {Info, nullptr, CKR_CRYPTOKI_NOT_INITIALIZED},
        {Fin, nullptr, CKR_CRYPTOKI_NOT_INITIALIZED},
        {FinArg, nullptr, CKR_ARGUMENTS_BAD},  // checked even when not initialised
        {Init, &reserved, CKR_ARGUMENTS_BAD},
        {Init, &partial, CKR_ARGUMENTS_BAD},
        {Init, &badFlags, CKR_ARGUMENTS_BAD},
        {Info, nullptr, CKR_CRYPTOKI_NOT_INITIALIZED},
        {Init, nullptr, CKR_OK},
        {Init, nullptr, CKR_CRYPTOKI_ALREADY_INITIALIZED},
        // Malformed arguments are refused on every call, and the count stays.
        {Init, &reserved, CKR_ARGUMENTS_BAD},
        {Fin, nullptr, CKR_OK},
        {Info, nullptr, CKR_OK},
        {Fin, nullptr, CKR_OK},
        {Info, nullptr, CKR_CRYPTOKI_NOT_INITIALIZED},
        {Fin, nullptr, CKR_CRYPTOKI_NOT_INITIALIZED},
        {Init, &all, CKR_OK},
        {Fin, nullptr, CKR_OK},
        {Init, &osLocking, CKR_OK},
        {Init, &noThreads, CKR_CRYPTOKI_ALREADY_INITIALIZED},
        {Fin, nullptr, CKR_OK},
        {Fin, nullptr, CKR_OK},
        {Fin, nullptr, CKR_CRYPTOKI_NOT_INITIALIZED},
    };
    // Steps run in order against the one shared library state, so each expectation depends on
    // every step before it. A C_Initialize answering CKR_CRYPTOKI_ALREADY_INITIALIZED still raises
    // the count: after Init OK and Init ALREADY, two C_Finalize calls answer CKR_OK, and C_GetInfo
    // fails only after the second. A refused call leaves the count unchanged.
    int n = 0;
    for (const Step& s : steps) {
        // Numbers the failing step in the report, since one loop covers every row.
        SCOPED_TRACE(testing::Message() << "step " << n++);
        CK_RV rv = CKR_OK;
        switch (s.call) {
            case Init:
                rv = C_Initialize(s.args);
                break;
            case Fin:
                rv = C_Finalize(nullptr);
                break;
            case FinArg:
                rv = C_Finalize(&info);
                break;
            case Info:
                rv = C_GetInfo(&info);
                break;
        }
        EXPECT_EQ(rv, s.expected);
    }
}

TEST_F(EntryTest, InfoTextsAreBlankPaddedWithoutTerminator)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // Any byte the library fails to write keeps the filler and so cannot match the expected blank
    // padding by chance.
    std::memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 20);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(Text(info.manufacturerID, 32), Padded("Quorvex Technologies Co., Ltd.", 32));
    EXPECT_EQ(Text(info.libraryDescription, 32), Padded("Varnstone PKCS#11 Library.", 32));
    // A null output is still refused once the library is initialised.
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

// clang-format off
#define QX_ALL_FUNCTIONS(X)                                                                                           \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo)                  \
    X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN)              \
    X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)               \
    X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)                \
    X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)            \
    X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit)          \
    X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey)     \
    X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover)      \
    X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover)           \
    X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate)                 \
    X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom)                   \
    X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)
// clang-format on

TEST_F(EntryTest, FunctionListHolds68EntriesInTheStandardOrder)
{
    // A null output pointer is refused, and this is checked with the library not yet initialised.
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST* list = nullptr;
    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);  // before C_Initialize
    ASSERT_EQ(C_GetFunctionList(&again), CKR_OK);
    // Each call hands out the same table rather than a fresh copy.
    EXPECT_EQ(list, again);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 40);

#define QX_ADDRESS(name) reinterpret_cast<void*>(&name),
    // The X-macro expands to each function's address in the standard order, which is the order the
    // table's entries are compared in.
    void* const expected[] = {QX_ALL_FUNCTIONS(QX_ADDRESS)};
#undef QX_ADDRESS
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), 68u);
    // The table must be the version followed by exactly 68 pointer-sized slots with nothing after
    // them, so the 68 pointers copied from C_Initialize's offset cover every entry.
    const size_t first = offsetof(CK_FUNCTION_LIST, C_Initialize);
    ASSERT_EQ(sizeof(CK_FUNCTION_LIST), first + 68 * sizeof(void*));
    void* entries[68];
    // The entries are read as raw pointers by position instead of by field name, so an entry
    // placed in the wrong slot fails with its index.
    std::memcpy(entries, reinterpret_cast<const char*>(list) + first, sizeof(entries));
    for (int i = 0; i < 68; ++i) EXPECT_EQ(entries[i], expected[i]) << "entry " << i;
    // The last slot is also checked by name, tying the positional layout to the field the header
    // declares.
    EXPECT_EQ(reinterpret_cast<void*>(list->C_WaitForSlotEvent), reinterpret_cast<void*>(&C_WaitForSlotEvent));
}

TEST_F(EntryTest, FixedResultsIgnoreArgumentsAndLibraryState)
{
    // Round 0 runs before C_Initialize and its end initialises, so round 1 repeats the same calls
    // on an initialised library.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before C_Initialize" : "after C_Initialize");
        // These entries answer the same fixed code for zero handles and null pointers alike, so
        // they check neither arguments nor state.
        EXPECT_EQ(C_CopyObject(0, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_GetObjectSize(0, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_DigestKey(0, 0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_GetOperationState(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_SetOperationState(0, nullptr, 0, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_GetFunctionStatus(0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_CancelFunction(0), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(C_SeedRandom(0, nullptr, 0), CKR_RANDOM_SEED_NOT_SUPPORTED);
        // A real body: library state first, except null outputs checked before it.
        CK_ULONG count = 0;
        // With a null count, CKR_ARGUMENTS_BAD comes even in round 0, before any initialisation.
        EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), round == 0 ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_OK);
        if (round == 0) {
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        }
    }
}

TEST_F(EntryTest, EmptySlotOneAndItsInformation)
{
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    // With tokenPresent true the count is zero: slot 1 exists but holds no token.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    // The filler pattern reveals any write to ids, including one that covers only part of an
    // entry.
    CK_SLOT_ID ids[2] = {0xAAAAAAAAAAAAAAAAul, 0xAAAAAAAAAAAAAAAAul};
    count = 0;
    // A count of 0 is too small for the one slot: the call writes the needed count, 1, and leaves
    // ids untouched.
    EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 0xAAAAAAAAAAAAAAAAul);
    count = 2;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    // A write narrower than CK_SLOT_ID would leave some filler bytes, and the value would not
    // equal 1.
    EXPECT_EQ(ids[0], 1u);  // all 8 bytes written

    CK_SLOT_INFO slot;
    ASSERT_EQ(C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(Text(slot.slotDescription, 64), Padded("QX SLOT 1", 64));
    EXPECT_EQ(Text(slot.manufacturerID, 32), Padded("Varnstone", 32));
    EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(slot.hardwareVersion.major, 1);
    EXPECT_EQ(slot.firmwareVersion.minor, 0);
    // Slot 2 is unknown, while a null output on the known slot 1 is refused as a bad argument.
    EXPECT_EQ(C_GetSlotInfo(2, &slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);

    CK_TOKEN_INFO token;
    EXPECT_EQ(C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG mechanisms = 0;
    EXPECT_EQ(C_GetMechanismList(1, nullptr, &mechanisms), CKR_TOKEN_NOT_PRESENT);
    CK_MECHANISM_INFO mech;
    // Slot 7 is unknown, so the slot is refused before the mechanism is looked at.
    EXPECT_EQ(C_GetMechanismInfo(7, CKM_SHA_1, &mech), CKR_SLOT_ID_INVALID);
    // Sessions need a token, and log-in needs a session.
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
    // session is still 0 because the open failed, and log-in on that handle is refused.
    EXPECT_EQ(C_Login(session, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(EntryTest, WaitForSlotEventArgumentsAndNonBlockingWait)
{
    CK_SLOT_ID slot = 0;
    int reserved = 0;
    // These three refusals come before initialisation: a flag other than CKF_DONT_BLOCK, a
    // non-null reserved pointer, and a null slot output.
    EXPECT_EQ(C_WaitForSlotEvent(2, &slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WaitForSlotEvent(0, &slot, &reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WaitForSlotEvent(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // The empty slot raises no insertion event, so the first non-blocking wait finds nothing.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    // C_Finalize wakes a blocked waiter; after a new C_Initialize it waits again.
    CK_RV blocked = CKR_OK;
    // With flags 0 the waiter blocks; nothing but the C_Finalize below ends its wait.
    std::thread waiter([&] { blocked = C_WaitForSlotEvent(0, &slot, nullptr); });
    // The waiter registers on its first call; cancellation reaches it whether
    // it is already asleep or not yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    waiter.join();
    // The cancelled wait answers as though the library were not initialised.
    EXPECT_EQ(blocked, CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // The new C_Initialize lifts the cancellation: the wait now answers CKR_NO_EVENT, not
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(EntryTest, AuxiliaryListBytes)
{
    EXPECT_EQ(E_GetAuxFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    qx::AUX_FUNC_LIST* list = nullptr;
    ASSERT_EQ(E_GetAuxFunctionList(&list), CKR_OK);
    qx::AUX_FUNC_LIST* again = nullptr;
    ASSERT_EQ(E_GetAuxFunctionList(&again), CKR_OK);
    EXPECT_EQ(list, again);
    // 242 bytes are two version bytes followed by 30 eight-byte entries: 2 + 30 * 8.
    unsigned char bytes[242];
    std::memcpy(bytes, list, sizeof(bytes));
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0);
    for (int i = 0; i < 30; ++i) {
        void* entry = nullptr;
        // The entries start at an odd offset, so each is copied out with memcpy instead of being
        // read through a pointer cast.
        std::memcpy(&entry, bytes + 2 + 8 * i, 8);
        // Entries 0 to 9 and 14 to 23 hold functions, and the rest are null.
        const bool filled = i <= 9 || (i >= 14 && i <= 23);
        EXPECT_EQ(entry != nullptr, filled) << "entry " << i;
    }
    void* wait = nullptr;
    // Offset 26 is 2 + 8 * 3, so entry 3 holds E_WaitForSlotEvent.
    std::memcpy(&wait, bytes + 26, 8);
    EXPECT_EQ(wait, reinterpret_cast<void*>(&qx::E_WaitForSlotEvent));

    // Unfinished entries fail instead of pretending success.
    EXPECT_EQ(qx::E_BlankToken(1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(qx::E_TransmitAPDU(1, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(qx::E_GetDevInfo(1, nullptr), CKR_FUNCTION_NOT_SUPPORTED);

    // Token state and time-out on the empty slot 1 and an unknown slot.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG len = 0;
    // A null buffer asks for the length, 8, which the call answers even for the empty slot.
    EXPECT_EQ(qx::E_GetTokenState(1, 1, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 8u);
    unsigned char state[8];
    len = 4;
    // A buffer of 4 is too small; the call reports the needed 8 again.
    EXPECT_EQ(qx::E_GetTokenState(1, 1, state, &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 8u);
    // A zero second argument is refused before the slot's token is checked.
    EXPECT_EQ(qx::E_GetTokenState(1, 0, state, &len), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(qx::E_GetTokenState(1, 1, state, &len), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(qx::E_SetTokenTimeout(1, 3000), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(qx::E_SetTokenTimeout(9, 3000), CKR_SLOT_ID_INVALID);
    // A transaction holds the slot for this thread only until it ends.
    ASSERT_EQ(qx::E_BeginTransaction(1), CKR_OK);
    CK_RV other = CKR_GENERAL_ERROR;
    EXPECT_EQ(qx::E_EndTransaction(1), CKR_OK);
    std::thread([&] {
        CK_SLOT_INFO info;
        other = C_GetSlotInfo(1, &info);
    }).join();
    EXPECT_EQ(other, CKR_OK);
}

TEST_F(EntryTest, VendorEntriesWithoutACard)
{
    qx::_AUX_INIT_TOKEN_LOWLEVL_PKI record{};
    unsigned char list[32];
    CK_ULONG len = 32, result = 0;
    // Arguments are checked before the library state.
    EXPECT_EQ(qx::E_LowLevelPKIInitToken(1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(qx::E_GetFingerCount(1, list, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(qx::E_EnrollFinger(1, 0x100000000ul, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(qx::E_GetFingerCount(1, list, &len), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    struct Row {
        const char* call;
        CK_RV empty;    // slot 1, no token
        CK_RV unknown;  // slot 9
    } rows[] = {
        {"E_LowLevelPKIInitToken", CKR_GENERAL_ERROR, CKR_SLOT_ID_INVALID},
        {"E_GetFingerCount", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID},
        {"E_VerifyFinger", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID},
        {"E_EnrollFinger", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID},
        {"E_DeleteFinger", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID},
        {"E_ClearFinger", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        // Copying into std::string makes == compare text, not pointers.
        const std::string call = row.call;
        for (CK_SLOT_ID slot : {CK_SLOT_ID(1), CK_SLOT_ID(9)}) {
            CK_RV rv = CKR_OK;
            // len is reset before each call, since E_GetFingerCount may rewrite it.
            len = 32;
            if (call == "E_LowLevelPKIInitToken")
                rv = qx::E_LowLevelPKIInitToken(slot, &record);
            else if (call == "E_GetFingerCount")
                rv = qx::E_GetFingerCount(slot, list, &len);
            else if (call == "E_VerifyFinger")
                rv = qx::E_VerifyFinger(slot, &result);
            else if (call == "E_EnrollFinger")
                rv = qx::E_EnrollFinger(slot, 1, 1);
            else if (call == "E_DeleteFinger")
                rv = qx::E_DeleteFinger(slot, 1);
            else
                rv = qx::E_ClearFinger(slot);
            EXPECT_EQ(rv, slot == 1 ? row.empty : row.unknown) << "slot " << slot;
        }
    }
    // Both the empty slot and the unknown slot answer CK_FALSE.
    EXPECT_EQ(qx::E_isBioActive(1), CK_FALSE);
    EXPECT_EQ(qx::E_isBioActive(9), CK_FALSE);
}

}  // namespace
