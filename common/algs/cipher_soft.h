// Software block and stream ciphers: DES, triple DES, AES and RC2 in ECB, CBC
// and padded CBC, and RC4. Key holders keep the key schedule; the mode bases
// of modes.h drive them. Triple DES and AES run on OpenSSL 3; single DES,
// which OpenSSL 3 keeps only in its legacy provider, and RC4 on mbedtls.
#pragma once

#include <mbedtls/arc4.h>
#include <mbedtls/des.h>
#include <openssl/rc2.h>

#include "common/algs/evp_block_cipher.h"
#include "common/algs/modes.h"

namespace qx {

// Key holders. SetKey takes the key value (its length already checked) and
// the direction; CbcRun chains through the iv, leaving the last ciphertext
// block in it.
class DESSoft {
public:
    static constexpr uint32_t kBlockSize = 8;
    static bool KeyLengthOk(size_t n) { return n == 8; }
    DESSoft() { mbedtls_des_init(&ctx_); }
    ~DESSoft() { mbedtls_des_free(&ctx_); }
    CK_RV SetKey(const ByteVector& key, bool encrypt);
    CK_RV EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out);
    CK_RV CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

private:
    mbedtls_des_context ctx_;
};

// 16-byte keys are two-key (K1 K2 K1), 24-byte keys three-key.
class DES3Soft {
public:
    static constexpr uint32_t kBlockSize = 8;
    static bool KeyLengthOk(size_t n) { return n == 16 || n == 24; }
    CK_RV SetKey(const ByteVector& key, bool encrypt);
    CK_RV EcbBlock(bool, const uint8_t* in, uint8_t* out) { return cipher_.EcbBlock(in, out); }
    CK_RV CbcRun(bool, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len)
    {
        return cipher_.CbcRun(iv, in, out, len);
    }

private:
    EvpBlockCipher cipher_;
};

class AESSoft {
public:
    static constexpr uint32_t kBlockSize = 16;
    static bool KeyLengthOk(size_t n) { return n == 16 || n == 24 || n == 32; }
    CK_RV SetKey(const ByteVector& key, bool encrypt);
    CK_RV EcbBlock(bool, const uint8_t* in, uint8_t* out) { return cipher_.EcbBlock(in, out); }
    CK_RV CbcRun(bool, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len)
    {
        return cipher_.CbcRun(iv, in, out, len);
    }

private:
    EvpBlockCipher cipher_;
};

// One expanded key serves both directions; the effective key bits come from
// the mechanism parameter (0 and anything above 1024 mean 1024).
class RC2Soft {
public:
    static constexpr uint32_t kBlockSize = 8;
    static bool KeyLengthOk(size_t n) { return n >= 1 && n <= 128; }
    RC2Soft();
    ~RC2Soft();
    void SetEffectiveBits(CK_ULONG bits) { effectiveBits_ = bits > 1024 ? 1024 : static_cast<int>(bits); }
    CK_RV SetKey(const ByteVector& key, bool encrypt);
    CK_RV EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out);
    CK_RV CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

private:
    RC2_KEY ks_;
    int effectiveBits_ = 1024;
};

// Reads the key's CKA_VALUE and checks its length for the cipher (CKR_KEY_SIZE_RANGE).
template <class Cipher>
CK_RV ReadCipherKey(const IObjPtr& key, ByteVector* value)
{
    CK_RV rv = key->GetAttr<CKA_VALUE>(*value);
    if (rv != CKR_OK) return rv;
    return Cipher::KeyLengthOk(value->size()) ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// The intermediate classes: a mode base first, then the key holder.
template <class Mode, class Cipher>
class CipherModeSoft : public Mode, public Cipher {
public:
    uint32_t GetBlockSize() const override { return Cipher::kBlockSize; }
};

template <class Cipher, uint32_t Func>
class ECBSoftLeaf : public CipherModeSoft<ECB, Cipher> {
public:
    uint32_t GetFunc() const override { return Func; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV DoCryptSingleBlock(const uint8_t* in, uint8_t* out) override
    {
        return this->EcbBlock(Func == QX_MECH_FUNC_ENCRYPT, in, out);
    }
};

template <class Mode, class Cipher, uint32_t Func>
class CBCSoftLeaf : public CipherModeSoft<Mode, Cipher> {
public:
    uint32_t GetFunc() const override { return Func; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV DoCryptBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override
    {
        return this->CbcRun(Func == QX_MECH_FUNC_ENCRYPT, this->iv_, in, out, len);
    }
};

using DESECBSoft = CipherModeSoft<ECB, DESSoft>;
using DESCBCSoft = CipherModeSoft<CBC, DESSoft>;
using DESCBCPADSoft = CipherModeSoft<CBCPAD, DESSoft>;
using DES3ECBSoft = CipherModeSoft<ECB, DES3Soft>;
using DES3CBCSoft = CipherModeSoft<CBC, DES3Soft>;
using DES3CBCPADSoft = CipherModeSoft<CBCPAD, DES3Soft>;
using AESECBSoft = CipherModeSoft<ECB, AESSoft>;
using AESCBCSoft = CipherModeSoft<CBC, AESSoft>;
using AESCBCPADSoft = CipherModeSoft<CBCPAD, AESSoft>;
using RC2ECBSoft = CipherModeSoft<ECB, RC2Soft>;
using RC2CBCSoft = CipherModeSoft<CBC, RC2Soft>;
using RC2CBCPADSoft = CipherModeSoft<CBCPAD, RC2Soft>;

#define QX_CIPHER_LEAVES(C)                                                                \
    class C##ECBSoftEnc : public ECBSoftLeaf<C##Soft, QX_MECH_FUNC_ENCRYPT> {};            \
    class C##ECBSoftDec : public ECBSoftLeaf<C##Soft, QX_MECH_FUNC_DECRYPT> {};            \
    class C##CBCSoftEnc : public CBCSoftLeaf<CBC, C##Soft, QX_MECH_FUNC_ENCRYPT> {};       \
    class C##CBCSoftDec : public CBCSoftLeaf<CBC, C##Soft, QX_MECH_FUNC_DECRYPT> {};       \
    class C##CBCPADSoftEnc : public CBCSoftLeaf<CBCPAD, C##Soft, QX_MECH_FUNC_ENCRYPT> {}; \
    class C##CBCPADSoftDec : public CBCSoftLeaf<CBCPAD, C##Soft, QX_MECH_FUNC_DECRYPT> {}
QX_CIPHER_LEAVES(DES);
QX_CIPHER_LEAVES(DES3);
QX_CIPHER_LEAVES(AES);
QX_CIPHER_LEAVES(RC2);
#undef QX_CIPHER_LEAVES

// RC4: a stream cipher with block size 1; Update transforms everything at
// once and holds nothing, Final writes nothing. Keys of 5 to 256 bytes.
class RC4Soft : public AlgMultiPart {
public:
    RC4Soft() { mbedtls_arc4_init(&ctx_); }
    ~RC4Soft() override { mbedtls_arc4_free(&ctx_); }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;
    uint32_t GetBlockSize() const override { return 1; }
    CK_RV DoCryptBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override;

private:
    mbedtls_arc4_context ctx_;
};

class RC4SoftEnc : public RC4Soft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_ENCRYPT; }
};
class RC4SoftDec : public RC4Soft {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DECRYPT; }
};

}  // namespace qx
