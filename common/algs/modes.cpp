// The mode bases: the CBC IV and the padded CBC single-part and final steps.
#include "common/algs/modes.h"

#include <mbedtls/platform_util.h>

#include "common/algs/block_padding.h"

namespace qx {

// mechanism must be non-null because it is dereferenced. The field is zeroed first, so any error
// return also leaves a zero IV. For example, a 16-byte AES IV fills bytes 0 to 15 and leaves the
// rest zero.
CK_RV CBC::LoadIv(const CK_MECHANISM* mechanism)
{
    std::memset(iv_, 0, sizeof(iv_));
    if (mechanism->ulParameterLen > sizeof(iv_)) return CKR_MECHANISM_PARAM_INVALID;
    if (mechanism->ulParameterLen == 0) return CKR_OK;
    if (!mechanism->pParameter) return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(iv_, mechanism->pParameter, mechanism->ulParameterLen);
    return CKR_OK;
}

// Decryption runs the base Do and then strips the padding from the output. With a null out (a
// length query), the base result is returned unchanged. Bad padding wipes the output and sets
// *outLen to 0.
CK_RV CBCPAD::Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen)
{
    const uint32_t bs = GetBlockSize();
    if (GetFunc() == QX_MECH_FUNC_DECRYPT) {
        CK_RV rv = AlgMultiPart::Do(in, inLen, out, outLen);
        if (rv != CKR_OK || !out) return rv;
        uint32_t plainLen = 0;
        rv = StripPKCSPadding(out, *outLen, bs, &plainLen);
        if (rv != CKR_OK) {
            mbedtls_platform_zeroize(out, *outLen);
            *outLen = 0;
            return rv;
        }
        *outLen = plainLen;
        return CKR_OK;
    }

    // Encryption: CheckDoParameter gives needed, the padded length, which CheckOutputBuffer then
    // checks against the caller's buffer.
    if (!outLen) return CKR_ARGUMENTS_BAD;
    if (!in && inLen != 0) return CKR_ARGUMENTS_BAD;
    uint32_t needed = 0;
    CK_RV rv = CheckDoParameter(inLen, &needed);
    if (rv != CKR_OK) return rv;
    bool proceed = false;
    rv = CheckOutputBuffer(out, outLen, needed, &proceed);
    if (!proceed) return rv;
    // Pad a copy: the held data stay as they were whatever happens.
    Blocker padded;
    rv = padded.PushBack(in, inLen);
    if (rv == CKR_OK) rv = AddPKCSPadding(padded, bs);
    if (rv != CKR_OK) return rv;
    // Encrypts needed bytes of the padded copy in one base Do call.
    return AlgMultiPart::Do(padded.Head(needed, 0), needed, out, outLen);
}

// Decryption handles only the held whole blocks and then unpads them. Encryption pads whatever is
// held and encrypts the result. In both directions held_ is reset only after the cipher step
// succeeds.
CK_RV CBCPAD::Final(uint8_t* out, uint32_t* outLen)
{
    if (!outLen) return CKR_ARGUMENTS_BAD;
    const uint32_t bs = GetBlockSize();
    uint32_t needed = 0;
    if (GetFunc() == QX_MECH_FUNC_DECRYPT) {
        // Trailing bytes that make no whole block are no valid ciphertext.
        if (held_.GetSize() % bs != 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        // needed is the length of the held ciphertext to decrypt.
        CheckFinalParameter(&needed);
        bool proceed = false;
        CK_RV rv = CheckOutputBuffer(out, outLen, needed, &proceed);
        if (!proceed) return rv;
        if (needed == 0) return CKR_ARGUMENTS_BAD;  // nothing to unpad
        rv = DoCryptBlocks(held_.Head(needed, 0), out, needed);
        if (rv != CKR_OK) return rv;
        held_.Reset();
        uint32_t plainLen = 0;
        // Padding is checked after held_ is reset, so a bad pad still ends the held data; the
        // output is wiped.
        rv = StripPKCSPadding(out, needed, bs, &plainLen);
        if (rv != CKR_OK) {
            mbedtls_platform_zeroize(out, needed);
            *outLen = 0;
            return rv;
        }
        *outLen = plainLen;
        return CKR_OK;
    }

    CK_RV rv = CheckFinalParameter(&needed);
    if (rv != CKR_OK) return rv;
    bool proceed = false;
    rv = CheckOutputBuffer(out, outLen, needed, &proceed);
    if (!proceed) return rv;
    Blocker padded;
    // The held data may be empty; then null and 0 are pushed and only padding is encrypted.
    const uint32_t heldSize = held_.GetSize();
    rv = padded.PushBack(heldSize ? held_.Head(heldSize, 0) : nullptr, heldSize);
    if (rv == CKR_OK) rv = AddPKCSPadding(padded, bs);
    if (rv != CKR_OK) return rv;
    rv = DoCryptBlocks(padded.Head(needed, 0), out, needed);
    if (rv != CKR_OK) return rv;
    held_.Reset();
    return CKR_OK;
}

}  // namespace qx
