// Key import into card key files: a token key object's material is written
// into a newly allocated card key file (or secret-key slot) and the object
// records where in CKA_VENDOR_KEY_FID.
#pragma once

#include "common/algs/alg.h"

namespace qx {

class ICardMechanisms;

// The vendor mechanism of key import.
constexpr CK_MECHANISM_TYPE kImportKeyMechanism = 0x80000001;

class ImportKeyHard : public AlgImportKey {
public:
    explicit ImportKeyHard(ICardMechanisms* token) : token_(token) {}

    uint32_t GetFunc() const override { return QX_MECH_FUNC_IMPORT_KEY; }
    // Token public, private and secret keys only (else 0x10005).
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    // The data arguments are unused. Key material the card cannot take is
    // refused with CKR_ATTRIBUTE_VALUE_INVALID before any card command; a
    // refused RSA or EC write gives CKR_DEVICE_ERROR with its new key file
    // deleted.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

private:
    CK_RV ImportRsaPublic(uint32_t* fid);
    CK_RV ImportRsaPrivate(uint32_t* fid);
    CK_RV ImportEcPublic(uint32_t* fid);
    CK_RV ImportEcPrivate(uint32_t* fid);
    CK_RV ImportSecret(CK_KEY_TYPE keyType, uint32_t* fid);

    ICardMechanisms* token_;
    IObjPtr key_;
};

}  // namespace qx
