// The algorithm interfaces: Alg, the multi-part engine AlgMultiPart with its
// output convention, and the interfaces of key generation, wrapping,
// unwrapping, derivation and import.
#pragma once

#include <cstdint>
#include <memory>

#include "common/algs/blocker.h"
#include "common/objects/iobj.h"
#include "platform/cryptoki.h"

namespace qx {

// Operation kinds: the second half of every registry key and every GetFunc result.
enum QX_MECH_FUNC_E : uint32_t {
    QX_MECH_FUNC_ENCRYPT = 1,
    QX_MECH_FUNC_DECRYPT = 2,
    QX_MECH_FUNC_SIGN = 3,
    QX_MECH_FUNC_VERIFY = 4,
    QX_MECH_FUNC_SIGN_RECOVER = 5,
    QX_MECH_FUNC_VERIFY_RECOVER = 6,
    QX_MECH_FUNC_DIGEST = 7,
    QX_MECH_FUNC_GENERATE_KEY = 8,
    QX_MECH_FUNC_GENERATE_KEY_PAIR = 9,
    QX_MECH_FUNC_WRAP = 10,
    QX_MECH_FUNC_UNWRAP = 11,
    QX_MECH_FUNC_DERIVE = 12,
    QX_MECH_FUNC_IMPORT_KEY = 13,
};

// Output convention, shared by every class that writes output:
// - a null outLen is refused with CKR_ARGUMENTS_BAD (the digests accept it);
// - the needed length is always stored in *outLen;
// - a null out is a length query: 0, no state changed;
// - *outLen below the needed length: QXR_BUFFER_TOO_SMALL, no state changed,
//   so a retry with a larger buffer gives the same bytes;
// - otherwise the output is written and *outLen holds its length.
// CheckOutputBuffer applies the first four rules: when *proceed comes back
// true the caller writes; otherwise it returns the result.
CK_RV CheckOutputBuffer(const uint8_t* out, uint32_t* outLen, uint32_t needed, bool* proceed);

// The module's lengths are 32-bit: a CK_ULONG length from the application that
// does not fit is refused with CKR_DATA_LEN_RANGE, never truncated.
CK_RV NarrowLength(CK_ULONG length, uint32_t* narrowed);
// An output capacity above 32 bits is as good as the largest 32-bit one.
inline uint32_t NarrowCapacity(CK_ULONG capacity)
{
    return capacity > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity);
}

class AlgMultiPart;

class Alg {
public:
    virtual ~Alg() = default;
    virtual uint32_t GetFunc() const = 0;
    // The object as a multi-part operation, or null: what a dynamic_cast
    // answers, without its cost on every cryptographic call.
    virtual AlgMultiPart* AsMultiPart() { return nullptr; }
    // For verification out/outLen carry the signature and its length.
    virtual CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) = 0;
};

// Base of every operation that can run in parts. The engine streams whole
// blocks through DoCryptBlocks and holds the rest between calls.
class AlgMultiPart : public Alg {
public:
    AlgMultiPart* AsMultiPart() final { return this; }
    // mechanism and key present (7), key a secret key (5), held data emptied.
    virtual CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key);
    // Whole blocks only (0x21, tested first); a null input with a non-zero length is 7.
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    // Transforms the whole blocks of held data plus input (keeping the last
    // one back with the hold-back flag); an empty input reports length 0.
    virtual CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
    // Transforms the held blocks; a partial block left is an error
    // (CKR_DATA_LEN_RANGE encrypting, CKR_ENCRYPTED_DATA_LEN_RANGE decrypting).
    virtual CK_RV Final(uint8_t* out, uint32_t* outLen);
    // Cipher block; for a digest or MAC the result length.
    virtual uint32_t GetBlockSize() const = 0;
    // len is a whole number of blocks; the default runs DoCryptSingleBlock per block.
    virtual CK_RV DoCryptBlocks(const uint8_t* in, uint8_t* out, uint32_t len);
    virtual CK_RV DoCryptSingleBlock(const uint8_t* in, uint8_t* out);
    // (inLen / bs + 1) * bs: the length after block padding.
    virtual CK_RV CheckDoParameter(uint32_t inLen, uint32_t* outLen);
    // Encrypt: (held / bs + 1) * bs; decrypt: the held length; other kinds: untouched.
    virtual CK_RV CheckFinalParameter(uint32_t* outLen);

    // Bytes held between calls (for tests and the padding modes).
    const Blocker& Held() const { return held_; }

protected:
    Blocker held_;
    bool holdBack_ = false;
};

class AlgGenerateKey : public Alg {
public:
    // The new key object holds its template; Do fills in the key value.
    virtual CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) = 0;
};

class AlgGenerateKeyPair : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& publicKey, const IObjPtr& privateKey) = 0;
};

class AlgWrap : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& wrappingKey, const IObjPtr& key,
                       AlgMultiPart* cipher) = 0;
};

class AlgUnwrap : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& unwrappingKey, const IObjPtr& newKey,
                       AlgMultiPart* cipher) = 0;
};

class AlgDerive : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& baseKey, const IObjPtr& newKey) = 0;
};

class AlgImportKey : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) = 0;
};

}  // namespace qx
