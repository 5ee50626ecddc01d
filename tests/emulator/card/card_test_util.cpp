// Helpers of the card tests.
#include "tests/emulator/card/card_test_util.h"

#include <stdexcept>

#include "emulator/card/card_crypto.h"

namespace zemu::test {

Bytes H(const std::string& hex)
{
    Bytes b;
    // A bad hex literal throws, so a typo fails the test instead of sending other bytes.
    if (!FromHex(hex, &b)) throw std::runtime_error("bad hex in test: " + hex);
    return b;
}

// Responses shorter than two bytes give status 0 and no data, which matches no expected status
// word.
uint16_t SwOf(const Bytes& r) { return r.size() < 2 ? 0 : GetU16(&r[r.size() - 2]); }
Bytes DataOf(const Bytes& r) { return r.size() < 2 ? Bytes() : Bytes(r.begin(), r.end() - 2); }

Bytes EfTemplate(uint16_t fid, uint16_t size, uint8_t a1, uint8_t a2, uint8_t a3)
{
    // 0x16 = 22 bytes: 80 02 size (4), 82 02 01 00 (4), 83 02 fid (4), and 86 08 with eight access
    // bytes (10).
    Bytes t = H("6216 8002");
    PutU16(t, size);
    Append(t, H("82020100 8302"));
    PutU16(t, fid);
    Append(t, Bytes{0x86, 0x08, a1, a2, 0xFF, a3, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes DfTemplate(uint16_t fid, uint8_t a1, uint8_t a2, uint8_t a3)
{
    // 0x28 = 40 bytes: 82 (4), 83 (4), 84 with a 16-byte name (18), 85 (4) and 86 (10).
    Bytes t = H("6228 82023800 8302");
    PutU16(t, fid);
    Append(t, H("8410 4170706C69636174696F6E2D54455354"));
    Append(t, H("8502 0040"));
    Append(t, Bytes{0x86, 0x08, a1, a2, 0xFF, a3, 0xFF, 0xFF, 0xFF, 0xFF});
    return t;
}

Bytes Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data)
{
    Bytes c = {cla, ins, p1, p2};
    // Data of 256 bytes or more gets 00 plus a two-byte length, so 300 bytes gives 00 01 2C. No Le
    // is appended.
    if (data.size() < 256) {
        c.push_back(uint8_t(data.size()));
    } else {
        c.push_back(0);
        PutU16(c, uint16_t(data.size()));
    }
    Append(c, data);
    return c;
}

CardProfile PlainCard::NoSm()
{
    CardProfile p;
    p.sm = SmKind::None;
    p.smRequired = false;
    return p;
}

PlainCard::PlainCard(CardPreset preset, CardProfile profile) : card(MakeZarqCard(profile, preset)) { card->PowerOn(); }

bool OpenAesChannel(ZarqCard& card)
{
    using namespace crypto;
    Bytes h = RandomBytes(8);
    Bytes r = card.ProcessApdu(Command(0x80, 0x50, 0, 0, h), "test");
    // Bytes 12–19 of the response are the card challenge c.
    if (SwOf(r) != 0x9000 || r.size() < 30) return false;
    Bytes c(r.begin() + 12, r.begin() + 20);
    // The 16-byte derivation data is c[4..8], h[0..4], c[0..4], then h[4..8].
    Bytes d(c.begin() + 4, c.end());
    d.insert(d.end(), h.begin(), h.begin() + 4);
    d.insert(d.end(), c.begin(), c.begin() + 4);
    d.insert(d.end(), h.begin() + 4, h.end());
    const CardProfile& p = card.Profile();
    Bytes senc = AesEcbEncrypt(p.staticEncKey, d);
    Bytes smac = AesEcbEncrypt(p.staticMacKey, d);
    Bytes x = c;
    Append(x, h);
    x.push_back(0x80);
    // c, h and 80 are zero-padded to 32 bytes. The host cryptogram is bytes 16–23 of the CBC
    // output.
    x.resize(32, 0);
    Bytes y = AesCbcEncrypt(senc, Bytes(16, 0), x);
    Bytes hostCrypt(y.begin() + 16, y.begin() + 24);
    Bytes m = H("8482030010");
    Append(m, hostCrypt);
    // The 13-byte message pads to one 16-byte block, so the first 8 bytes of that block are the
    // MAC.
    Bytes mac = AesCbcEncrypt(smac, Bytes(16, 0), Pad80(m, 16));
    mac.resize(8);
    Bytes data = hostCrypt;
    Append(data, mac);
    return SwOf(card.ProcessApdu(Command(0x84, 0x82, 0x03, 0x00, data), "test")) == 0x9000;
}

}  // namespace zemu::test
