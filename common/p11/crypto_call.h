// What the cryptographic calls share: the start of an operation with a key
// (its usage, session and log-in checks, the algorithm from the slot's
// factory) and the data call that hands the caller's buffers to the session's
// algorithm object, applies the end rules and folds the answer.
#pragma once

#include <memory>

#include "common/algs/alg_factory.h"
#include "common/p11/operation_rules.h"
#include "common/p11/session.h"
#include "platform/cryptoki.h"

namespace qx {

using CreateKeyedAlg = CK_RV (AlgFactory::*)(const CK_MECHANISM*, const IObjPtr&, std::unique_ptr<AlgMultiPart>*);

// How one Init call with a key differs from the others.
struct KeyedStart {
    AlgKind kind;
    OpStart start;
    CreateKeyedAlg create;
    // The usage flag the key must carry.
    CK_ATTRIBUTE_TYPE usage;
    // A generic secret key may be used without the usage flag (HMAC keys).
    bool genericSecretPasses;
    // CheckObjectByHandle's kind for the cipher calls, else 0.
    CK_ULONG keyCheck;
    // A security-officer session, and a token key in a public session, are refused.
    bool sessionStateTest;
    // A token key needs the user logged in; the key's class and
    // always-authenticate flag must be readable.
    bool tokenKeyNeedsUser;
};

CK_RV StartKeyedOperation(CK_SESSION_HANDLE hSession, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE hKey,
                          const KeyedStart& rule);

// Which algorithm entry a data call reaches.
enum class AlgEntry {
    Do,              // in -> out
    Update,          // in -> out
    UpdateNoOutput,  // in only
    Final,           // -> out
    VerifyDo,        // data and the signature in the output position
    VerifyFinal,     // the signature in the output position
};

struct DataRule {
    AlgKind kind;
    AlgEntry entry;
    DataCall ends;
    // A security-officer or public session is refused (single-part sign and decrypt).
    bool sessionStateTest;
    // A key that needs a context log-in for every use is refused without one.
    bool alwaysAuthTest;
    // The verification's verdict reaches the caller unchanged.
    bool verdict;
};

// out and outLen are the caller's; for the verify entries out is the
// signature and outLen the address of a copy of its length.
CK_RV RunDataCall(CK_SESSION_HANDLE hSession, const DataRule& rule, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                  CK_ULONG* outLen);

}  // namespace qx
