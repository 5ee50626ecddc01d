// The session's shared rules as tables: which Init may start beside which
// running operations, when a data call ends its operation, how the algorithm
// layer's results reach the application, which log-in a session state
// allows, the key-template and key checks, and the bookkeeping of session
// objects (each listed with its creator and slot, gone when destroyed by any
// session).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/algs/alg.h"
#include "common/objects/iobj.h"
#include "common/p11/login_rules.h"
#include "common/p11/operation_rules.h"
#include "common/p11/p11_env.h"
#include "common/p11/result_map.h"
#include "common/p11/session_manager.h"
#include "common/p11/slot.h"
#include "platform/qx_result.h"

namespace {

using namespace qx;

// An empty running-operations mask, so a row reads as starting on an idle session.
const uint64_t kNone = 0;

// CheckOperationStart gets the OR of the kOp bits already running and the Init being started, and
// answers CKR_OK or CKR_OPERATION_ACTIVE. Each Init has partners it may run beside; a running bit
// outside them refuses it. Its own bit is allowed only in some cases: Decrypt over
// kOpDecrypt|kOpDigest is ok, but over kOpDecrypt alone it is busy.
TEST(OperationStartTest, MatrixOfInitCallsOverRunningOperations)
{
    struct Case {
        OpStart start;
        // Bitwise OR of kOp flags for the operations already running on the session.
        uint64_t active;
        CK_RV expected;
    };
    const CK_RV ok = CKR_OK;
    const CK_RV busy = CKR_OPERATION_ACTIVE;
    const std::vector<Case> cases = {
        // A find ends a running find and nothing else.
        {OpStart::Find, kNone, ok},
        {OpStart::Find, kOpFind, ok},
        {OpStart::Find, kOpDecrypt, busy},
        {OpStart::Find, kOpFind | kOpDigest, busy},
        // Encryption always starts, also over itself.
        {OpStart::Encrypt, kNone, ok},
        {OpStart::Encrypt, kOpEncrypt, ok},
        {OpStart::Encrypt, kOpSign | kOpFind, ok},
        // Decryption beside digest or verify, replacing itself only there.
        {OpStart::Decrypt, kNone, ok},
        {OpStart::Decrypt, kOpDigest, ok},
        {OpStart::Decrypt, kOpVerify, ok},
        {OpStart::Decrypt, kOpDecrypt | kOpDigest, ok},
        {OpStart::Decrypt, kOpDecrypt, busy},
        {OpStart::Decrypt, kOpEncrypt, busy},
        {OpStart::Decrypt, kOpFind, busy},
        // Digest beside encrypt or decrypt.
        {OpStart::Digest, kOpEncrypt, ok},
        {OpStart::Digest, kOpDecrypt | kOpDigest, ok},
        {OpStart::Digest, kOpDigest, busy},
        {OpStart::Digest, kOpSign, busy},
        // Sign and sign-recover beside encrypt.
        {OpStart::Sign, kNone, ok},
        {OpStart::Sign, kOpEncrypt, ok},
        {OpStart::Sign, kOpEncrypt | kOpSign, ok},
        {OpStart::Sign, kOpSign, busy},
        {OpStart::SignRecover, kOpEncrypt, ok},
        {OpStart::SignRecover, kOpDigest, busy},
        // Verify beside digest; verify-recover beside decrypt.
        {OpStart::Verify, kOpDigest, ok},
        {OpStart::Verify, kOpDigest | kOpVerify, ok},
        {OpStart::Verify, kOpVerify, busy},
        {OpStart::Verify, kOpDecrypt, busy},
        {OpStart::VerifyRecover, kOpDecrypt, ok},
        {OpStart::VerifyRecover, kOpDigest, busy},
    };
    // The Init is printed as its enum number and the mask in hex, to match a failure to its row.
    for (const Case& c : cases)
        EXPECT_EQ(CheckOperationStart(c.active, c.start), c.expected)
            << "start " << int(c.start) << " over 0x" << std::hex << c.active;
}

// OperationStaysActive says whether a data call leaves its operation running. A single-part call
// stays on a length query (null output with CKR_OK) or a too-small buffer, and ends otherwise.
// CipherUpdate stays on CKR_OK and QXR_BUFFER_TOO_SMALL. Update stays only on CKR_OK. VerifyEnd
// always ends.
TEST(OperationEndTest, WhichDataCallsKeepTheirOperation)
{
    struct Case {
        DataCall call;
        CK_RV result;
        // True when the caller passed no output buffer; the rows use it to tell a length query
        // from a real call.
        bool outputNull;
        bool stays;
    };
    const std::vector<Case> cases = {
        {DataCall::Single, CKR_OK, true, true},
        {DataCall::Single, QXR_BUFFER_TOO_SMALL, false, true},
        {DataCall::Single, CKR_BUFFER_TOO_SMALL, false, true},
        {DataCall::Single, CKR_OK, false, false},
        {DataCall::Single, CKR_DATA_LEN_RANGE, true, false},
        {DataCall::CipherUpdate, CKR_OK, false, true},
        {DataCall::CipherUpdate, QXR_BUFFER_TOO_SMALL, false, true},
        {DataCall::CipherUpdate, CKR_DEVICE_ERROR, false, false},
        {DataCall::Update, CKR_OK, false, true},
        {DataCall::Update, QXR_BUFFER_TOO_SMALL, false, false},
        {DataCall::Update, CKR_DATA_INVALID, false, false},
        {DataCall::VerifyEnd, CKR_OK, false, false},
        {DataCall::VerifyEnd, CKR_SIGNATURE_INVALID, false, false},
        {DataCall::VerifyEnd, QXR_BUFFER_TOO_SMALL, true, false},
    };
    // The call kind is printed as its enum number and the result in hex.
    for (const Case& c : cases)
        EXPECT_EQ(OperationStaysActive(c.call, c.result, c.outputNull), c.stays)
            << "call " << int(c.call) << " result 0x" << std::hex << c.result;
}

// An algorithm that returns CKR_OK and writes nothing, enough for Start to give each operation an
// algorithm object.
class NullAlg : public Alg {
public:
    uint32_t GetFunc() const override { return 0; }
    CK_RV Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_OK; }
};

// Private-key object with only CKA_CLASS, CKA_ALWAYS_AUTHENTICATE and CKA_TOKEN set; the
// always-authenticate and log-in tests read nothing else from it.
IObjPtr PrivateKey(bool alwaysAuthenticate, bool token)
{
    auto key = std::make_shared<IObj>();
    key->SetAttr<CKA_CLASS>(CKO_PRIVATE_KEY);
    key->SetAttr<CKA_ALWAYS_AUTHENTICATE>(alwaysAuthenticate ? 1 : 0);
    key->SetAttr<CKA_TOKEN>(token ? 1 : 0);
    return key;
}

// Starts an operation the way an Init call does, with a factory that succeeds.
void Start(CSessionBase& session, AlgKind kind, const IObjPtr& key = nullptr)
{
    // As FailedInitLeavesNoRunningOperationWithoutAnAlgorithm shows, this step drops the kind's
    // old algorithm and clears its bit, so a factory that fails after it leaves no running
    // operation without an algorithm.
    BeginOperationStart(session, kind);
    session.SetAlg(kind, std::unique_ptr<Alg>(new NullAlg));
    CompleteOperationStart(session, kind, key);
}

// SignRecover sets the same kOpSign bit as Sign, as the mask after it and a Verify shows, yet
// CheckOperationActive still tells which one was started: a Sign data call on a running
// SignRecover gets CKR_OPERATION_NOT_INITIALIZED, and the same holds for Verify and VerifyRecover.
TEST(OperationStateTest, SignAndSignRecoverShareABitButNotTheirDataCalls)
{
    CSessionBase session(1);
    Start(session, AlgKind::SignRecover);
    EXPECT_EQ(CheckOperationActive(session, AlgKind::SignRecover), CKR_OK);
    EXPECT_EQ(CheckOperationActive(session, AlgKind::Sign), CKR_OPERATION_NOT_INITIALIZED);
    Start(session, AlgKind::Verify);
    EXPECT_EQ(CheckOperationActive(session, AlgKind::VerifyRecover), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(session.Ops(), kOpSign | kOpVerify);
}

// Only the decrypt restarted; the digest started beside it keeps its bit and its algorithm.
TEST(OperationStateTest, FailedInitLeavesNoRunningOperationWithoutAnAlgorithm)
{
    CSessionBase session(1);
    Start(session, AlgKind::Decrypt);
    Start(session, AlgKind::Digest);
    // A second decrypt Init whose factory fails after the old object went.
    BeginOperationStart(session, AlgKind::Decrypt);
    EXPECT_EQ(session.GetAlg(AlgKind::Decrypt), nullptr);
    EXPECT_EQ(session.Ops(), kOpDigest);
    EXPECT_EQ(CheckOperationActive(session, AlgKind::Decrypt), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(CheckOperationActive(session, AlgKind::Digest), CKR_OK);
}

TEST(OperationStateTest, AlwaysAuthenticateComesFromEachInitsOwnKey)
{
    CSessionBase session(1);
    Start(session, AlgKind::Sign, PrivateKey(true, true));
    // The key asks for CKA_ALWAYS_AUTHENTICATE, so the operation refuses until SetOptUser records
    // a context-specific log-in.
    EXPECT_EQ(session.CheckAlwaysAuthenticate(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(session.GetOptObjPrivate());
    session.SetOptUser();
    EXPECT_EQ(session.CheckAlwaysAuthenticate(), CKR_OK);

    // An abandoned operation's flag does not reach the next one.
    Start(session, AlgKind::Sign, PrivateKey(false, false));
    EXPECT_FALSE(session.GetOptAlwaysAuth());
    EXPECT_FALSE(session.IsOptSeted());
    EXPECT_FALSE(session.GetOptObjPrivate());

    // The context log-in serves one use: ending the operation clears both flags.
    Start(session, AlgKind::Decrypt, PrivateKey(true, true));
    // Ends the sign still running from above, so the decrypt is the only operation left.
    session.EndOperation(kOpSign);
    session.SetOptUser();
    // Null output with CKR_OK is a length query, so the decrypt keeps running and its context
    // log-in stays usable.
    FinishDataCall(session, AlgKind::Decrypt, DataCall::Single, CKR_OK, true);
    EXPECT_TRUE(session.IsActive(kOpDecrypt));
    EXPECT_EQ(session.CheckAlwaysAuthenticate(), CKR_OK);
    // The real single-part call ends the decrypt and with it both always-authenticate flags, so
    // the next use needs a new log-in.
    FinishDataCall(session, AlgKind::Decrypt, DataCall::Single, CKR_OK, false);
    EXPECT_FALSE(session.IsActive(kOpDecrypt));
    EXPECT_FALSE(session.GetOptAlwaysAuth());
    EXPECT_FALSE(session.IsOptSeted());
}

// A failing CipherUpdate on the decrypt clears only kOpDecrypt, and a failing digest Update clears
// only kOpDigest, so the encrypt survives both.
TEST(OperationStateTest, FailingUpdateEndsOnlyItsOwnOperation)
{
    CSessionBase session(1);
    Start(session, AlgKind::Encrypt);
    Start(session, AlgKind::Decrypt);
    FinishDataCall(session, AlgKind::Decrypt, DataCall::CipherUpdate, CKR_ENCRYPTED_DATA_INVALID, false);
    EXPECT_EQ(session.Ops(), kOpEncrypt);
    Start(session, AlgKind::Digest);
    FinishDataCall(session, AlgKind::Digest, DataCall::Update, CKR_DEVICE_ERROR, false);
    EXPECT_EQ(session.Ops(), kOpEncrypt);
}

// Three folds of one result. Data turns signature, mechanism, key-size and host-memory codes into
// CKR_GENERAL_ERROR, and Verify keeps them. Init keeps the mechanism codes and CKR_ARGUMENTS_BAD
// but turns data, buffer and device codes into CKR_GENERAL_ERROR. QXR_NOT_SUPPORTED becomes
// CKR_FUNCTION_NOT_SUPPORTED on data calls but CKR_MECHANISM_INVALID at Init.
TEST(ResultFoldTest, DataVerifyAndInitCalls)
{
    struct Case {
        CK_RV in;
        CK_RV data;
        CK_RV verify;
        CK_RV init;
    };
    const std::vector<Case> cases = {
        {CKR_OK, CKR_OK, CKR_OK, CKR_OK},
        {CKR_DATA_INVALID, CKR_DATA_INVALID, CKR_DATA_INVALID, CKR_GENERAL_ERROR},
        {CKR_DATA_LEN_RANGE, CKR_DATA_LEN_RANGE, CKR_DATA_LEN_RANGE, CKR_GENERAL_ERROR},
        {CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_INVALID, CKR_GENERAL_ERROR},
        {CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_GENERAL_ERROR},
        {CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR},
        {CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, CKR_GENERAL_ERROR},
        {CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_GENERAL_ERROR},
        {QXR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, CKR_GENERAL_ERROR},
        {QXR_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_MECHANISM_INVALID},
        {CKR_SIGNATURE_INVALID, CKR_GENERAL_ERROR, CKR_SIGNATURE_INVALID, CKR_GENERAL_ERROR},
        {CKR_SIGNATURE_LEN_RANGE, CKR_GENERAL_ERROR, CKR_SIGNATURE_LEN_RANGE, CKR_GENERAL_ERROR},
        {CKR_MECHANISM_INVALID, CKR_GENERAL_ERROR, CKR_MECHANISM_INVALID, CKR_MECHANISM_INVALID},
        {CKR_MECHANISM_PARAM_INVALID, CKR_GENERAL_ERROR, CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID},
        {CKR_KEY_SIZE_RANGE, CKR_GENERAL_ERROR, CKR_KEY_SIZE_RANGE, CKR_KEY_SIZE_RANGE},
        {CKR_HOST_MEMORY, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_GENERAL_ERROR},
        {QXR_NOT_FOUND, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
        {QXR_FILE_NOT_FOUND, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToCkr(c.in, Fold::Data), c.data) << std::hex << c.in;
        EXPECT_EQ(ToCkr(c.in, Fold::Verify), c.verify) << std::hex << c.in;
        EXPECT_EQ(ToCkr(c.in, Fold::Init), c.init) << std::hex << c.in;
    }
}

// CheckLoginRequest decides from the user type, the session state and whether a read-only session
// exists. For the SO, the read-only check comes first: in CKS_RO_USER_FUNCTIONS it answers
// CKR_SESSION_READ_ONLY_EXISTS, not that another user is logged in. With no operation running,
// CKU_CONTEXT_SPECIFIC gets CKR_OPERATION_NOT_INITIALIZED.
TEST(LoginRulesTest, UserTypeBySessionState)
{
    CSessionBase idle(1);
    struct Case {
        CK_USER_TYPE type;
        CK_STATE state;
        // True stands for a read-only session open on the token; only the SO is refused for it.
        bool roSession;
        CK_RV expected;
    };
    const std::vector<Case> cases = {
        {CKU_SO, CKS_RW_PUBLIC_SESSION, false, CKR_OK},
        {CKU_SO, CKS_RW_PUBLIC_SESSION, true, CKR_SESSION_READ_ONLY_EXISTS},
        {CKU_SO, CKS_RW_SO_FUNCTIONS, false, CKR_USER_ALREADY_LOGGED_IN},
        {CKU_SO, CKS_RW_USER_FUNCTIONS, false, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {CKU_SO, CKS_RO_USER_FUNCTIONS, true, CKR_SESSION_READ_ONLY_EXISTS},
        {CKU_USER, CKS_RO_PUBLIC_SESSION, true, CKR_OK},
        {CKU_USER, CKS_RW_PUBLIC_SESSION, false, CKR_OK},
        {CKU_USER, CKS_RW_SO_FUNCTIONS, false, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {CKU_USER, CKS_RW_USER_FUNCTIONS, false, CKR_USER_ALREADY_LOGGED_IN},
        {CKU_USER, CKS_RO_USER_FUNCTIONS, true, CKR_USER_ALREADY_LOGGED_IN},
        {CKU_CONTEXT_SPECIFIC, CKS_RW_USER_FUNCTIONS, false, CKR_OPERATION_NOT_INITIALIZED},
        {3, CKS_RW_PUBLIC_SESSION, false, CKR_ARGUMENTS_BAD},
        {CKU_USER + 0x100, CKS_RW_PUBLIC_SESSION, false, CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckLoginRequest(c.type, c.state, c.roSession, idle), c.expected)
            << "type " << c.type << " state " << c.state << " ro " << c.roSession;
}

// A context-specific log-in is accepted only while exactly one operation runs and its key has
// CKA_ALWAYS_AUTHENTICATE set; CKA_TOKEN does not matter. Once SetOptUser has recorded it, a
// second one gets CKR_USER_ALREADY_LOGGED_IN.
TEST(LoginRulesTest, ContextSpecificOnlyForOneRunningKeyThatNeedsIt)
{
    CSessionBase session(1);
    Start(session, AlgKind::Decrypt, PrivateKey(false, true));
    EXPECT_EQ(CheckLoginRequest(CKU_CONTEXT_SPECIFIC, CKS_RO_USER_FUNCTIONS, true, session),
              CKR_OPERATION_NOT_INITIALIZED);
    // A session key goes to the card too: the rule does not accept it unchecked.
    Start(session, AlgKind::Decrypt, PrivateKey(true, false));
    EXPECT_EQ(CheckLoginRequest(CKU_CONTEXT_SPECIFIC, CKS_RO_USER_FUNCTIONS, true, session), CKR_OK);
    session.SetOptUser();
    EXPECT_EQ(CheckLoginRequest(CKU_CONTEXT_SPECIFIC, CKS_RO_USER_FUNCTIONS, true, session),
              CKR_USER_ALREADY_LOGGED_IN);
    // Decrypt beside a digest is not exactly one operation.
    Start(session, AlgKind::Decrypt, PrivateKey(true, true));
    Start(session, AlgKind::Digest);
    EXPECT_EQ(CheckLoginRequest(CKU_CONTEXT_SPECIFIC, CKS_RO_USER_FUNCTIONS, true, session),
              CKR_OPERATION_NOT_INITIALIZED);
}

// IsSupportedKey checks the CKA_MODULUS length of public and private key templates. For public
// keys 65 to 511 bytes pass and 64 and 512 fail; the private-key rows agree at 64 and 256. A
// certificate, a template without a class, or one without a modulus passes.
TEST(SessionKeyTest, SupportedKeyTemplatesByModulusLength)
{
    const CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS prv = CKO_PRIVATE_KEY;
    const CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    // Long enough for the longest length tested; each row passes only its length of it.
    std::vector<uint8_t> modulus(512, 0xA5);
    struct Case {
        const CK_OBJECT_CLASS* cls;
        CK_ULONG modulusLength;
        bool supported;
    };
    const std::vector<Case> cases = {
        {&pub, 64, false}, {&pub, 65, true},  {&pub, 511, true}, {&pub, 512, false},
        {&prv, 64, false}, {&prv, 256, true}, {&cert, 10, true}, {nullptr, 10, true},
    };
    for (const Case& c : cases) {
        std::vector<CK_ATTRIBUTE> tmpl;
        // A row with no class leaves CKA_CLASS out of the template altogether.
        if (c.cls != nullptr) tmpl.push_back({CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(c.cls), sizeof(CK_OBJECT_CLASS)});
        tmpl.push_back({CKA_MODULUS, modulus.data(), c.modulusLength});
        EXPECT_EQ(CSessionBase::IsSupportedKey(tmpl.data(), tmpl.size()), c.supported) << c.modulusLength;
    }
    const CK_ATTRIBUTE onlyClass[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&pub), sizeof(pub)}};
    EXPECT_TRUE(CSessionBase::IsSupportedKey(onlyClass, 1));
}

// Key object with only class, key type and the CKA_ENCRYPT and CKA_DECRYPT flags;
// CheckObjectByHandle is tested against these.
IObjPtr Key(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, bool encrypt, bool decrypt)
{
    auto key = std::make_shared<IObj>();
    key->SetAttr<CKA_CLASS>(unsigned(cls));
    key->SetAttr<CKA_KEY_TYPE>(unsigned(type));
    key->SetAttr<CKA_ENCRYPT>(encrypt ? 1 : 0);
    key->SetAttr<CKA_DECRYPT>(decrypt ? 1 : 0);
    return key;
}

// Session objects are looked up without the slot's token, so an empty slot serves.
class SessionObjectsTest : public ::testing::Test {
protected:
    // Two sessions on one empty slot: the first, with ID 7, is read-write; the second, with ID 8,
    // is read-only. The manager comes from QXEnv and lives for the process, so TearDown has to
    // remove what each test adds.
    void SetUp() override
    {
        sessions = p11::QXEnv::GetCP11SessionManager();
        ASSERT_TRUE(sessions);
        ASSERT_EQ(sessions->CreateSession(7, CKF_SERIAL_SESSION | CKF_RW_SESSION, slot, &handleA), CKR_OK);
        ASSERT_EQ(sessions->CreateSession(8, CKF_SERIAL_SESSION, slot, &handleB), CKR_OK);
        a = sessions->GetSession(handleA);
        b = sessions->GetSession(handleB);
    }
    // Registers the object under its creating session and returns the handle the manager gave it.
    CK_OBJECT_HANDLE Add(const std::shared_ptr<CSessionBase>& creator, const IObjPtr& object)
    {
        EXPECT_EQ(sessions->AddSessionObject(creator, object), CKR_OK);
        return object->GetID();
    }
    // Destroys each object still on either session's list, so the next test starts with no
    // leftover handles.
    void TearDown() override
    {
        for (const auto& session : {a, b}) {
            for (CK_OBJECT_HANDLE h : session->GetObjIds()) sessions->DestroySessionObject(h);
        }
    }

    // A slot with no token behind it, which is enough for looking up session objects.
    std::shared_ptr<Slot> slot = std::make_shared<Slot>(nullptr);
    std::shared_ptr<CP11SessionManager> sessions;
    CK_SESSION_HANDLE handleA = 0;
    CK_SESSION_HANDLE handleB = 0;
    std::shared_ptr<CSessionBase> a;
    std::shared_ptr<CSessionBase> b;
};

// Objects are listed only under their creator, but any session can look them up by handle and
// destroy them. The listing by slot ID 7 returns only the object the first session made.
TEST_F(SessionObjectsTest, EachObjectIsListedWithItsCreatorAndSlotUntilAnySessionDestroysIt)
{
    EXPECT_NE(handleA, CK_INVALID_HANDLE);
    EXPECT_NE(handleA, handleB);
    const CK_OBJECT_HANDLE h1 = Add(a, Key(CKO_SECRET_KEY, CKK_AES, true, true));
    const CK_OBJECT_HANDLE h2 = Add(b, Key(CKO_SECRET_KEY, CKK_DES3, true, true));
    // Session-object handles carry the top bit; clearing it gives a handle outside the session
    // objects, as the last check shows.
    EXPECT_NE(h1 & 0x80000000, 0u);
    EXPECT_EQ(a->GetObjIds(), std::vector<CK_OBJECT_HANDLE>({h1}));
    EXPECT_EQ(a->GetObject(slot, h2), sessions->GetSessionObject(h2));

    ObjList onA;
    sessions->GetSessionObjectsOfSlot(7, onA);
    ASSERT_EQ(onA.size(), 1u);
    EXPECT_EQ(onA.front()->GetID(), h1);

    // Another session destroys it: gone everywhere and off its creator's list.
    EXPECT_EQ(sessions->DestroySessionObject(h1), CKR_OK);
    EXPECT_TRUE(a->GetObjIds().empty());
    EXPECT_EQ(b->GetObject(slot, h1), nullptr);
    // A second destroy of the same handle finds nothing, so it reports an invalid handle instead
    // of freeing twice.
    EXPECT_EQ(sessions->DestroySessionObject(h1), CKR_OBJECT_HANDLE_INVALID);
    // A token-object handle never reaches the session objects.
    EXPECT_EQ(a->GetObject(slot, h2 & 0x7FFFFFFF), nullptr);
}

// CheckObjectByHandle matches key class and type to the mechanism and direction. RSA encrypt takes
// the public key and decrypt the private; AES needs an AES key, and single DES mechanisms a DES
// key. A mismatch or unknown handle gets CKR_KEY_HANDLE_INVALID, a non-cipher mechanism
// CKR_MECHANISM_INVALID, and a kind other than the two constants CKR_GENERAL_ERROR.
TEST_F(SessionObjectsTest, KeyCheckOfEncryptAndDecryptInit)
{
    const CK_OBJECT_HANDLE rsaPub = Add(a, Key(CKO_PUBLIC_KEY, CKK_RSA, true, false));
    const CK_OBJECT_HANDLE rsaPrv = Add(a, Key(CKO_PRIVATE_KEY, CKK_RSA, false, true));
    const CK_OBJECT_HANDLE des = Add(a, Key(CKO_SECRET_KEY, CKK_DES, true, true));
    const CK_OBJECT_HANDLE aes = Add(a, Key(CKO_SECRET_KEY, CKK_AES, true, true));
    const CK_OBJECT_HANDLE ssf33 = Add(a, Key(CKO_SECRET_KEY, 0x80000021, true, true));
    struct Case {
        CK_MECHANISM_TYPE mech;
        CK_OBJECT_HANDLE key;
        // kKeyCheckEncrypt or kKeyCheckDecrypt; the last row passes 3 to reach the out-of-range
        // answer.
        CK_ULONG kind;
        CK_RV expected;
    };
    const std::vector<Case> cases = {
        {CKM_RSA_PKCS, rsaPub, kKeyCheckEncrypt, CKR_OK},
        {CKM_RSA_PKCS_OAEP, rsaPrv, kKeyCheckDecrypt, CKR_OK},
        {CKM_RSA_X_509, rsaPrv, kKeyCheckEncrypt, CKR_KEY_HANDLE_INVALID},
        {CKM_RSA_X9_31, rsaPub, kKeyCheckDecrypt, CKR_KEY_HANDLE_INVALID},
        {CKM_AES_CBC, aes, kKeyCheckDecrypt, CKR_OK},
        {CKM_AES_CBC, des, kKeyCheckEncrypt, CKR_KEY_HANDLE_INVALID},
        {CKM_DES_CBC_PAD, des, kKeyCheckEncrypt, CKR_OK},
        {CKM_DES3_ECB, des, kKeyCheckEncrypt, CKR_KEY_HANDLE_INVALID},
        {0x80000024, ssf33, kKeyCheckEncrypt, CKR_OK},
        {0x8000002B, ssf33, kKeyCheckEncrypt, CKR_KEY_HANDLE_INVALID},
        {CKM_SHA_1, aes, kKeyCheckEncrypt, CKR_MECHANISM_INVALID},
        {CKM_AES_CBC, CK_INVALID_HANDLE, kKeyCheckEncrypt, CKR_KEY_HANDLE_INVALID},
        {CKM_AES_CBC, 0x8FFFFFFF, kKeyCheckEncrypt, CKR_KEY_HANDLE_INVALID},
        {CKM_AES_CBC, aes, 3, CKR_GENERAL_ERROR},
    };
    for (const Case& c : cases) {
        // No parameter is passed, so each row turns on mechanism type, key handle and kind alone.
        CK_MECHANISM mech{c.mech, nullptr, 0};
        EXPECT_EQ(a->CheckObjectByHandle(slot, &mech, c.key, c.kind), c.expected)
            << std::hex << c.mech << " key " << c.key << " kind " << c.kind;
    }
}

}  // namespace
