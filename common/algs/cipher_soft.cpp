// Software block and stream ciphers: key set-up, parameters, the library
// calls per block or chain, and registration.
#include "common/algs/cipher_soft.h"

#include <type_traits>

#include <mbedtls/platform_util.h>

#include "common/algs/alg_factory.h"

namespace qx {

// mbedtls and OpenSSL take 1 for encryption and 0 for decryption.
static int Direction(bool encrypt) { return encrypt ? 1 : 0; }

CK_RV DESSoft::SetKey(const ByteVector& key, bool encrypt)
{
    // mbedtls builds a schedule for one direction only, chosen here. Any nonzero library return
    // becomes CKR_GENERAL_ERROR.
    int ret = encrypt ? mbedtls_des_setkey_enc(&ctx_, key.data()) : mbedtls_des_setkey_dec(&ctx_, key.data());
    return ret == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}
// The direction flag is ignored because SetKey has already fixed it in the schedule.
CK_RV DESSoft::EcbBlock(bool, const uint8_t* in, uint8_t* out)
{
    return mbedtls_des_crypt_ecb(&ctx_, in, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}
CK_RV DESSoft::CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len)
{
    // mbedtls refuses a length that is not a multiple of 8, and that refusal surfaces as
    // CKR_GENERAL_ERROR.
    return mbedtls_des_crypt_cbc(&ctx_, Direction(encrypt), len, iv, in, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

namespace {

// Fetched once per process and shared by every key; never freed, since the
// library may be cleaned up before this file's statics at exit.
const EVP_CIPHER* Fetched(int which)
{
    // Names come in ECB/CBC pairs, so SetKey passes an even base and base + 1 is the CBC form: 0
    // two-key, 2 three-key, 4, 6 and 8 AES-128, -192 and -256.
    static const char* const kNames[] = {"DES-EDE-ECB", "DES-EDE-CBC", "DES-EDE3-ECB", "DES-EDE3-CBC", "AES-128-ECB",
                                         "AES-128-CBC", "AES-192-ECB", "AES-192-CBC",  "AES-256-ECB",  "AES-256-CBC"};
    // The lambda runs once, as the initializer of a function-local static, and C++ makes that
    // initialization thread-safe.
    static EVP_CIPHER* const* const ciphers = [] {
        static EVP_CIPHER* fetched[sizeof(kNames) / sizeof(kNames[0])];
        for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i)
            fetched[i] = EVP_CIPHER_fetch(nullptr, kNames[i], nullptr);
        return fetched;
    }();
    return ciphers[which];
}

}  // namespace

CK_RV DES3Soft::SetKey(const ByteVector& key, bool encrypt)
{
    // LoadKey checks the length before SetKey, so any size other than 16 reaching this line is 24,
    // which maps to the three-key pair at 2.
    const int base = key.size() == 16 ? 0 : 2;
    return cipher_.SetKey(Fetched(base), Fetched(base + 1), key.data(), key.size(), encrypt);
}

CK_RV AESSoft::SetKey(const ByteVector& key, bool encrypt)
{
    // Key sizes 16, 24 and 32 select bases 4, 6 and 8. Any other size was refused earlier by
    // KeyLengthOk.
    const int base = key.size() == 16 ? 4 : key.size() == 24 ? 6 : 8;
    return cipher_.SetKey(Fetched(base), Fetched(base + 1), key.data(), key.size(), encrypt);
}

// Zeroing gives the schedule a defined value before SetKey fills it.
RC2Soft::RC2Soft() { std::memset(&ks_, 0, sizeof(ks_)); }
RC2Soft::~RC2Soft() { mbedtls_platform_zeroize(&ks_, sizeof(ks_)); }
// The direction is ignored because RC2 uses one schedule both ways. The schedule depends on
// effectiveBits_, so SetEffectiveBits must be called first, as both Init methods do.
CK_RV RC2Soft::SetKey(const ByteVector& key, bool)
{
    // RC2_set_key reports nothing, so this always returns CKR_OK.
    RC2_set_key(&ks_, static_cast<int>(key.size()), key.data(), effectiveBits_);
    return CKR_OK;
}
CK_RV RC2Soft::EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out)
{
    RC2_ecb_encrypt(in, out, &ks_, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    return CKR_OK;
}
CK_RV RC2Soft::CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len)
{
    // OpenSSL writes the last ciphertext block back into iv, which continues the chain on the next
    // call.
    RC2_cbc_encrypt(in, out, len, &ks_, iv, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    return CKR_OK;
}

namespace {

// CK_RC2_PARAMS is one CK_ULONG of effective bits; CK_RC2_CBC_PARAMS adds the 8-byte IV.
constexpr size_t kRc2CbcParamsSize = sizeof(CK_ULONG) + 8;

CK_ULONG Rc2EffectiveBits(const CK_MECHANISM* mechanism)
{
    CK_ULONG bits = 0;
    // memcpy is used because pParameter need not be aligned for CK_ULONG. Callers check beforehand
    // that it holds at least that many bytes.
    std::memcpy(&bits, mechanism->pParameter, sizeof(bits));
    return bits;
}

template <class Cipher>
CK_RV LoadKey(Cipher& cipher, const IObjPtr& key, bool encrypt)
{
    // The copied key value is wiped on every path, whether reading, the length check or SetKey
    // failed.
    ByteVector value;
    CK_RV rv = key->GetAttr<CKA_VALUE>(value);
    if (rv == CKR_OK && !Cipher::KeyLengthOk(value.size())) rv = CKR_KEY_SIZE_RANGE;
    if (rv == CKR_OK) rv = cipher.SetKey(value, encrypt);
    mbedtls_platform_zeroize(value.data(), value.size());
    return rv;
}

}  // namespace

template <class Cipher, uint32_t Func>
CK_RV ECBSoftLeaf<Cipher, Func>::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    // The base Init runs first, and if it fails the key is never read.
    CK_RV rv = AlgMultiPart::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    // Only RC2 reads an ECB parameter. For the other ciphers the parameter is not looked at.
    if constexpr (std::is_same_v<Cipher, RC2Soft>) {
        // The length is checked before the parameter, as for the other ciphers.
        ByteVector value;
        // The RC2 key is read here only to check its length, then read again by LoadKey. So a
        // 200-byte key with no parameter yields CKR_KEY_SIZE_RANGE, not
        // CKR_MECHANISM_PARAM_INVALID.
        rv = key->GetAttr<CKA_VALUE>(value);
        const bool lengthOk = Cipher::KeyLengthOk(value.size());
        mbedtls_platform_zeroize(value.data(), value.size());
        if (rv != CKR_OK) return rv;
        if (!lengthOk) return CKR_KEY_SIZE_RANGE;
        // A parameter longer than one CK_ULONG is accepted, and only its first CK_ULONG is read.
        if (!mechanism->pParameter || mechanism->ulParameterLen < sizeof(CK_ULONG)) return CKR_MECHANISM_PARAM_INVALID;
        // This must run before LoadKey, because the key schedule is built from the effective bits.
        this->SetEffectiveBits(Rc2EffectiveBits(mechanism));
    }
    // Func is a template constant, so each leaf class is fixed to one direction.
    return LoadKey<Cipher>(*this, key, Func == QX_MECH_FUNC_ENCRYPT);
}

template <class Mode, class Cipher, uint32_t Func>
CK_RV CBCSoftLeaf<Mode, Cipher, Func>::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = AlgMultiPart::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    if constexpr (std::is_same_v<Cipher, RC2Soft>) {
        ByteVector value;
        rv = key->GetAttr<CKA_VALUE>(value);
        const bool lengthOk = Cipher::KeyLengthOk(value.size());
        mbedtls_platform_zeroize(value.data(), value.size());
        if (rv != CKR_OK) return rv;
        if (!lengthOk) return CKR_KEY_SIZE_RANGE;
        // The CBC parameter must be exactly one CK_ULONG followed by the 8 IV bytes, for example
        // 16 bytes where CK_ULONG is 8 bytes wide.
        if (!mechanism->pParameter || mechanism->ulParameterLen != kRc2CbcParamsSize)
            return CKR_MECHANISM_PARAM_INVALID;
        this->SetEffectiveBits(Rc2EffectiveBits(mechanism));
        // iv_ is cleared before the 8-byte copy, so any bytes of it past 8 hold zero rather than a
        // value left from before.
        std::memset(this->iv_, 0, sizeof(this->iv_));
        std::memcpy(this->iv_, static_cast<const uint8_t*>(mechanism->pParameter) + sizeof(CK_ULONG), 8);
    } else {
        // For the ciphers other than RC2, the IV is read by the mode base's LoadIv.
        rv = this->LoadIv(mechanism);
        if (rv != CKR_OK) return rv;
    }
    return LoadKey<Cipher>(*this, key, Func == QX_MECH_FUNC_ENCRYPT);
}

CK_RV RC4Soft::Init(const CK_MECHANISM* mechanism, const IObjPtr& key)
{
    CK_RV rv = AlgMultiPart::Init(mechanism, key);
    if (rv != CKR_OK) return rv;
    ByteVector value;
    rv = key->GetAttr<CKA_VALUE>(value);
    // The key must be 5 to 256 bytes; for example, a 4-byte key gives CKR_KEY_SIZE_RANGE.
    if (rv == CKR_OK && (value.size() < 5 || value.size() > 256)) rv = CKR_KEY_SIZE_RANGE;
    // Encryption and decryption are the same keystream XOR, so one setup serves both directions.
    if (rv == CKR_OK) mbedtls_arc4_setup(&ctx_, value.data(), static_cast<unsigned int>(value.size()));
    mbedtls_platform_zeroize(value.data(), value.size());
    return rv;
}

CK_RV RC4Soft::Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    // ctx_ keeps the keystream position, so each call continues where the previous one stopped.
    return Do(in, inLen, out, outLen);
}

CK_RV RC4Soft::Final(uint8_t*, uint32_t* outLen)
{
    // Nothing is ever held back, so the length is always 0 and out is not touched.
    if (!outLen) return CKR_ARGUMENTS_BAD;
    *outLen = 0;
    return CKR_OK;
}

CK_RV RC4Soft::DoCryptBlocks(const uint8_t* in, uint8_t* out, uint32_t len)
{
    // Any length works, since RC4 has no block alignment.
    return mbedtls_arc4_crypt(&ctx_, len, in, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

// Every leaf's Init is instantiated here, so classes derived elsewhere link.
template class ECBSoftLeaf<DESSoft, QX_MECH_FUNC_ENCRYPT>;
template class ECBSoftLeaf<DESSoft, QX_MECH_FUNC_DECRYPT>;
template class ECBSoftLeaf<DES3Soft, QX_MECH_FUNC_ENCRYPT>;
template class ECBSoftLeaf<DES3Soft, QX_MECH_FUNC_DECRYPT>;
template class ECBSoftLeaf<AESSoft, QX_MECH_FUNC_ENCRYPT>;
template class ECBSoftLeaf<AESSoft, QX_MECH_FUNC_DECRYPT>;
template class ECBSoftLeaf<RC2Soft, QX_MECH_FUNC_ENCRYPT>;
template class ECBSoftLeaf<RC2Soft, QX_MECH_FUNC_DECRYPT>;
// The macro expands to the four CBC leaves of one cipher: plain and padded CBC, each in both
// directions.
#define QX_CBC_INSTANCES(C)                                      \
    template class CBCSoftLeaf<CBC, C, QX_MECH_FUNC_ENCRYPT>;    \
    template class CBCSoftLeaf<CBC, C, QX_MECH_FUNC_DECRYPT>;    \
    template class CBCSoftLeaf<CBCPAD, C, QX_MECH_FUNC_ENCRYPT>; \
    template class CBCSoftLeaf<CBCPAD, C, QX_MECH_FUNC_DECRYPT>;
QX_CBC_INSTANCES(DESSoft)
QX_CBC_INSTANCES(DES3Soft)
QX_CBC_INSTANCES(AESSoft)
QX_CBC_INSTANCES(RC2Soft)
#undef QX_CBC_INSTANCES

#define QX_CIPHER_CREATORS(C)             \
    QX_SOFT_ALG_CREATOR(C##ECBSoftEnc)    \
    QX_SOFT_ALG_CREATOR(C##ECBSoftDec)    \
    QX_SOFT_ALG_CREATOR(C##CBCSoftEnc)    \
    QX_SOFT_ALG_CREATOR(C##CBCSoftDec)    \
    QX_SOFT_ALG_CREATOR(C##CBCPADSoftEnc) \
    QX_SOFT_ALG_CREATOR(C##CBCPADSoftDec)
QX_CIPHER_CREATORS(DES)
QX_CIPHER_CREATORS(DES3)
QX_CIPHER_CREATORS(AES)
QX_CIPHER_CREATORS(RC2)
QX_SOFT_ALG_CREATOR(RC4SoftEnc)
QX_SOFT_ALG_CREATOR(RC4SoftDec)
#undef QX_CIPHER_CREATORS

QX_REGISTER_SOFT_ALG(CKM_DES_ECB, DESECBSoftEnc);
// Each mechanism is registered with an encrypt class and a decrypt class, which differ only in
// GetFunc.
QX_REGISTER_SOFT_ALG(CKM_DES_ECB, DESECBSoftDec);
QX_REGISTER_SOFT_ALG(CKM_DES_CBC, DESCBCSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_DES_CBC, DESCBCSoftDec);
QX_REGISTER_SOFT_ALG(CKM_DES_CBC_PAD, DESCBCPADSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_DES_CBC_PAD, DESCBCPADSoftDec);
QX_REGISTER_SOFT_ALG(CKM_DES3_ECB, DES3ECBSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_DES3_ECB, DES3ECBSoftDec);
QX_REGISTER_SOFT_ALG(CKM_DES3_CBC, DES3CBCSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_DES3_CBC, DES3CBCSoftDec);
QX_REGISTER_SOFT_ALG(CKM_DES3_CBC_PAD, DES3CBCPADSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_DES3_CBC_PAD, DES3CBCPADSoftDec);
QX_REGISTER_SOFT_ALG(CKM_AES_ECB, AESECBSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_AES_ECB, AESECBSoftDec);
QX_REGISTER_SOFT_ALG(CKM_AES_CBC, AESCBCSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_AES_CBC, AESCBCSoftDec);
QX_REGISTER_SOFT_ALG(CKM_AES_CBC_PAD, AESCBCPADSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_AES_CBC_PAD, AESCBCPADSoftDec);
QX_REGISTER_SOFT_ALG(CKM_RC2_ECB, RC2ECBSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_RC2_ECB, RC2ECBSoftDec);
QX_REGISTER_SOFT_ALG(CKM_RC2_CBC, RC2CBCSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_RC2_CBC, RC2CBCSoftDec);
QX_REGISTER_SOFT_ALG(CKM_RC2_CBC_PAD, RC2CBCPADSoftEnc);
QX_REGISTER_SOFT_ALG(CKM_RC2_CBC_PAD, RC2CBCPADSoftDec);
// Both RC4 classes share Init and the transform; only GetFunc differs.
QX_REGISTER_SOFT_ALG(CKM_RC4, RC4SoftEnc);
QX_REGISTER_SOFT_ALG(CKM_RC4, RC4SoftDec);

}  // namespace qx
