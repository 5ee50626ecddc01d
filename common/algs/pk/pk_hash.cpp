// Hash mechanism table, one-shot digests over mbedtls and MGF1.
#include "common/algs/pk/pk_hash.h"

#include <mbedtls/md.h>

namespace qx {
namespace {

// Maps the same five mechanisms HashLength knows to mbedtls digest types. Any other gives
// MBEDTLS_MD_NONE, for which no info is found, so HashParts returns false.
mbedtls_md_type_t MdType(CK_MECHANISM_TYPE hashMech)
{
    switch (hashMech) {
        case CKM_SHA_1:
            return MBEDTLS_MD_SHA1;
        case CKM_SHA224:
            return MBEDTLS_MD_SHA224;
        case CKM_SHA256:
            return MBEDTLS_MD_SHA256;
        case CKM_SHA384:
            return MBEDTLS_MD_SHA384;
        case CKM_SHA512:
            return MBEDTLS_MD_SHA512;
        default:
            return MBEDTLS_MD_NONE;
    }
}

}  // namespace

size_t HashLength(CK_MECHANISM_TYPE hashMech)
{
    switch (hashMech) {
        case CKM_SHA_1:
            return 20;
        case CKM_SHA224:
            return 28;
        case CKM_SHA256:
            return 32;
        case CKM_SHA384:
            return 48;
        case CKM_SHA512:
            return 64;
        default:
            return 0;
    }
}

CK_MECHANISM_TYPE MgfHash(CK_RSA_PKCS_MGF_TYPE mgf)
{
    switch (mgf) {
        case CKG_MGF1_SHA1:
            return CKM_SHA_1;
        case CKG_MGF1_SHA224:
            return CKM_SHA224;
        case CKG_MGF1_SHA256:
            return CKM_SHA256;
        case CKG_MGF1_SHA384:
            return CKM_SHA384;
        case CKG_MGF1_SHA512:
            return CKM_SHA512;
        default:
            return 0;
    }
}

bool HashParts(CK_MECHANISM_TYPE hashMech, const ByteSpan* parts, size_t count, unsigned char* out)
{
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MdType(hashMech));
    if (info == nullptr) return false;
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // Each mbedtls step must return 0. Once one fails, the rest are skipped, but the context is
    // still freed on every path.
    bool ok = mbedtls_md_setup(&ctx, info, 0) == 0 && mbedtls_md_starts(&ctx) == 0;
    for (size_t i = 0; ok && i < count; ++i) {
        // Empty parts are skipped, so a null pointer with zero length never reaches the library.
        if (parts[i].len != 0) ok = mbedtls_md_update(&ctx, parts[i].data, parts[i].len) == 0;
    }
    ok = ok && mbedtls_md_finish(&ctx, out) == 0;
    mbedtls_md_free(&ctx);
    return ok;
}

CK_RV PKCS1_MGF1(CK_MECHANISM_TYPE hashMech, unsigned char* mask, size_t maskLen, const unsigned char* seed,
                 size_t seedLen)
{
    // An unsupported mechanism falls back to SHA-1, so hLen is never 0 and each pass copies at
    // least one byte.
    if (HashLength(hashMech) == 0) hashMech = CKM_SHA_1;
    const size_t hLen = HashLength(hashMech);
    // 64 bytes holds the longest digest, SHA-512.
    unsigned char digest[64];
    size_t done = 0;
    for (unsigned long counter = 0; done < maskLen; ++counter) {
        // The counter follows the seed as four big-endian bytes: block 0 hashes seed||00 00 00 00,
        // block 1 seed||00 00 00 01.
        const unsigned char c[4] = {static_cast<unsigned char>(counter >> 24),
                                    static_cast<unsigned char>(counter >> 16), static_cast<unsigned char>(counter >> 8),
                                    static_cast<unsigned char>(counter)};
        const ByteSpan parts[2] = {{seed, seedLen}, {c, 4}};
        HashParts(hashMech, parts, 2, digest);
        // The last block is cut short: with SHA-256 and maskLen 40, the first pass copies 32 bytes
        // and the second 8.
        const size_t n = maskLen - done < hLen ? maskLen - done : hLen;
        for (size_t i = 0; i < n; ++i) mask[done + i] = digest[i];
        done += n;
    }
    return CKR_OK;
}

}  // namespace qx
