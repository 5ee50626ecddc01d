// Secure-messaging wrapping: the 87 (data), 97 (Le) and 8E (MAC) objects of a
// command and the 87 object of a reply.
#include "token/secure_messaging.h"

#include <cstring>
#include <vector>

#include "token/channel_ciphers.h"

namespace qx {
namespace {

// Tags of the three command objects; 87 is also the only object Build_Plaintext reads from a
// reply.
constexpr uint8_t kTagData = 0x87;
constexpr uint8_t kTagLe = 0x97;
constexpr uint8_t kTagMac = 0x8E;
// Written as the first value byte of every 87 object, before the ciphertext; Build_Plaintext uses
// its position to tell the three length forms apart.
constexpr uint8_t kPaddingIndicator = 0x01;
// Only the first 8 bytes of the MAC computation go into the 8E object, with AES as well as triple
// DES.
constexpr size_t kMacSize = 8;
// Largest padded data length whose 87 length still fits in one byte.
constexpr size_t kShortDataObjectMax = 126;

// Appends 80 and zeros up to the next multiple of the block size.
void Pad(std::vector<uint8_t>& v, size_t block)
{
    // The 80 marker is always added, so data that is already whole blocks grows by one block: 16
    // bytes under AES become 32.
    v.push_back(0x80);
    while (v.size() % block != 0) v.push_back(0);
}

// Both ciphers start from an all-zero IV under the 16-byte session encryption key, the triple DES
// path taking that same 16-byte key; false means the cipher call failed.
bool EncryptCbc(const SmState& sm, const uint8_t* in, size_t length, uint8_t* out)
{
    uint8_t iv[16] = {};
    if (sm.cipherKind == kCipherAes) return aes128_encrypt_cbc(sm.sessionEncKey, 16, iv, in, length, out) == 0;
    return des3_encrypt_cbc(sm.sessionEncKey, 16, iv, in, length, out) == 0;
}

// Build_Plaintext calls this with in and out pointing at the same buffer, decrypting its copy of
// the reply in place.
bool DecryptCbc(const SmState& sm, const uint8_t* in, size_t length, uint8_t* out)
{
    uint8_t iv[16] = {};
    if (sm.cipherKind == kCipherAes) return aes128_decrypt_cbc(sm.sessionEncKey, 16, iv, in, length, out) == 0;
    return des3_decrypt_cbc(sm.sessionEncKey, 16, iv, in, length, out) == 0;
}

// The 87 object: tag, length (P + 1), padding indicator, encrypted padded data.
bool GetAPDUDataTLV(const SmState& sm, const APDU& apdu, std::vector<uint8_t>& object)
{
    // Example with AES and Lc 5: the 5 bytes pad to p = 16, giving 87 11 01 and 16 ciphertext
    // bytes. With p above 126, for example 128, the length is written 82 00 81.
    const size_t b = sm.BlockSize();
    std::vector<uint8_t> plain(apdu.data.begin(), apdu.data.begin() + apdu.Lc);
    Pad(plain, b);
    const size_t p = plain.size();
    object.push_back(kTagData);
    if (p <= kShortDataObjectMax) {
        object.push_back(uint8_t(p + 1));
    } else {
        object.push_back(0x82);
        object.push_back(uint8_t((p + 1) >> 8));
        object.push_back(uint8_t(p + 1));
    }
    object.push_back(kPaddingIndicator);
    const size_t start = object.size();
    object.resize(start + p);
    bool ok = EncryptCbc(sm, plain.data(), p, object.data() + start);
    // The padded plaintext copy is wiped whether or not encryption worked.
    SecureZero(plain.data(), plain.size());
    return ok;
}

// The 97 object: one byte of Le below 128, else two.
void GetAPDULeTLV(uint32_t le, std::vector<uint8_t>& object, std::vector<uint8_t>& leField)
{
    // Le 0 still yields 97 01 00 and a one-byte 00 Le field; the same Le bytes go into the MACed
    // object and into leField, which is appended after the 8E object.
    object.push_back(kTagLe);
    if (le < 128) {
        object.push_back(1);
        object.push_back(uint8_t(le));
        leField.push_back(uint8_t(le));
    } else {
        object.push_back(2);
        object.push_back(uint8_t(le >> 8));
        object.push_back(uint8_t(le));
        leField.push_back(uint8_t(le >> 8));
        leField.push_back(uint8_t(le));
    }
}

// The counter is stepped before use, and the header is padded to exactly one block. Triple DES and
// non-FIPS AES pad the objects and take a CBC MAC chained from the counter (for AES, the last
// ciphertext block); with fipsKdf the counter is XORed into the header block and CMAC pads the
// tail itself.
bool GetAPDUMacTLV(SmState& sm, const uint8_t header[4], const std::vector<uint8_t>& objects, uint8_t mac[kMacSize])
{
    const size_t b = sm.BlockSize();
    AddICV(sm);
    std::vector<uint8_t> input(header, header + 4);
    Pad(input, b);  // the header block
    uint8_t out[16];
    bool ok;
    if (sm.cipherKind != kCipherAes) {
        input.insert(input.end(), objects.begin(), objects.end());
        if (!objects.empty()) Pad(input, b);
        ok = des3_retail_mac(sm.sessionMacKey, sm.icv, input.data(), input.size(), out) == 0;
    } else if (sm.fipsKdf) {
        // CMAC pads the tail itself; the counter is mixed into the header block.
        for (size_t i = 0; i < 16; ++i) input[i] ^= sm.icv[i];
        input.insert(input.end(), objects.begin(), objects.end());
        ok = aes128_encrypt_cmac(sm.sessionMacKey, 128, input.data(), input.size(), out) == 0;
    } else {
        input.insert(input.end(), objects.begin(), objects.end());
        if (!objects.empty()) Pad(input, b);
        std::vector<uint8_t> cbc(input.size());
        uint8_t iv[16];
        std::memcpy(iv, sm.icv, 16);
        ok = aes128_encrypt_cbc(sm.sessionMacKey, 16, iv, input.data(), input.size(), cbc.data()) == 0;
        if (ok) std::memcpy(out, cbc.data() + cbc.size() - 16, 16);
    }
    if (ok) std::memcpy(mac, out, kMacSize);
    return ok;
}

// FIPS-mode state query of an external-authentication reference: a 4-byte
// header block, MACed with the counter as CMAC's initial chaining value.
bool GetAPDUMacTLV_CASE1(SmState& sm, const uint8_t header[4], const std::vector<uint8_t>& objects,
                         uint8_t mac[kMacSize])
{
    // The header and objects go in unpadded, and the counter is passed as CMAC's starting chaining
    // value instead of being mixed into the header block.
    AddICV(sm);
    std::vector<uint8_t> input(header, header + 4);
    input.insert(input.end(), objects.begin(), objects.end());
    uint8_t out[16];
    if (aes128_encrypt_cmac_qv(sm.sessionMacKey, 128, input.data(), input.size(), out, sm.icv) != 0) return false;
    std::memcpy(mac, out, kMacSize);
    return true;
}

}  // namespace

// Clears both session keys and the counter; cipherKind and fipsKdf are kept.
void SmState::Wipe()
{
    SecureZero(sessionEncKey, sizeof(sessionEncKey));
    SecureZero(sessionMacKey, sizeof(sessionMacKey));
    SecureZero(icv, sizeof(icv));
}

// Example with AES: a counter ending 00 FF becomes 01 00. The loop stops at the first byte that
// does not wrap to zero, so an all-FF counter wraps to all zeros.
void AddICV(SmState& sm)
{
    for (size_t i = sm.BlockSize(); i-- > 0;) {
        if (++sm.icv[i] != 0) break;
    }
}

bool build_Ciphertext_APDU(SmState& sm, const APDU& apdu, uint8_t* out, uint32_t capacity, uint32_t* length,
                           bool expectData)
{
    // These checks run before the counter is touched, so a refused command leaves it unchanged.
    if (apdu.Lc != 0 && apdu.data.size() < apdu.Lc) return false;
    // Data beyond the largest 87 length cannot be wrapped.
    if (apdu.Lc > 0xFFF0) return false;
    const uint8_t header[4] = {uint8_t(apdu.CLA), uint8_t(apdu.INS), uint8_t(apdu.P1), uint8_t(apdu.P2)};

    std::vector<uint8_t> objects, leField;
    if (apdu.Lc != 0 && !GetAPDUDataTLV(sm, apdu, objects)) return false;
    if (apdu.Le != 0 || expectData) GetAPDULeTLV(apdu.Le, objects, leField);

    // total is the wrapped command's Lc: the 87 and 97 objects plus the 10-byte 8E object; from
    // 256 it needs the extended form 00 hi lo. Example: AES, Lc 5, Le 0 with expectData: 19 + 3 +
    // 10 = 32, so 4 + 1 + 32 + 1 = 38 bytes are written.
    const size_t total = objects.size() + 2 + kMacSize;
    const size_t lcSize = total < 256 ? 1 : 3;
    // Capacity is checked before the MAC, so a result that would not fit never steps the counter.
    if (4 + lcSize + total + leField.size() > capacity) return false;

    uint8_t mac[kMacSize];
    // The FIPS state query is recognised by INS 82, P1 01 and no data, only under AES with
    // fipsKdf.
    const bool stateQuery =
        sm.cipherKind == kCipherAes && sm.fipsKdf && header[1] == 0x82 && header[2] == 0x01 && apdu.Lc == 0;
    if (!(stateQuery ? GetAPDUMacTLV_CASE1(sm, header, objects, mac) : GetAPDUMacTLV(sm, header, objects, mac)))
        return false;

    uint32_t n = 0;
    std::memcpy(out, header, 4);
    n = 4;
    if (lcSize == 1) {
        out[n++] = uint8_t(total);
    } else {
        out[n++] = 0;
        out[n++] = uint8_t(total >> 8);
        out[n++] = uint8_t(total);
    }
    // Output layout: header, Lc, objects, 8E 08 and the MAC, then the bare Le bytes.
    if (!objects.empty()) std::memcpy(out + n, objects.data(), objects.size());
    n += uint32_t(objects.size());
    out[n++] = kTagMac;
    out[n++] = kMacSize;
    std::memcpy(out + n, mac, kMacSize);
    n += kMacSize;
    if (!leField.empty()) std::memcpy(out + n, leField.data(), leField.size());
    n += uint32_t(leField.size());
    *length = n;
    return true;
}

int Build_Plaintext(const SmState& sm, const uint8_t* reply, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    const size_t b = sm.BlockSize();
    // The 87 object's length in its three forms; the tag itself is not examined.
    size_t l = 0, start = 0;
    // Short form: the byte after the tag is the length and the indicator follows it. The 81 form
    // puts the length in the third byte, the 82 form in the third and fourth.
    if (length >= 3 && reply[2] == kPaddingIndicator && reply[1] != 0x82) {
        l = reply[1];
        start = 3;
    } else if (length >= 4 && reply[3] == kPaddingIndicator && reply[1] == 0x81) {
        l = reply[2];
        start = 4;
    } else if (length >= 5 && reply[4] == kPaddingIndicator && reply[1] == 0x82) {
        l = (size_t(reply[2]) << 8) | reply[3];
        start = 5;
    } else {
        return kUnwrapBad;
    }
    // The encrypted part must be whole blocks and lie inside the reply.
    if (l < 1 + b || (l - 1) % b != 0 || start + (l - 1) > length) return kUnwrapBad;
    // Example with AES: l = 0x11 leaves 16 ciphertext bytes; l = 0x10 is refused because 15 is not
    // a whole block.
    const size_t cipherLen = l - 1;
    std::vector<uint8_t> plain(reply + start, reply + start + cipherLen);
    if (!DecryptCbc(sm, plain.data(), cipherLen, plain.data())) return kUnwrapBad;
    size_t marker = cipherLen;
    // The last 80 byte is taken as the marker. A decrypted block AB CD 80 followed by 13 zeros
    // gives marker 2, and two data bytes are returned.
    for (size_t i = cipherLen; i-- > 0;) {
        if (plain[i] == 0x80) {
            marker = i;
            break;
        }
    }
    // Only zero bytes may follow the marker: anything else is not padding.
    bool padded = marker < cipherLen;
    for (size_t i = marker + 1; padded && i < cipherLen; ++i) padded = plain[i] == 0;
    int rc = kUnwrapOk;
    // A marker at index 0 leaves no data and is also reported as bad. A missing buffer or too
    // small a capacity gives kUnwrapTooLong, with *outLength left unchanged.
    if (!padded || marker == 0) {
        rc = kUnwrapBad;
    } else if (outLength == nullptr || out == nullptr || marker > *outLength) {
        rc = kUnwrapTooLong;
    } else {
        std::memcpy(out, plain.data(), marker);
        *outLength = uint32_t(marker);
    }
    // The decrypted copy is wiped on every result.
    SecureZero(plain.data(), plain.size());
    return rc;
}

}  // namespace qx
