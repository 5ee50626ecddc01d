// Operation start matrix, the active-operation test and the end rules.
#include "common/p11/operation_rules.h"

#include "platform/qx_result.h"

namespace qx {
namespace {

// The rule of one Init: own is the operation bit it sets, partners the bits that may already run
// beside it.
struct StartRule {
    uint64_t own;
    // The operations beside which the Init may run (replacing its own).
    uint64_t partners;
};

StartRule RuleOf(OpStart start)
{
    switch (start) {
        case OpStart::Find:
            return {kOpFind, 0};
        case OpStart::Encrypt:
            // Encryption lists every bit as a partner, but CheckOperationStart lets it through
            // before the partner test anyway.
            return {kOpEncrypt, ~uint64_t(0)};
        case OpStart::Decrypt:
            return {kOpDecrypt, kOpDigest | kOpVerify};
        case OpStart::Digest:
            return {kOpDigest, kOpEncrypt | kOpDecrypt};
        case OpStart::Sign:
        case OpStart::SignRecover:
            return {kOpSign, kOpEncrypt};
        case OpStart::Verify:
            return {kOpVerify, kOpDigest};
        case OpStart::VerifyRecover:
            return {kOpVerify, kOpDecrypt};
    }
    return {0, 0};
}

// algResult comes before folding, so both the module's own short-buffer code and the Cryptoki one
// count.
bool IsShortBuffer(CK_RV rv) { return rv == QXR_BUFFER_TOO_SMALL || rv == CKR_BUFFER_TOO_SMALL; }

bool NeedsContextLogIn(AlgKind kind)
{
    return kind == AlgKind::Decrypt || kind == AlgKind::Sign || kind == AlgKind::SignRecover;
}

}  // namespace

// The find is checked on its own: it may start only over an idle session or a running find, which
// it replaces. For the rest, others is the active set without the Init's own bit; e.g. active =
// kOpDigest | kOpDecrypt with a Decrypt Init gives others = kOpDigest, which lies inside
// Digest|Verify, so CKR_OK.
CK_RV CheckOperationStart(uint64_t active, OpStart start)
{
    const StartRule rule = RuleOf(start);
    const uint64_t others = active & ~rule.own;
    if (start == OpStart::Find) return others == 0 ? CKR_OK : CKR_OPERATION_ACTIVE;
    if (active == 0 || start == OpStart::Encrypt) return CKR_OK;
    // others must be non-zero: an Init whose only running operation is its own is refused, e.g. a
    // second Decrypt Init over a running decryption alone.
    return others != 0 && (others & ~rule.partners) == 0 ? CKR_OK : CKR_OPERATION_ACTIVE;
}

uint64_t OperationBit(AlgKind kind)
{
    switch (kind) {
        case AlgKind::Encrypt:
            return kOpEncrypt;
        case AlgKind::Decrypt:
            return kOpDecrypt;
        case AlgKind::Digest:
            return kOpDigest;
        case AlgKind::Sign:
        case AlgKind::SignRecover:
            return kOpSign;
        case AlgKind::Verify:
        case AlgKind::VerifyRecover:
            return kOpVerify;
        default:
            return 0;
    }
}

void BeginOperationStart(CSessionBase& session, AlgKind kind)
{
    session.ClearAlg(kind);
    const uint64_t bit = OperationBit(kind);
    if (bit != 0 && session.IsActive(bit)) session.EndOperation(bit);
    // Reset before the factory runs, so a failed Init leaves no always-authenticate demand or user
    // log-in of an earlier key.
    if (NeedsContextLogIn(kind)) {
        session.SetOptAlwaysAuth(false);
        session.ClearOptUser();
    }
}

void CompleteOperationStart(CSessionBase& session, AlgKind kind, const IObjPtr& key)
{
    if (NeedsContextLogIn(kind)) {
        unsigned int cls = 0;
        unsigned char always = 0;
        unsigned char token = 0;
        // A null key leaves all three values zero, so both flags end false.
        if (key) {
            key->GetAttr<CKA_CLASS>(cls);
            // Only a private key's CKA_ALWAYS_AUTHENTICATE is read; other classes keep always at
            // 0.
            if (cls == CKO_PRIVATE_KEY) key->GetAttr<CKA_ALWAYS_AUTHENTICATE>(always);
            key->GetAttr<CKA_TOKEN>(token);
        }
        session.SetOptAlwaysAuth(always != 0);
        session.SetOptObjPrivate(token != 0);
        session.ClearOptUser();
    }
    // Sign and sign-recover share kOpSign (verify likewise), so the starting kind is kept for
    // CheckOperationActive to compare.
    if (kind == AlgKind::Sign || kind == AlgKind::SignRecover) session.SetSignKind(kind);
    if (kind == AlgKind::Verify || kind == AlgKind::VerifyRecover) session.SetVerifyKind(kind);
    const uint64_t bit = OperationBit(kind);
    if (bit != 0) session.SetActive(bit);
}

CK_RV CheckOperationActive(const CSessionBase& session, AlgKind kind)
{
    const uint64_t bit = OperationBit(kind);
    if (bit == 0 || !session.IsActive(bit) || session.GetAlg(kind) == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    if (bit == kOpSign && session.SignKind() != kind) return CKR_OPERATION_NOT_INITIALIZED;
    if (bit == kOpVerify && session.VerifyKind() != kind) return CKR_OPERATION_NOT_INITIALIZED;
    return CKR_OK;
}

bool OperationStaysActive(DataCall call, CK_RV algResult, bool outputNull)
{
    switch (call) {
        case DataCall::Single:
            // A length query (no output buffer, CKR_OK) keeps the operation; a null buffer with
            // any other failure ends it.
            return IsShortBuffer(algResult) || (outputNull && algResult == CKR_OK);
        case DataCall::CipherUpdate:
            return algResult == CKR_OK || IsShortBuffer(algResult);
        case DataCall::Update:
            return algResult == CKR_OK;
        case DataCall::VerifyEnd:
            return false;
    }
    return false;
}

void FinishDataCall(CSessionBase& session, AlgKind kind, DataCall call, CK_RV algResult, bool outputNull)
{
    if (!OperationStaysActive(call, algResult, outputNull)) session.EndOperation(OperationBit(kind));
}

}  // namespace qx
