// The card algorithm factory and its load-time registration with the token.
#include "token/mech/alg_factory_hard.h"

#include "token/itoken.h"
#include "token/mech/mech_table.h"

namespace qx {

std::vector<HardAlgRow>& CardAlgTable()
{
    // Built on first use, so QX_REGISTER_HARD_ALG lines in other files can add rows during static
    // initialisation in any order.
    static std::vector<HardAlgRow> table;
    return table;
}

bool AddCardAlg(CK_MECHANISM_TYPE mechanism, HardAlgCreator creator)
{
    // A null creator adds no row and returns false.
    if (creator == nullptr) return false;
    CardAlgTable().push_back({mechanism, creator});
    return true;
}

AlgFactoryHard::AlgFactoryHard(ICardMechanisms* token) : AlgFactory(token)
{
    for (const HardAlgRow& row : CardAlgTable()) {
        // A sample object is made for each row to learn which function kind it serves. A null
        // sample skips the check and the row is filed.
        const std::unique_ptr<Alg> sample = row.creator(token);
        // The first row for a (mechanism, kind) pair stays filed; any later one goes to refused_.
        if (sample != nullptr && GetHardCreators().count({row.mechanism, sample->GetFunc()}) != 0)
            refused_.push_back(row);
        else
            RegisterHardAlg(row.mechanism, row.creator);
    }
}

AlgFactoryHard::~AlgFactoryHard() = default;

bool AlgFactoryHard::IsHardwareSupportAlg(CK_MECHANISM_TYPE type)
{
    ICardMechanisms* token = GetToken();
    return token != nullptr && token->IsHardwareSupportAlg(type);
}

CK_RV AlgFactoryHard::CreateDigestAlg(const CK_MECHANISM* mechanism, std::unique_ptr<AlgMultiPart>* out)
{
    if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Alg> made;
    CK_RV rv = IsHardwareSupportAlg(mechanism->mechanism) ? CreateHardAlg(mechanism, QX_MECH_FUNC_DIGEST, &made)
                                                          : CreateSoftAlg(mechanism, QX_MECH_FUNC_DIGEST, &made);
    if (rv != CKR_OK) return rv;
    // An object that is not multi-part is refused with CKR_GENERAL_ERROR and deleted by made.
    AlgMultiPart* digest = made->AsMultiPart();
    if (digest == nullptr) return CKR_GENERAL_ERROR;
    // Ownership moves from made to owned; made releases first so the object is not deleted twice.
    made.release();
    std::unique_ptr<AlgMultiPart> owned(digest);
    // A digest has no key, so an empty object pointer is passed. On failure owned deletes it and
    // *out is left unchanged.
    rv = owned->Init(mechanism, IObjPtr());
    if (rv != CKR_OK) return rv;
    *out = std::move(owned);
    return CKR_OK;
}

namespace {

// The token builds its card factory and its mechanism map through these.
const bool registered = [] {
    TokenCollaboratorMakers& makers = GetTokenCollaboratorMakers();
    // This runs during static initialisation, so the makers are filled before any token asks for
    // them.
    makers.algFactory = [](ICardMechanisms* token) -> std::shared_ptr<AlgFactory> {
        return std::make_shared<AlgFactoryHard>(token);
    };
    makers.mechanismMap = &BuildMechanismMap;
    return true;
}();

}  // namespace

}  // namespace qx
