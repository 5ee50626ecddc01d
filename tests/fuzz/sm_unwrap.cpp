// Secure-messaging reply unwrap under fixed session keys: byte 0 picks the
// cipher (bit 0: triple DES, else AES) and byte 1 the caller's capacity; the rest is the reply.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fuzz/chunks.h"
#include "token/secure_messaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    // The session keys of the channel known answers, so their replies decrypt.
    static const uint8_t kAesEnc[16] = {0xE6, 0x51, 0x2F, 0x51, 0xCD, 0x8E, 0xC5, 0xA6,
                                        0xBC, 0x51, 0x61, 0x64, 0xF8, 0x98, 0xB9, 0xDD};
    static const uint8_t kDes3Enc[16] = {0xC7, 0xD5, 0x21, 0xEB, 0x5D, 0x08, 0x6C, 0x78,
                                         0xAF, 0xBF, 0xBD, 0x8A, 0x89, 0x19, 0x2C, 0x19};
    qx::SmState sm;
    sm.cipherKind = (in.Byte() & 1) ? qx::kCipherDes3 : qx::kCipherAes;
    std::memcpy(sm.sessionEncKey, sm.cipherKind == qx::kCipherAes ? kAesEnc : kDes3Enc, 16);
    const uint32_t capacity = in.Byte() * 16u;
    const std::vector<uint8_t> reply = in.Rest();
    std::vector<uint8_t> out(capacity + 1);
    uint32_t outLength = capacity;
    const int rc = qx::Build_Plaintext(sm, reply.data(), static_cast<uint32_t>(reply.size()), out.data(), &outLength);
    if (rc == qx::kUnwrapOk && (outLength == 0 || outLength > capacity || outLength >= reply.size())) std::abort();
    return 0;
}
