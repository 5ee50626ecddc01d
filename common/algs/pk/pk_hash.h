// Digest helpers of the public-key mechanisms: hash mechanism table, one-shot digests
// and the module's single MGF1 (RFC 8017 B.2.1), shared with PSS, OAEP and the card.
#pragma once

#include <cstddef>

#include "platform/cryptoki.h"

namespace qx {

// Digest length of a hash mechanism (SHA-1, SHA-224/256/384/512), 0 for any other.
size_t HashLength(CK_MECHANISM_TYPE hashMech);

// The hash mechanism an MGF1 generator names (CKG_MGF1_SHA1..SHA224), 0 for any other.
CK_MECHANISM_TYPE MgfHash(CK_RSA_PKCS_MGF_TYPE mgf);

// out receives HashLength(hashMech) bytes; false for an unsupported mechanism.
// parts is a list of (pointer, length) pairs hashed one after another.
struct ByteSpan {
    const unsigned char* data;
    size_t len;
};
bool HashParts(CK_MECHANISM_TYPE hashMech, const ByteSpan* parts, size_t count, unsigned char* out);

// MGF1 with the digest of hashMech: SHA-224/256/384/512 select those digests, any other
// value SHA-1. Fills maskLen bytes; returns 0.
CK_RV PKCS1_MGF1(CK_MECHANISM_TYPE hashMech, unsigned char* mask, size_t maskLen, const unsigned char* seed,
                 size_t seedLen);

}  // namespace qx
