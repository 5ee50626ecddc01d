// DES, triple-DES and AES with keys kept in the card's key slots: the host's
// block engine and mode bases, with the card doing the block operation.
#pragma once

#include "common/algs/modes.h"

namespace qx {

class ICardMechanisms;

// Key holders: the token and the key's card key file id, whose low byte
// numbers the key slot. The key value is only length-checked: the card has it.
class DESHard {
public:
    static constexpr uint32_t kBlockSize = 8;
    explicit DESHard(ICardMechanisms* token) : token_(token) {}
    // Single DES (8 bytes) and two- or three-key triple DES (16, 24): the
    // card slot's key length picks which.
    CK_RV LoadKey(const IObjPtr& key);
    CK_RV EcbRun(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len);
    CK_RV CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

protected:
    ICardMechanisms* token_;
    uint32_t keyFid_ = 0;
};

class AESHard {
public:
    static constexpr uint32_t kBlockSize = 16;
    explicit AESHard(ICardMechanisms* token) : token_(token) {}
    CK_RV LoadKey(const IObjPtr& key);
    CK_RV EcbRun(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len);
    CK_RV CbcRun(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

protected:
    ICardMechanisms* token_;
    uint32_t keyFid_ = 0;
};

// A mode base first, then the key holder, as the host ciphers are built.
template <class Mode, class Key>
class CipherModeHard : public Mode, public Key {
public:
    explicit CipherModeHard(ICardMechanisms* token) : Key(token) {}
    uint32_t GetBlockSize() const override { return Key::kBlockSize; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
};

// The leaves replace only the block operation; a card failure of any kind is
// CKR_DEVICE_ERROR.
template <class Mode, class Key, uint32_t Func>
class CipherHardLeaf : public CipherModeHard<Mode, Key> {
public:
    using CipherModeHard<Mode, Key>::CipherModeHard;
    uint32_t GetFunc() const override { return Func; }
    CK_RV DoCryptBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override;
};

using DESECBHard = CipherModeHard<ECB, DESHard>;
using DESCBCHard = CipherModeHard<CBC, DESHard>;
using DESCBCPADHard = CipherModeHard<CBCPAD, DESHard>;
using AESECBHard = CipherModeHard<ECB, AESHard>;
using AESCBCHard = CipherModeHard<CBC, AESHard>;
using AESCBCPADHard = CipherModeHard<CBCPAD, AESHard>;

#define QX_CARD_CIPHER_LEAVES(C, Mode)                                                    \
    class C##Mode##HardEnc : public CipherHardLeaf<Mode, C##Hard, QX_MECH_FUNC_ENCRYPT> { \
    public:                                                                               \
        using CipherHardLeaf::CipherHardLeaf;                                             \
    };                                                                                    \
    class C##Mode##HardDec : public CipherHardLeaf<Mode, C##Hard, QX_MECH_FUNC_DECRYPT> { \
    public:                                                                               \
        using CipherHardLeaf::CipherHardLeaf;                                             \
    }
QX_CARD_CIPHER_LEAVES(DES, ECB);
QX_CARD_CIPHER_LEAVES(DES, CBC);
QX_CARD_CIPHER_LEAVES(DES, CBCPAD);
QX_CARD_CIPHER_LEAVES(AES, ECB);
QX_CARD_CIPHER_LEAVES(AES, CBC);
QX_CARD_CIPHER_LEAVES(AES, CBCPAD);
#undef QX_CARD_CIPHER_LEAVES

}  // namespace qx
