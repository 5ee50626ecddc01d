// PKCS#1 v1.5 block types 1 and 2, ANSI X9.31 signature padding, EME-OAEP encoding and
// decoding, EMSA-PSS encoding and verification: stateless byte-block functions shared by
// the RSA classes.
#pragma once

#include <cstddef>

#include "platform/cryptoki.h"

namespace qx {

// Type 2 (encryption): 00 02, at least 8 non-zero random bytes, 00, message.
CK_RV RSA_padding_add_PKCS1_before_encrypt(unsigned char* to, int tlen, const unsigned char* from, int flen);

// Type 2 removal in constant time. Every format failure gives CKR_ENCRYPTED_DATA_INVALID
// with tlen unchanged and nothing written; the capacity is compared only after a valid decode.
CK_RV RSA_padding_strip_PKCS1_after_decrypt(unsigned char* to, int& tlen, const unsigned char* from, int flen);

// Type 1 (signature): 00 01, FF..FF, 00, data.
CK_RV RSA_padding_add_PKCS1_before_sign(unsigned char* to, int tlen, const unsigned char* from, int flen);
CK_RV RSA_padding_strip_PKCS1_after_verify(unsigned char* to, int& tlen, const unsigned char* from, int flen);

// DER of DigestInfo up to the hash value (RFC 8017 9.2, note 1).
struct DigestInfoPrefix {
    CK_MECHANISM_TYPE mech;
    size_t len;
    unsigned char der[19];
};

// The prefix for a digest of CKM_MD2 .. CKM_SHA512; null for another.
const DigestInfoPrefix* DigestInfoPrefixOf(CK_MECHANISM_TYPE hashMech);

// EMSA-PKCS1-v1_5 (RFC 8017 9.2) of a hash of hashMech (CKM_MD2 .. CKM_SHA512) into the
// k-byte block em: 00 01, FF bytes, 00, DigestInfo with a NULL parameter. False for
// another digest or when k is below the DigestInfo's length plus 11.
bool EncodeDigestInfoBlock(CK_MECHANISM_TYPE hashMech, const unsigned char* hash, unsigned char* em, size_t k);

// X9.31: 6A data CC, or 6B BB..BB BA data CC.
CK_RV RSA_padding_add_X931(unsigned char* to, int tlen, const unsigned char* from, int flen);
CK_RV RSA_padding_check_X931(unsigned char* to, int* tlen, const unsigned char* from, int flen);

// Strict signature-block decoding for verification and verify-recover: 00 01, at least
// 8 bytes FF, 00, data. Returns false for any other form; *dataOff and *dataLen locate the data.
bool DecodeSignatureBlock(const unsigned char* block, size_t k, size_t* dataOff, size_t* dataLen);

// EME-OAEP (RFC 8017 7.1.1) into to[0..tlen); hashMech selects lHash and the seed length,
// mgfHashMech the digest of MGF1. Codes: 0x70 unsupported digest, 0x21 message too long,
// 5 random source failure.
CK_RV OaepEncode(CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech, unsigned char* to, size_t tlen,
                 const unsigned char* from, size_t flen, const unsigned char* label, size_t labelLen);

// EME-OAEP decoding (RFC 8017 7.1.2) of the k-byte block from, leading zero bytes included.
// Constant time in the block's contents: every format failure gives
// CKR_ENCRYPTED_DATA_INVALID with nothing written and *tlen unchanged; a capacity *tlen
// below the message length is reported (QXR_BUFFER_TOO_SMALL) only after a valid decode.
// 0x70 for an unsupported digest.
CK_RV OaepDecode(CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech, unsigned char* to, size_t* tlen,
                 const unsigned char* from, size_t k, const unsigned char* label, size_t labelLen);

// EMSA-PSS encoding (RFC 8017 9.1.1) of the hash mHash into the k-byte block em, for a
// modulus of modBits bits (the block starts with a zero byte when modBits - 1 is a multiple
// of 8). sLen -1 means hLen, -2 the largest salt that fits; the salt comes from the
// module random source. Codes: 0x70 unsupported digest, 0x20 no room for the salt or an
// sLen below -2, 5 random source failure.
CK_RV PssEncode(size_t modBits, const unsigned char* mHash, CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech,
                unsigned char* em, size_t k, long sLen);

// EMSA-PSS-VERIFY (RFC 8017 9.1.2). sLen -1 means hLen, -2 any salt length.
// Returns 1 when EM verifies against mHash, else 0.
int PssVerify(size_t modBits, const unsigned char* mHash, CK_MECHANISM_TYPE hashMech, CK_MECHANISM_TYPE mgfHashMech,
              const unsigned char* EM, size_t emLen, long sLen);

}  // namespace qx
