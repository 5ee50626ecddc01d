// Secure-messaging state of one channel and the wrapping of commands and
// unwrapping of response data under it.
#pragma once

#include <cstdint>

#include "token/apdu.h"

namespace qx {

constexpr uint8_t kCipherAes = 1;
constexpr uint8_t kCipherDes3 = 2;

// Results of unwrapping.
constexpr int kUnwrapOk = 0;
constexpr int kUnwrapBad = 0x30;       // malformed or undecryptable reply
constexpr int kUnwrapTooLong = 0x150;  // plain data longer than the caller's buffer

struct SmState {
    uint8_t sessionEncKey[16] = {};
    uint8_t sessionMacKey[16] = {};
    uint8_t icv[16] = {};
    uint8_t cipherKind = kCipherAes;
    uint8_t fipsKdf = 0;

    size_t BlockSize() const { return cipherKind == kCipherAes ? 16 : 8; }
    void Wipe();
};

// The send sequence counter step before every command MAC: big-endian +1
// over the block size (the first 8 bytes with triple DES).
void AddICV(SmState& sm);

// Wraps a command whose CLA already carries bits 0x0C. `expectData` adds the
// 97 object when Le is 0. Returns false when the result would not fit in
// `capacity` or the command data are missing; the counter advances only for a
// command that is wrapped.
bool build_Ciphertext_APDU(SmState& sm, const APDU& apdu, uint8_t* out, uint32_t capacity, uint32_t* length,
                           bool expectData);

// Unwraps the 87 object of a reply into `out` (capacity in *outLength, data
// length out). Nothing is read outside the `length` reply bytes.
int Build_Plaintext(const SmState& sm, const uint8_t* reply, uint32_t length, uint8_t* out, uint32_t* outLength);

}  // namespace qx
