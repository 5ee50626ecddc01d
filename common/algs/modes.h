// The block-cipher mode bases: ECB, CBC (with its IV) and CBC with block
// padding (IV plus the hold-back flag). Software and card ciphers derive from them.
#pragma once

#include <cstring>

#include "common/algs/alg.h"

namespace qx {

class ECB : public AlgMultiPart {};

class CBC : public AlgMultiPart {
public:
    static constexpr uint32_t kIvFieldSize = 256;

protected:
    // Clears the IV field and copies the parameter into it from its start: an
    // absent or short parameter leaves zeros; over 256 bytes, or a length
    // without bytes, is CKR_MECHANISM_PARAM_INVALID.
    CK_RV LoadIv(const CK_MECHANISM* mechanism);

    uint8_t iv_[kIvFieldSize] = {};
};

// Padded CBC: Update keeps the last whole block back for Final; Do and Final
// add (encrypt) or check and remove (decrypt) the block padding.
class CBCPAD : public CBC {
public:
    CBCPAD() { holdBack_ = true; }
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;
};

}  // namespace qx
