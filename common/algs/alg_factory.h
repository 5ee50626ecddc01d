// AlgFactory: the registries of software and card algorithm creators, keyed by
// mechanism and operation kind, and the choice between software and card.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "common/algs/alg.h"
#include "common/objects/iobj.h"
#include "platform/cryptoki.h"

namespace qx {

class ICardMechanisms;

// Creators return a new object that the caller owns. A creator must have no
// effect beyond the object: registration makes a sample to read its kind.
using SoftAlgCreator = std::unique_ptr<Alg> (*)();
using HardAlgCreator = std::unique_ptr<Alg> (*)(ICardMechanisms*);
using AlgRegistryKey = std::pair<CK_MECHANISM_TYPE, uint32_t>;  // (mechanism, QX_MECH_FUNC_E)
using SoftCreatorMap = std::map<AlgRegistryKey, SoftAlgCreator>;
using HardCreatorMap = std::map<AlgRegistryKey, HardAlgCreator>;

// The interface of the objects of each kind 8 to 13.
template <uint32_t Kind>
struct AlgTrait;
template <>
struct AlgTrait<QX_MECH_FUNC_GENERATE_KEY> {
    using type = AlgGenerateKey;
};
template <>
struct AlgTrait<QX_MECH_FUNC_GENERATE_KEY_PAIR> {
    using type = AlgGenerateKeyPair;
};
template <>
struct AlgTrait<QX_MECH_FUNC_WRAP> {
    using type = AlgWrap;
};
template <>
struct AlgTrait<QX_MECH_FUNC_UNWRAP> {
    using type = AlgUnwrap;
};
template <>
struct AlgTrait<QX_MECH_FUNC_DERIVE> {
    using type = AlgDerive;
};
template <>
struct AlgTrait<QX_MECH_FUNC_IMPORT_KEY> {
    using type = AlgImportKey;
};

// True when obj implements the interface that objects of the kind must have.
bool AlgMatchesKind(const Alg& obj, uint32_t kind);

class AlgFactory {
public:
    explicit AlgFactory(ICardMechanisms* token = nullptr) : token_(token) {}
    virtual ~AlgFactory() = default;
    AlgFactory(const AlgFactory&) = delete;
    AlgFactory& operator=(const AlgFactory&) = delete;

    // Forwarded to the token; CKR_GENERAL_ERROR without one.
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);

    // Kinds 1 to 6: a token key with a key file id gets the card class, any
    // other key the software class; the object is initialised with the key and
    // stays in *out even when Init fails (its code is returned).
    virtual CK_RV CreateEncAlg(const CK_MECHANISM* mechanism, const IObjPtr& key, std::unique_ptr<AlgMultiPart>* out);
    virtual CK_RV CreateDecAlg(const CK_MECHANISM* mechanism, const IObjPtr& key, std::unique_ptr<AlgMultiPart>* out);
    virtual CK_RV CreateSignAlg(const CK_MECHANISM* mechanism, const IObjPtr& key, std::unique_ptr<AlgMultiPart>* out);
    virtual CK_RV CreateVerifyAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                  std::unique_ptr<AlgMultiPart>* out);
    virtual CK_RV CreateSignRecoveryAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                        std::unique_ptr<AlgMultiPart>* out);
    virtual CK_RV CreateVerifyRecoveryAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                          std::unique_ptr<AlgMultiPart>* out);
    // Kind 7, no key: always the software class here.
    virtual CK_RV CreateDigestAlg(const CK_MECHANISM* mechanism, std::unique_ptr<AlgMultiPart>* out);

    // Kinds 8 to 13: CKA_TOKEN of the deciding object alone chooses the card.
    // *out is written only when Init succeeds.
    virtual CK_RV CreateGenerateKeyAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                       std::unique_ptr<AlgGenerateKey>* out);
    virtual CK_RV CreateGenerateKeyPairAlg(const CK_MECHANISM* mechanism, const IObjPtr& publicKey,
                                           const IObjPtr& privateKey, std::unique_ptr<AlgGenerateKeyPair>* out);
    virtual CK_RV CreateWrapAlg(const CK_MECHANISM* mechanism, const IObjPtr& wrappingKey, const IObjPtr& key,
                                AlgMultiPart* cipher, std::unique_ptr<AlgWrap>* out);
    virtual CK_RV CreateUnwrapAlg(const CK_MECHANISM* mechanism, const IObjPtr& unwrappingKey, const IObjPtr& newKey,
                                  AlgMultiPart* cipher, std::unique_ptr<AlgUnwrap>* out);
    virtual CK_RV CreateDeriveAlg(const CK_MECHANISM* mechanism, const IObjPtr& baseKey, const IObjPtr& newKey,
                                  std::unique_ptr<AlgDerive>* out);
    virtual CK_RV CreateImportKeyAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                     std::unique_ptr<AlgImportKey>* out);

    // Registration: the kind is read from a sample; a later creator under the
    // same (mechanism, kind) replaces the earlier. False when the creator makes
    // no object or one without the interface of its kind.
    static bool RegisterSoftAlg(CK_MECHANISM_TYPE type, SoftAlgCreator creator);
    bool RegisterHardAlg(CK_MECHANISM_TYPE type, HardAlgCreator creator);
    static SoftCreatorMap& GetSoftCreators();
    const HardCreatorMap& GetHardCreators() const { return hard_; }

    // 7 for a null mechanism or out; 0x10005 when not registered; 5 for a
    // creator that makes nothing. CreateHardAlg without a token: 5.
    static CK_RV CreateSoftAlg(const CK_MECHANISM* mechanism, uint32_t kind, std::unique_ptr<Alg>* out);
    CK_RV CreateHardAlg(const CK_MECHANISM* mechanism, uint32_t kind, std::unique_ptr<Alg>* out);

    // The two choosing operations behind the virtual ones.
    CK_RV CreateAndInitMultiPrtAlg(const CK_MECHANISM* mechanism, uint32_t kind, const IObjPtr& key,
                                   std::unique_ptr<AlgMultiPart>* out);
    template <uint32_t Kind>
    CK_RV CreateAlg(const CK_MECHANISM* mechanism, const IObjPtr& decider,
                    std::unique_ptr<typename AlgTrait<Kind>::type>* out);

    ICardMechanisms* GetToken() const { return token_; }

private:
    CK_RV CreateChosen(const CK_MECHANISM* mechanism, uint32_t kind, bool card, std::unique_ptr<Alg>* out);

    HardCreatorMap hard_;
    ICardMechanisms* token_;
};

template <uint32_t Kind>
CK_RV AlgFactory::CreateAlg(const CK_MECHANISM* mechanism, const IObjPtr& decider,
                            std::unique_ptr<typename AlgTrait<Kind>::type>* out)
{
    using Interface = typename AlgTrait<Kind>::type;
    unsigned char onToken = 0;
    if (decider) {
        CK_RV rv = decider->GetAttr<CKA_TOKEN>(onToken);
        if (rv != CKR_OK) return rv;
    }
    std::unique_ptr<Alg> made;
    CK_RV rv = CreateChosen(mechanism, Kind, onToken != 0, &made);
    if (rv != CKR_OK) return rv;
    auto* typed = dynamic_cast<Interface*>(made.get());
    if (!typed) return CKR_GENERAL_ERROR;
    made.release();
    out->reset(typed);
    return CKR_OK;
}

}  // namespace qx

// Load-time registration of software classes, one line per (mechanism, class):
//   QX_SOFT_ALG_CREATOR(SHA256Soft)            defines CreateSoftSHA256Soft()
//   QX_REGISTER_SOFT_ALG(CKM_SHA256, SHA256Soft) registers it under its GetFunc kind
// Use both inside namespace qx of the class's source file. The module and the
// tests link the algorithm layers whole-archive, so no registrar is dropped.
#define QX_SOFT_ALG_CREATOR(cls) \
    static std::unique_ptr<::qx::Alg> CreateSoft##cls() { return std::unique_ptr<::qx::Alg>(new cls()); }
#define QX_REGISTER_SOFT_ALG_CAT2(a, b) a##b
#define QX_REGISTER_SOFT_ALG_CAT(a, b) QX_REGISTER_SOFT_ALG_CAT2(a, b)
#define QX_REGISTER_SOFT_ALG(mech, cls)                                                             \
    [[maybe_unused]] static const bool QX_REGISTER_SOFT_ALG_CAT(g_soft_alg_registered_, __LINE__) = \
        ::qx::AlgFactory::RegisterSoftAlg((mech), &CreateSoft##cls)
