// The per-token card algorithm factory: the card creators filed for the
// token and the digest choice between card and host. The mechanism data is
// the token's, built once under the token's own lock.
#pragma once

#include <memory>
#include <vector>

#include "common/algs/alg_factory.h"

namespace qx {

// The card-class table: each card class registers its creator at load time
// with QX_REGISTER_HARD_ALG(CKM_X, Class) in its own source file; every new
// token's factory files them all.
struct HardAlgRow {
    CK_MECHANISM_TYPE mechanism;
    HardAlgCreator creator;
};

class AlgFactoryHard : public AlgFactory {
public:
    // Files every card creator of the card-class table for this token. A
    // second row for a (mechanism, kind) already filed is refused and kept
    // in RefusedRows(): load-time registrations run in link order, so letting
    // the later one win would make the card class depend on the build tool.
    explicit AlgFactoryHard(ICardMechanisms* token);
    ~AlgFactoryHard() override;

    // The card class when the card lists the digest, else the host class.
    CK_RV CreateDigestAlg(const CK_MECHANISM* mechanism, std::unique_ptr<AlgMultiPart>* out) override;

    bool IsHardwareSupportAlg(CK_MECHANISM_TYPE type);

    const std::vector<HardAlgRow>& RefusedRows() const { return refused_; }

private:
    std::vector<HardAlgRow> refused_;
};

std::vector<HardAlgRow>& CardAlgTable();
bool AddCardAlg(CK_MECHANISM_TYPE mechanism, HardAlgCreator creator);

}  // namespace qx

#define QX_HARD_ALG_CAT2(a, b) a##b
#define QX_HARD_ALG_CAT(a, b) QX_HARD_ALG_CAT2(a, b)
#define QX_REGISTER_HARD_ALG(mech, cls)                                                                         \
    static std::unique_ptr<::qx::Alg> QX_HARD_ALG_CAT(CreateHard##cls, __LINE__)(::qx::ICardMechanisms * token) \
    {                                                                                                           \
        return std::unique_ptr<::qx::Alg>(new cls(token));                                                      \
    }                                                                                                           \
    [[maybe_unused]] static const bool QX_HARD_ALG_CAT(g_hard_alg_registered_, __LINE__) =                      \
        ::qx::AddCardAlg((mech), &QX_HARD_ALG_CAT(CreateHard##cls, __LINE__))
