// Card DES, triple-DES and AES: key checks, the card block operations and
// the registration of every leaf with the card factory.
#include "token/mech/cipher_hard.h"

#include <type_traits>

#include <mbedtls/platform_util.h>

#include "token/icard_mechanisms.h"
#include "token/mech/alg_factory_hard.h"

namespace qx {
namespace {

// The value's length only; the value is wiped as soon as it is measured.
CK_RV ReadKeyLength(const IObjPtr& key, size_t* length)
{
    ByteVector value;
    // The length is set even when the read fails, and the bytes are wiped either way.
    CK_RV rv = key->GetAttr<CKA_VALUE>(value);
    *length = value.size();
    mbedtls_platform_zeroize(value.data(), value.size());
    return rv;
}

// Any failure from the card becomes CKR_DEVICE_ERROR.
CK_RV CardResult(CK_RV rv) { return rv == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR; }

}  // namespace

CK_RV DESHard::LoadKey(const IObjPtr& key)
{
    size_t length = 0;
    CK_RV rv = ReadKeyLength(key, &length);
    if (rv != CKR_OK) return rv;
    unsigned int keyType = 0;
    rv = key->GetAttr<CKA_KEY_TYPE>(keyType);
    if (rv != CKR_OK) return rv;
    if (keyType == CKK_DES) {
        // DES needs 8 bytes, while DES3 accepts 16 or 24. Any other key type is CKR_GENERAL_ERROR.
        if (length != 8) return CKR_KEY_SIZE_RANGE;
    } else if (keyType == CKK_DES3) {
        if (length != 16 && length != 24) return CKR_KEY_SIZE_RANGE;
    } else {
        return CKR_GENERAL_ERROR;
    }
    return key->GetAttr<CKA_VENDOR_KEY_FID>(keyFid_);
}

CK_RV DESHard::EcbRun(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len)
{
    // Only the low byte of the key file id reaches the card.
    return CardResult(token_->DES_ECB_OP(keyFid_ & 0xFF, in, out, len, encrypt));
}

CK_RV DESHard::CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len)
{
    return CardResult(encrypt ? token_->DES_Encrypt_CBC(keyFid_ & 0xFF, iv, in, out, len)
                              : token_->DES_Decrypt_CBC(keyFid_ & 0xFF, iv, in, out, len));
}

CK_RV AESHard::LoadKey(const IObjPtr& key)
{
    size_t length = 0;
    CK_RV rv = ReadKeyLength(key, &length);
    if (rv != CKR_OK) return rv;
    // Only 16, 24 or 32 bytes pass; a 20-byte key returns CKR_KEY_SIZE_RANGE.
    if (length != 16 && length != 24 && length != 32) return CKR_KEY_SIZE_RANGE;
    return key->GetAttr<CKA_VENDOR_KEY_FID>(keyFid_);
}

CK_RV AESHard::EcbRun(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len)
{
    return CardResult(token_->AES_ECB_OP(keyFid_ & 0xFF, in, out, len, encrypt));
}

CK_RV AESHard::CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len)
{
    return CardResult(encrypt ? token_->AES_Encrypt_CBC(keyFid_ & 0xFF, iv, in, out, len)
                              : token_->AES_Decrypt_CBC(keyFid_ & 0xFF, iv, in, out, len));
}

template <class Mode, class Key>
CK_RV CipherModeHard<Mode, Key>::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // The steps are base init, then key, then IV, each run only if the previous one succeeded.
    CK_RV rv = AlgMultiPart::Init(mechanism, key);
    if (rv == CKR_OK) rv = Key::LoadKey(key);
    // The IV step is compiled only for CBC modes; ECB never reads one.
    if constexpr (std::is_base_of_v<CBC, Mode>) {
        if (rv == CKR_OK) rv = this->LoadIv(mechanism);
    }
    return rv;
}

template <class Mode, class Key, uint32_t Func>
CK_RV CipherHardLeaf<Mode, Key, Func>::DoCryptBlocks(const uint8_t* in, uint8_t* out, uint32_t len)
{
    // Direction is fixed at compile time by the leaf's function.
    constexpr bool encrypt = Func == QX_MECH_FUNC_ENCRYPT;
    if constexpr (std::is_base_of_v<CBC, Mode>)
        return this->CbcRun(encrypt, this->iv_, in, out, len);
    else
        return this->EcbRun(encrypt, in, out, len);
}

// Each mechanism is registered with one encrypt leaf and one decrypt leaf.
QX_REGISTER_HARD_ALG(CKM_DES_ECB, DESECBHardEnc);
QX_REGISTER_HARD_ALG(CKM_DES_ECB, DESECBHardDec);
QX_REGISTER_HARD_ALG(CKM_DES_CBC, DESCBCHardEnc);
QX_REGISTER_HARD_ALG(CKM_DES_CBC, DESCBCHardDec);
QX_REGISTER_HARD_ALG(CKM_DES_CBC_PAD, DESCBCPADHardEnc);
QX_REGISTER_HARD_ALG(CKM_DES_CBC_PAD, DESCBCPADHardDec);
// The DES classes serve DES3 too; LoadKey checks the key type and its length.
QX_REGISTER_HARD_ALG(CKM_DES3_ECB, DESECBHardEnc);
QX_REGISTER_HARD_ALG(CKM_DES3_ECB, DESECBHardDec);
QX_REGISTER_HARD_ALG(CKM_DES3_CBC, DESCBCHardEnc);
QX_REGISTER_HARD_ALG(CKM_DES3_CBC, DESCBCHardDec);
QX_REGISTER_HARD_ALG(CKM_DES3_CBC_PAD, DESCBCPADHardEnc);
QX_REGISTER_HARD_ALG(CKM_DES3_CBC_PAD, DESCBCPADHardDec);
// The AES leaves take 16-, 24- or 32-byte keys for every mode below.
QX_REGISTER_HARD_ALG(CKM_AES_ECB, AESECBHardEnc);
QX_REGISTER_HARD_ALG(CKM_AES_ECB, AESECBHardDec);
QX_REGISTER_HARD_ALG(CKM_AES_CBC, AESCBCHardEnc);
QX_REGISTER_HARD_ALG(CKM_AES_CBC, AESCBCHardDec);
QX_REGISTER_HARD_ALG(CKM_AES_CBC_PAD, AESCBCPADHardEnc);
QX_REGISTER_HARD_ALG(CKM_AES_CBC_PAD, AESCBCPADHardDec);

}  // namespace qx
