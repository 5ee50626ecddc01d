// Software secret-key generation: DES, triple DES, AES, RC2, RC4 and generic
// secrets, with values from the module's random source.
#pragma once

#include "common/algs/alg.h"

namespace qx {

// Init checks the new key object's class, type and CKA_VALUE_LEN and settles
// the length; Do fills CKA_VALUE with that many random bytes (nothing else
// of the object is set).
class GenerateKeySoft : public AlgGenerateKey {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_GENERATE_KEY; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    // 0, or CKR_HOST_MEMORY when the random source delivers fewer bytes.
    CK_RV GenerateRandom(uint8_t* buffer, uint32_t length);

    uint32_t ValueLength() const { return valueLen_; }

protected:
    struct Rule {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        uint32_t defaultLength;
        bool (*allowed)(uint32_t length);
    };
    virtual const Rule& GetRule() const = 0;

    IObjPtr key_;
    uint32_t valueLen_ = 0;
};

class GenerateKeyDESSoft : public GenerateKeySoft {
protected:
    const Rule& GetRule() const override;
};
class GenerateKeyDES3Soft : public GenerateKeySoft {
protected:
    const Rule& GetRule() const override;
};
class GenerateKeyAESSoft : public GenerateKeySoft {
protected:
    const Rule& GetRule() const override;
};
class GenerateKeyRC2Soft : public GenerateKeySoft {
protected:
    const Rule& GetRule() const override;
};
// Allows 1 to 4-byte keys, which the RC4 cipher refuses (it needs 5 to 256).
class GenerateKeyRC4Soft : public GenerateKeySoft {
protected:
    const Rule& GetRule() const override;
};
class GenerateKeyGenericSoft : public GenerateKeySoft {
protected:
    const Rule& GetRule() const override;
};

}  // namespace qx
