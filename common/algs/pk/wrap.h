// Wrapping a key's value with an RSA public key and unwrapping into a new key with a
// token RSA private key, through a cipher object handed in by the session.
#pragma once

#include "common/algs/alg.h"

namespace qx {

// 0 when object satisfies holder's CKA_WRAP_TEMPLATE (wrap) or CKA_UNWRAP_TEMPLATE:
// every entry's bytes equal the object's stored value (an absent CKA_VALUE_LEN is the
// length of CKA_VALUE), else QXR_TEMPLATE_MISMATCH. No template, or an empty one, sets
// no condition; a template not in the self-contained form is refused (5) without being
// dereferenced.
CK_RV CheckP11Template(const IObjPtr& holder, const IObjPtr& object, bool wrap);
// A key the wrapping key's template does not describe is CKR_KEY_NOT_WRAPPABLE.
CK_RV CheckWrappingTemplate(const IObjPtr& wrappingKey, const IObjPtr& key);
CK_RV CheckUnwrappingTemplate(const IObjPtr& unwrappingKey, const IObjPtr& newKey);

class WrapKeySoft : public AlgWrap {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_WRAP; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& wrappingKey, const IObjPtr& key,
               AlgMultiPart* cipher) override;
    // The input is not used; out receives the wrapped value (null: length query).
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    IObjPtr wrappingKey_;
    IObjPtr key_;
    CK_MECHANISM_TYPE mechanism_ = 0;
    ByteVector parameter_;
    bool hasParameter_ = false;
    AlgMultiPart* cipher_ = nullptr;
};

class WrapSecKeyWithRSAPubSoft : public WrapKeySoft {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& wrappingKey, const IObjPtr& key,
               AlgMultiPart* cipher) override;
};

// Kinds of wrapping the module does not offer (not registered).
class WrapSecKeyWithSecKeySoft : public WrapKeySoft {
public:
    CK_RV Init(const CK_MECHANISM*, const IObjPtr&, const IObjPtr&, AlgMultiPart*) override;
};

class WrapRSAPriWithSecKeySoft : public WrapKeySoft {
public:
    CK_RV Init(const CK_MECHANISM*, const IObjPtr&, const IObjPtr&, AlgMultiPart*) override;
    CK_RV Do(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override;
};

class UnwrapKey : public AlgUnwrap {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_UNWRAP; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& unwrappingKey, const IObjPtr& newKey,
               AlgMultiPart* cipher) override;
    // in is the wrapped value; the plaintext becomes the new key's CKA_VALUE.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    // Raw RSA gives k bytes: the key is its trailing bytes, as many as the template says.
    CK_RV RawKeyLength(size_t* length) const;

    IObjPtr unwrappingKey_;
    IObjPtr newKey_;
    CK_MECHANISM_TYPE mechanism_ = 0;
    AlgMultiPart* cipher_ = nullptr;
};

}  // namespace qx
