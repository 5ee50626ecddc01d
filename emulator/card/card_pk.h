// The card's public-key and digest primitives over OpenSSL libcrypto: RSA and
// EC key generation, the raw RSA private operation on (n, d), PKCS#1 v1.5 and
// PSS signature blocks, ECDSA and ECDH on P-256 and P-192, digests resumed
// from a host-supplied chaining state, HMAC-SHA-1 and the symmetric ciphers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/card/bytes.h"

namespace zemu::pk {

enum class Digest : uint8_t { None, Sha1, Sha256, Sha384, Sha512 };

size_t DigestLength(Digest d);
size_t BlockLength(Digest d);  // compression block
size_t StateLength(Digest d);  // chaining value the host sends (SHA-384: 64)
Bytes Hash(Digest d, const Bytes& data);
// Finishes a digest whose first `blocks` whole blocks gave `state`, with `tail`.
// False for a state of the wrong length.
bool HashResume(Digest d, uint32_t blocks, const Bytes& state, const Bytes& tail, Bytes* out);

struct RsaKey {
    Bytes n, e, d;
};
bool GenerateRsa(unsigned bits, RsaKey* out);
// m^d mod n, left-padded to |n|; false when m >= n or the key is unusable.
bool RsaPrivate(const Bytes& n, const Bytes& d, const Bytes& m, Bytes* out);
// 00 01 FF.. 00 DigestInfo(hash): k bytes; false when it does not fit.
bool Pkcs1Type1Block(Digest d, const Bytes& hash, size_t k, Bytes* out);
// EMSA-PSS with MGF1 of the same digest; `salt` its length in bytes.
bool PssBlock(Digest d, const Bytes& hash, size_t modBits, size_t salt, Bytes* out);
size_t ModulusBits(const Bytes& n);

// Curves by coordinate size: 24 P-192, 32 P-256.
bool CurveKnown(size_t coordinateSize);
struct EcKey {
    Bytes priv, pub;
};  // pub = X || Y
bool GenerateEc(size_t coordinateSize, EcKey* out);
// r || s, each coordinate size, of a hash (any length; truncated as ECDSA does).
bool EcdsaSign(const Bytes& priv, const Bytes& hash, Bytes* out);
// X coordinate of priv * (X || Y); false for a point off the curve.
bool EcdhX(const Bytes& priv, const Bytes& peerXY, Bytes* out);

Bytes HmacSha1(const Bytes& key, const Bytes& data);

// ECB and CBC (zero IV) over whole blocks; DES by key length 8, 16 or 24
// bytes, AES 16, 24 or 32. False for another key length.
bool DesCrypt(const Bytes& key, bool cbc, bool encrypt, const Bytes& in, Bytes* out);
bool AesCrypt(const Bytes& key, bool cbc, bool encrypt, const Bytes& in, Bytes* out);

}  // namespace zemu::pk
