// When an operation may start beside the ones a session already runs, when a
// data call may run, and when a data call ends its operation: the rules every
// cryptographic and search call of a session shares.
#pragma once

#include <cstdint>

#include "common/objects/iobj.h"
#include "common/p11/session.h"
#include "platform/cryptoki.h"

namespace qx {

// The Init calls that look at the operation set.
enum class OpStart { Find, Encrypt, Decrypt, Digest, Sign, SignRecover, Verify, VerifyRecover };

// CKR_OK when the Init may run over the active set, else CKR_OPERATION_ACTIVE.
// An Init allowed through a partner also replaces its own running operation;
// without a partner only an idle session (and for a find, a running find) lets
// it start; an encryption may always start.
CK_RV CheckOperationStart(uint64_t active, OpStart start);

// The operation bit of an algorithm kind (0 for the kinds without one).
uint64_t OperationBit(AlgKind kind);

// Before the factory is asked: the kind's old algorithm object is deleted and,
// when its operation was running, that operation ends (a failed Init leaves
// no half-started operation behind).
void BeginOperationStart(CSessionBase& session, AlgKind kind);
// After the factory filled the kind's slot: the operation runs and remembers
// which kind started a shared bit. Decrypt, sign and sign-recover take the
// always-authenticate and token-key flags from their own key and drop any
// context log-in given for an earlier operation.
void CompleteOperationStart(CSessionBase& session, AlgKind kind, const IObjPtr& key);

// CKR_OPERATION_NOT_INITIALIZED unless the kind's operation runs, was started
// by this kind (sign or sign-recover, verify or verify-recover) and holds its
// algorithm object.
CK_RV CheckOperationActive(const CSessionBase& session, AlgKind kind);

// How a data call ends its operation.
enum class DataCall {
    // Do and Final of encrypt, decrypt, digest, sign and sign-recover, and
    // VerifyRecover: stay on a short buffer or a length query.
    Single,
    // EncryptUpdate, DecryptUpdate: stay on success or a short buffer.
    CipherUpdate,
    // DigestUpdate, SignUpdate, VerifyUpdate: stay on success.
    Update,
    // Verify, VerifyFinal: always end.
    VerifyEnd,
};

// algResult is the algorithm's own answer, before folding; outputNull tells
// whether the caller gave no output buffer.
bool OperationStaysActive(DataCall call, CK_RV algResult, bool outputNull);
// Ends the kind's operation unless OperationStaysActive.
void FinishDataCall(CSessionBase& session, AlgKind kind, DataCall call, CK_RV algResult, bool outputNull);

}  // namespace qx
