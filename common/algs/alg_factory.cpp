// AlgFactory: creator registries, creation and the software-or-card choice.
#include "common/algs/alg_factory.h"

#include "token/icard_mechanisms.h"

namespace qx {

bool AlgMatchesKind(const Alg& obj, uint32_t kind)
{
    // Kinds 1 to 7 all need the multi-part engine, and kinds 8 to 13 each need their own
    // interface. Any other value is false, so registration refuses a sample whose GetFunc lies
    // outside the enum.
    switch (kind) {
        case QX_MECH_FUNC_ENCRYPT:
        case QX_MECH_FUNC_DECRYPT:
        case QX_MECH_FUNC_SIGN:
        case QX_MECH_FUNC_VERIFY:
        case QX_MECH_FUNC_SIGN_RECOVER:
        case QX_MECH_FUNC_VERIFY_RECOVER:
        case QX_MECH_FUNC_DIGEST:
            return dynamic_cast<const AlgMultiPart*>(&obj) != nullptr;
        case QX_MECH_FUNC_GENERATE_KEY:
            return dynamic_cast<const AlgGenerateKey*>(&obj) != nullptr;
        case QX_MECH_FUNC_GENERATE_KEY_PAIR:
            return dynamic_cast<const AlgGenerateKeyPair*>(&obj) != nullptr;
        case QX_MECH_FUNC_WRAP:
            return dynamic_cast<const AlgWrap*>(&obj) != nullptr;
        case QX_MECH_FUNC_UNWRAP:
            return dynamic_cast<const AlgUnwrap*>(&obj) != nullptr;
        case QX_MECH_FUNC_DERIVE:
            return dynamic_cast<const AlgDerive*>(&obj) != nullptr;
        case QX_MECH_FUNC_IMPORT_KEY:
            return dynamic_cast<const AlgImportKey*>(&obj) != nullptr;
        default:
            return false;
    }
}

SoftCreatorMap& AlgFactory::GetSoftCreators()
{
    // A function-local static is built on first use, so registrars running in other files' static
    // initialisers always find it constructed.
    static SoftCreatorMap creators;
    return creators;
}

bool AlgFactory::RegisterSoftAlg(CK_MECHANISM_TYPE type, SoftAlgCreator creator)
{
    if (!creator) return false;
    // The sample is made only to read its kind and is destroyed on return. Keying by (mechanism,
    // kind) lets one mechanism have one creator per kind.
    std::unique_ptr<Alg> sample = creator();
    if (!sample || !AlgMatchesKind(*sample, sample->GetFunc())) return false;
    // A second registration under the same key overwrites the first.
    GetSoftCreators()[{type, sample->GetFunc()}] = creator;
    return true;
}

bool AlgFactory::RegisterHardAlg(CK_MECHANISM_TYPE type, HardAlgCreator creator)
{
    if (!creator) return false;
    // The sample is built with token_, which may be null.
    std::unique_ptr<Alg> sample = creator(token_);
    if (!sample || !AlgMatchesKind(*sample, sample->GetFunc())) return false;
    hard_[{type, sample->GetFunc()}] = creator;
    return true;
}

CK_RV AlgFactory::CreateSoftAlg(const CK_MECHANISM* mechanism, uint32_t kind, std::unique_ptr<Alg>* out)
{
    if (!mechanism || !out) return CKR_ARGUMENTS_BAD;
    const auto& creators = GetSoftCreators();
    // The key is (mechanism, kind). An unregistered pair gives QXR_NOT_SUPPORTED, and a creator
    // that returns null gives CKR_GENERAL_ERROR.
    auto it = creators.find({mechanism->mechanism, kind});
    if (it == creators.end()) return QXR_NOT_SUPPORTED;
    if (!it->second) return CKR_GENERAL_ERROR;
    *out = it->second();
    return *out ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV AlgFactory::CreateHardAlg(const CK_MECHANISM* mechanism, uint32_t kind, std::unique_ptr<Alg>* out)
{
    // The token is checked before the arguments, so without a token even null arguments give
    // CKR_GENERAL_ERROR.
    if (!token_) return CKR_GENERAL_ERROR;
    if (!mechanism || !out) return CKR_ARGUMENTS_BAD;
    auto it = hard_.find({mechanism->mechanism, kind});
    if (it == hard_.end()) return QXR_NOT_SUPPORTED;
    if (!it->second) return CKR_GENERAL_ERROR;
    *out = it->second(token_);
    return *out ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV AlgFactory::CreateChosen(const CK_MECHANISM* mechanism, uint32_t kind, bool card, std::unique_ptr<Alg>* out)
{
    return card ? CreateHardAlg(mechanism, kind, out) : CreateSoftAlg(mechanism, kind, out);
}

CK_RV AlgFactory::CreateAndInitMultiPrtAlg(const CK_MECHANISM* mechanism, uint32_t kind, const IObjPtr& key,
                                           std::unique_ptr<AlgMultiPart>* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    // *out is emptied first, so any failure before creation leaves it empty.
    out->reset();
    unsigned char onToken = 0;
    unsigned int keyFid = 0;
    // Without a key, onToken and keyFid stay 0, so the software class is chosen.
    if (key) {
        // A failure to read CKA_TOKEN aborts, while a failure to read the key file id only counts
        // as 0.
        CK_RV rv = key->GetAttr<CKA_TOKEN>(onToken);
        if (rv != CKR_OK) return rv;
        // A key without a key file lives on the host, even on the token.
        if (key->GetAttr<CKA_VENDOR_KEY_FID>(keyFid) != CKR_OK) keyFid = 0;
    }
    std::unique_ptr<Alg> made;
    // The card class is chosen only when both values are non-zero. For example, onToken 1 with
    // keyFid 0 gives the software class.
    CK_RV rv = CreateChosen(mechanism, kind, onToken != 0 && keyFid != 0, &made);
    if (rv != CKR_OK) return rv;
    // A created object that is not multi-part gives CKR_GENERAL_ERROR and is destroyed with made.
    AlgMultiPart* multiPart = made->AsMultiPart();
    if (!multiPart) return CKR_GENERAL_ERROR;
    // Ownership passes to *out before Init, so *out keeps the object even when Init fails and its
    // code is returned.
    made.release();
    out->reset(multiPart);
    return multiPart->Init(mechanism, key);
}

// The answers are the token's mechanism table; the registries are not consulted.
CK_RV AlgFactory::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    // The token's table answers, and a factory without a token gives CKR_GENERAL_ERROR.
    return token_ ? token_->GetMechanismList(list, count) : CKR_GENERAL_ERROR;
}

CK_RV AlgFactory::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    return token_ ? token_->GetMechanismInfo(type, info) : CKR_GENERAL_ERROR;
}

CK_RV AlgFactory::CreateEncAlg(const CK_MECHANISM* mechanism, const IObjPtr& key, std::unique_ptr<AlgMultiPart>* out)
{
    return CreateAndInitMultiPrtAlg(mechanism, QX_MECH_FUNC_ENCRYPT, key, out);
}

CK_RV AlgFactory::CreateDecAlg(const CK_MECHANISM* mechanism, const IObjPtr& key, std::unique_ptr<AlgMultiPart>* out)
{
    return CreateAndInitMultiPrtAlg(mechanism, QX_MECH_FUNC_DECRYPT, key, out);
}

CK_RV AlgFactory::CreateSignAlg(const CK_MECHANISM* mechanism, const IObjPtr& key, std::unique_ptr<AlgMultiPart>* out)
{
    return CreateAndInitMultiPrtAlg(mechanism, QX_MECH_FUNC_SIGN, key, out);
}

CK_RV AlgFactory::CreateVerifyAlg(const CK_MECHANISM* mechanism, const IObjPtr& key, std::unique_ptr<AlgMultiPart>* out)
{
    return CreateAndInitMultiPrtAlg(mechanism, QX_MECH_FUNC_VERIFY, key, out);
}

CK_RV AlgFactory::CreateSignRecoveryAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                        std::unique_ptr<AlgMultiPart>* out)
{
    return CreateAndInitMultiPrtAlg(mechanism, QX_MECH_FUNC_SIGN_RECOVER, key, out);
}

CK_RV AlgFactory::CreateVerifyRecoveryAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                          std::unique_ptr<AlgMultiPart>* out)
{
    return CreateAndInitMultiPrtAlg(mechanism, QX_MECH_FUNC_VERIFY_RECOVER, key, out);
}

CK_RV AlgFactory::CreateDigestAlg(const CK_MECHANISM* mechanism, std::unique_ptr<AlgMultiPart>* out)
{
    // The digest passes a null key, so the software class is always chosen.
    return CreateAndInitMultiPrtAlg(mechanism, QX_MECH_FUNC_DIGEST, nullptr, out);
}

CK_RV AlgFactory::CreateGenerateKeyAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                       std::unique_ptr<AlgGenerateKey>* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<AlgGenerateKey> made;
    // made reaches *out only after Init succeeds; otherwise it is destroyed on return and *out is
    // left as it was.
    CK_RV rv = CreateAlg<QX_MECH_FUNC_GENERATE_KEY>(mechanism, key, &made);
    if (rv == CKR_OK) rv = made->Init(mechanism, key);
    if (rv == CKR_OK) *out = std::move(made);
    return rv;
}

CK_RV AlgFactory::CreateGenerateKeyPairAlg(const CK_MECHANISM* mechanism, const IObjPtr& publicKey,
                                           const IObjPtr& privateKey, std::unique_ptr<AlgGenerateKeyPair>* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<AlgGenerateKeyPair> made;
    // Only the private key's CKA_TOKEN decides; the public key is passed to Init but not consulted
    // for the choice.
    CK_RV rv = CreateAlg<QX_MECH_FUNC_GENERATE_KEY_PAIR>(mechanism, privateKey, &made);
    if (rv == CKR_OK) rv = made->Init(mechanism, publicKey, privateKey);
    if (rv == CKR_OK) *out = std::move(made);
    return rv;
}

CK_RV AlgFactory::CreateWrapAlg(const CK_MECHANISM* mechanism, const IObjPtr& wrappingKey, const IObjPtr& key,
                                AlgMultiPart* cipher, std::unique_ptr<AlgWrap>* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<AlgWrap> made;
    // The key being wrapped decides, not the wrapping key.
    CK_RV rv = CreateAlg<QX_MECH_FUNC_WRAP>(mechanism, key, &made);
    if (rv == CKR_OK) rv = made->Init(mechanism, wrappingKey, key, cipher);
    if (rv == CKR_OK) *out = std::move(made);
    return rv;
}

CK_RV AlgFactory::CreateUnwrapAlg(const CK_MECHANISM* mechanism, const IObjPtr& unwrappingKey, const IObjPtr& newKey,
                                  AlgMultiPart* cipher, std::unique_ptr<AlgUnwrap>* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<AlgUnwrap> made;
    // The new key decides, not the unwrapping key.
    CK_RV rv = CreateAlg<QX_MECH_FUNC_UNWRAP>(mechanism, newKey, &made);
    if (rv == CKR_OK) rv = made->Init(mechanism, unwrappingKey, newKey, cipher);
    if (rv == CKR_OK) *out = std::move(made);
    return rv;
}

CK_RV AlgFactory::CreateDeriveAlg(const CK_MECHANISM* mechanism, const IObjPtr& baseKey, const IObjPtr& newKey,
                                  std::unique_ptr<AlgDerive>* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<AlgDerive> made;
    // The new key decides, not the base key.
    CK_RV rv = CreateAlg<QX_MECH_FUNC_DERIVE>(mechanism, newKey, &made);
    if (rv == CKR_OK) rv = made->Init(mechanism, baseKey, newKey);
    if (rv == CKR_OK) *out = std::move(made);
    return rv;
}

CK_RV AlgFactory::CreateImportKeyAlg(const CK_MECHANISM* mechanism, const IObjPtr& key,
                                     std::unique_ptr<AlgImportKey>* out)
{
    if (!out) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<AlgImportKey> made;
    // The imported key itself decides between card and software.
    CK_RV rv = CreateAlg<QX_MECH_FUNC_IMPORT_KEY>(mechanism, key, &made);
    if (rv == CKR_OK) rv = made->Init(mechanism, key);
    if (rv == CKR_OK) *out = std::move(made);
    return rv;
}

}  // namespace qx
