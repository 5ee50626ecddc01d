// Secure channel and secure messaging, card side.
#include "emulator/card/secure_channel.h"

#include "emulator/card/card_crypto.h"

namespace zemu {

using namespace crypto;

namespace {

constexpr uint8_t kTagData = 0x87;
constexpr uint8_t kTagLe = 0x97;
constexpr uint8_t kTagMac = 0x8E;
constexpr uint8_t kTagStatus = 0x99;
constexpr size_t kMacLen = 8;

// Reads a BER length at `pos` (one byte below 0x80, 81 xx, 82 hi lo).
bool ReadLength(const Bytes& d, size_t& pos, size_t* len)
{
    if (pos >= d.size()) return false;
    uint8_t b = d[pos++];
    if (b < 0x80) {
        *len = b;
        return true;
    }
    if (b == 0x81) {
        if (pos + 1 > d.size()) return false;
        *len = d[pos++];
        return true;
    }
    if (b == 0x82) {
        if (pos + 2 > d.size()) return false;
        *len = GetU16(&d[pos]);
        pos += 2;
        return true;
    }
    return false;
}

}  // namespace

// After this, ExternalAuthenticate returns NotInitialized until InitializeUpdate derives keys
// again.
void SecureChannel::Close()
{
    open_ = false;
    keysReady_ = false;
    Wipe(sEnc_);
    Wipe(sMac_);
    Wipe(icv_);
}

Bytes SecureChannel::DerivationData(uint8_t constant, uint16_t bits) const
{
    // The layout is eleven zero bytes, the constant, 00, the output length in bits as two bytes,
    // 01, then the host and card challenges. With two 8-byte challenges, that is 32 bytes.
    Bytes dd(11, 0);
    dd.push_back(constant);
    dd.push_back(0);
    PutU16(dd, bits);
    dd.push_back(1);
    Append(dd, host_);
    Append(dd, card_);
    return dd;
}

Bytes SecureChannel::ChallengeCryptogram(const Bytes& first, const Bytes& second) const
{
    // The two inputs are joined, 80 is appended, and the result is zero-filled to 16 plus one
    // block. It is then CBC-encrypted with a zero IV, and ciphertext bytes 16 to 23 are returned.
    // With 8-byte challenges, that is 24 bytes for 3DES and 32 for AES.
    Bytes x = first;
    Append(x, second);
    x.push_back(0x80);
    x.resize(16 + BlockSize(), 0);
    Bytes y = kind_ == SmKind::Des3 ? Des3CbcEncrypt(sEnc_, Bytes(8, 0), x) : AesCbcEncrypt(sEnc_, Bytes(16, 0), x);
    return Bytes(y.begin() + 16, y.begin() + 24);
}

Bytes SecureChannel::InitializeUpdate(const CardProfile& profile, const Bytes& hostChallenge,
                                      const Bytes& cardChallenge)
{
    // Closing first ends any open channel and wipes its keys before new ones are derived.
    Close();
    kind_ = profile.sm;
    host_ = hostChallenge;
    card_ = cardChallenge;
    const Bytes& kEnc = profile.staticEncKey;
    const Bytes& kMac = profile.staticMacKey;
    Bytes cryptogram;
    // In this mode the session keys are AES-CMAC over the derivation data with constants 04 and
    // 06, and the card cryptogram is the first 8 bytes of a CMAC with constant 00.
    if (kind_ == SmKind::AesFips) {
        sEnc_ = AesCmac(kEnc, DerivationData(0x04, 0x0080));
        sMac_ = AesCmac(kMac, DerivationData(0x06, 0x0080));
        Bytes full = AesCmac(sEnc_, DerivationData(0x00, 0x0040));
        cryptogram.assign(full.begin(), full.begin() + 8);
    } else {
        // The derivation block is card bytes 4 to 7, host 0 to 3, card 0 to 3, then host 4 to 7,
        // so both challenges must be at least 8 bytes.
        Bytes d(card_.begin() + 4, card_.begin() + 8);
        d.insert(d.end(), host_.begin(), host_.begin() + 4);
        d.insert(d.end(), card_.begin(), card_.begin() + 4);
        d.insert(d.end(), host_.begin() + 4, host_.begin() + 8);
        if (kind_ == SmKind::Des3) {
            sEnc_ = Des3EcbEncrypt(kEnc, d);
            sMac_ = Des3EcbEncrypt(kMac, d);
        } else {
            sEnc_ = AesEcbEncrypt(kEnc, d);
            sMac_ = AesEcbEncrypt(kMac, d);
        }
        cryptogram = ChallengeCryptogram(host_, card_);
    }
    keysReady_ = true;

    // Key diversification data (2 bytes + serial), key version, protocol.
    Bytes reply = {0x00, 0x00};
    Append(reply, profile.serial);
    reply.resize(10, 0);
    reply.push_back(0x01);
    if (kind_ == SmKind::AesFips) {
        reply.push_back(0x03);
        reply.push_back(0x70);
    } else {
        reply.push_back(0x02);
    }
    Append(reply, card_);
    Append(reply, cryptogram);
    return reply;
}

SecureChannel::AuthResult SecureChannel::ExternalAuthenticate(const CommandApdu& cmd)
{
    // Accepted only between InitializeUpdate and opening, so a second EXTERNAL AUTHENTICATE on an
    // open channel is refused.
    if (!keysReady_ || open_) return AuthResult::NotInitialized;
    if (cmd.p1 != 0x03) return AuthResult::WrongLevel;
    if (cmd.data.size() != 16) return AuthResult::Failed;
    Bytes hostCrypt(cmd.data.begin(), cmd.data.begin() + 8);
    Bytes mac(cmd.data.begin() + 8, cmd.data.end());

    Bytes expected;
    if (kind_ == SmKind::AesFips) {
        Bytes full = AesCmac(sEnc_, DerivationData(0x01, 0x0040));
        expected.assign(full.begin(), full.begin() + 8);
    } else {
        // The host cryptogram uses the same computation with the challenge order swapped: card
        // first, then host.
        expected = ChallengeCryptogram(card_, host_);
    }
    // The MAC covers the command header with Lc (always 10 here) and the host cryptogram.
    Bytes m = {cmd.cla, cmd.ins, cmd.p1, cmd.p2, uint8_t(cmd.data.size())};
    Append(m, hostCrypt);
    Bytes expectedMac;
    if (kind_ == SmKind::AesFips) {
        Bytes full = AesCmac(sMac_, m);
        expectedMac.assign(full.begin(), full.begin() + 8);
    } else {
        // For 3DES, the last 8 bytes of the two-block CBC result are used; for AES, the first 8
        // bytes of its single block.
        m.push_back(0x80);
        m.resize(16, 0);
        if (kind_ == SmKind::Des3) {
            Bytes y = Des3CbcEncrypt(sMac_, Bytes(8, 0), m);
            expectedMac.assign(y.begin() + 8, y.begin() + 16);
        } else {
            Bytes y = AesCbcEncrypt(sMac_, Bytes(16, 0), m);
            expectedMac.assign(y.begin(), y.begin() + 8);
        }
    }
    if (!SameSecret(expected, hostCrypt) || !SameSecret(expectedMac, mac)) {
        // Any mismatch wipes the session keys, so another attempt needs a new INITIALIZE UPDATE.
        Close();
        return AuthResult::Failed;
    }
    // The accepted MAC, zero-extended to 16 bytes, becomes the first chaining value; for 3DES,
    // only its first 8 bytes take part later.
    icv_ = mac;
    icv_.resize(16, 0);
    open_ = true;
    return AuthResult::Ok;
}

void SecureChannel::StepCounter()
{
    // Increments the first BlockSize bytes as a big-endian counter with carry; for example, ...00
    // FF becomes ...01 00.
    for (size_t i = BlockSize(); i-- > 0;) {
        if (++icv_[i] != 0) break;
    }
}

Bytes SecureChannel::Mac8(const Bytes& paddedInput, const Bytes& iv) const
{
    if (kind_ == SmKind::Des3) return RetailMac(sMac_, Bytes(iv.begin(), iv.begin() + 8), paddedInput);
    Bytes y = AesCbcEncrypt(sMac_, iv, paddedInput);
    // Returns the first half of the last AES block.
    return Bytes(y.end() - 16, y.end() - 8);
}

Bytes SecureChannel::CommandMac(const Bytes& header4, const Bytes& objects) const
{
    size_t b = BlockSize();
    Bytes hb = header4;
    hb.push_back(0x80);
    // The header is padded to one block; for example, with 3DES, 4 bytes plus 80 and three zeros
    // make 8.
    hb.resize(b, 0);
    if (kind_ == SmKind::AesFips) {
        // In this mode, the ICV is XORed into the padded header and the objects follow unpadded,
        // because CMAC does its own padding.
        for (size_t i = 0; i < 16; ++i) hb[i] ^= icv_[i];
        Append(hb, objects);
        Bytes full = AesCmac(sMac_, hb);
        return Bytes(full.begin(), full.begin() + 8);
    }
    // Otherwise the objects are padded separately, when present, and the MAC chains from the ICV
    // as its IV.
    if (!objects.empty()) Append(hb, Pad80(objects, b));
    return Mac8(hb, icv_);
}

SecureChannel::UnwrapResult SecureChannel::Unwrap(const CommandApdu& wire, CommandApdu* plain)
{
    if (!open_) return UnwrapResult::NoChannel;
    // The counter is stepped for every wrapped command, before any check, so commands rejected
    // below still advance it.
    StepCounter();

    const Bytes& d = wire.data;
    size_t pos = 0;
    Bytes obj87, obj97, encrypted;
    bool hasLe = false;
    uint32_t le = 0;
    if (pos < d.size() && d[pos] == kTagData) {
        size_t start = pos++;
        size_t len = 0;
        // The 87 value must begin with the padding indicator 01; the rest is the ciphertext.
        if (!ReadLength(d, pos, &len) || len < 1 || pos + len > d.size() || d[pos] != 0x01)
            return UnwrapResult::BadStructure;
        encrypted.assign(d.begin() + pos + 1, d.begin() + pos + len);
        pos += len;
        // The whole 87 object, tag and length included, is kept because the MAC covers it as sent.
        obj87.assign(d.begin() + start, d.begin() + pos);
        if (encrypted.empty() || encrypted.size() % BlockSize()) return UnwrapResult::BadStructure;
    }
    if (pos < d.size() && d[pos] == kTagLe) {
        size_t start = pos++;
        if (pos >= d.size()) return UnwrapResult::BadStructure;
        size_t len = d[pos++];
        if ((len != 1 && len != 2) || pos + len > d.size()) return UnwrapResult::BadStructure;
        uint32_t value = len == 1 ? d[pos] : GetU16(&d[pos]);
        pos += len;
        obj97.assign(d.begin() + start, d.begin() + pos);
        // 97 01 00 asks for everything.
        hasLe = value != 0;
        le = value;
    }
    // The objects must appear in the order 87, 97, 8E, and the 8E object must hold 8 bytes and end
    // the data exactly; anything else is a structure error.
    if (pos + 2 + kMacLen != d.size() || d[pos] != kTagMac || d[pos + 1] != kMacLen) return UnwrapResult::BadStructure;
    Bytes mac(d.begin() + pos + 2, d.end());

    Bytes header = {wire.cla, wire.ins, wire.p1, wire.p2};
    Bytes expected;
    if (kind_ == SmKind::AesFips && wire.ins == 0x82 && wire.p1 == 0x01 && obj87.empty()) {
        // External-authentication state query: CMAC chained from the counter.
        Bytes input = header;
        Append(input, obj97);
        Bytes full = AesCmacWithIv(sMac_, input, icv_);
        expected.assign(full.begin(), full.begin() + 8);
    } else {
        Bytes objects = obj87;
        Append(objects, obj97);
        expected = CommandMac(header, objects);
    }
    if (!SameSecret(expected, mac)) return UnwrapResult::BadMac;

    *plain = CommandApdu{};
    // Clearing bits 0C removes the secure-messaging indication from CLA; for example, 0C becomes
    // 00.
    plain->cla = uint8_t(wire.cla & ~0x0C);
    plain->ins = wire.ins;
    plain->p1 = wire.p1;
    plain->p2 = wire.p2;
    plain->hasLe = hasLe;
    plain->le = le;
    plain->length = wire.length;
    // Decryption happens only after the MAC has matched. When the padding is bad, the decrypted
    // bytes are wiped before failing.
    if (!encrypted.empty()) {
        Bytes clear = kind_ == SmKind::Des3 ? Des3CbcDecrypt(sEnc_, Bytes(8, 0), encrypted)
                                            : AesCbcDecrypt(sEnc_, Bytes(16, 0), encrypted);
        if (!Unpad80(&clear)) {
            Wipe(clear);
            return UnwrapResult::BadStructure;
        }
        plain->data = std::move(clear);
    }
    return UnwrapResult::Ok;
}

Bytes SecureChannel::EncryptData(const Bytes& plain) const
{
    // Uses a zero IV, like the command side; the padded plaintext is wiped after encryption.
    Bytes padded = Pad80(plain, BlockSize());
    Bytes e =
        kind_ == SmKind::Des3 ? Des3CbcEncrypt(sEnc_, Bytes(8, 0), padded) : AesCbcEncrypt(sEnc_, Bytes(16, 0), padded);
    Wipe(padded);
    return e;
}

Bytes SecureChannel::WrapResponse(const Bytes& data, uint16_t sw, SmLengthForm form, bool statusMac) const
{
    Bytes out;
    // Data is wrapped only for 90 00 with a non-empty body and derived keys; otherwise just the
    // plain SW is returned.
    if (sw == 0x9000 && !data.empty() && keysReady_) {
        Bytes e = EncryptData(data);
        size_t l = e.size() + 1;
        out.push_back(kTagData);
        // For example, 20 bytes with 3DES pad to 24, so l is 25. Shortest gives 87 19; Force82
        // gives 87 82 00 19; any other form gives 87 81 19.
        if (l <= 0x7F && form == SmLengthForm::Shortest) {
            out.push_back(uint8_t(l));
        } else if (l <= 0xFF && form != SmLengthForm::Force82) {
            out.push_back(0x81);
            out.push_back(uint8_t(l));
        } else {
            out.push_back(0x82);
            PutU16(out, uint16_t(l));
        }
        out.push_back(0x01);
        Append(out, e);
        if (statusMac) {
            // The host reads only the 87 object; these follow it as a real card's would.
            out.push_back(kTagStatus);
            out.push_back(2);
            PutU16(out, sw);
            // The MAC covers the 87 and 99 objects, padded, and chains from the current ICV
            // without stepping it.
            Bytes mac = Mac8(Pad80(out, BlockSize()), icv_);
            out.push_back(kTagMac);
            out.push_back(kMacLen);
            Append(out, mac);
        }
    }
    // The plain SW always ends the response, after any wrapped objects.
    PutU16(out, sw);
    return out;
}

}  // namespace zemu
