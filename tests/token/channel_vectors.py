#!/usr/bin/env python3
"""Known answers for the secure channel, written from the channel rules with
python3-cryptography (independent of the module's mbedtls code). Prints a C++
header with the vectors the token tests replay."""
import sys
import warnings

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older releases keep it in the main module
    TripleDES = algorithms.TripleDES

STATIC_ENC = bytes.fromhex("404142434445464748494A4B4C4D4E4F")
STATIC_MAC = bytes.fromhex("505152535455565758595A5B5C5D5E5F")
HOST_CHALLENGE = bytes.fromhex("0102030405060708")
CARD_CHALLENGE = bytes.fromhex("C1C2C3C4C5C6C7C8")
OEM_ID = bytes.fromhex("51585A01")
SERIAL = bytes.fromhex("0011223344556677")


def aes_ecb(key, data):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def aes_cbc(key, data, iv=bytes(16)):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def des3_key(key16):
    return key16 + key16[:8]


def des3_ecb(key16, data):
    e = Cipher(TripleDES(des3_key(key16)), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def des3_cbc(key16, data, iv=bytes(8)):
    e = Cipher(TripleDES(des3_key(key16)), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def des_ecb(key8, data, decrypt=False):
    c = Cipher(TripleDES(key8 * 3), modes.ECB())
    x = c.decryptor() if decrypt else c.encryptor()
    return x.update(data) + x.finalize()


def aes_cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def dbl(block):
    n = int.from_bytes(block, "big") << 1
    if n >> 128:
        n = (n & ((1 << 128) - 1)) ^ 0x87
    return n.to_bytes(16, "big")


def aes_cmac_iv(key, data, iv):
    """CMAC whose chaining value starts at iv (the literal algorithm)."""
    k1 = dbl(aes_ecb(key, bytes(16)))
    k2 = dbl(k1)
    state = iv
    blocks = [data[i:i + 16] for i in range(0, len(data), 16)] or [b""]
    for b in blocks[:-1]:
        state = aes_ecb(key, xor(state, b))
    last = blocks[-1]
    if len(last) == 16:
        last = xor(last, k1)
    else:
        last = xor(last + b"\x80" + bytes(15 - len(last)), k2)
    return aes_ecb(key, xor(state, last))


def pad(data, b):
    data = data + b"\x80"
    while len(data) % b:
        data += b"\x00"
    return data


def retail_mac(key16, iv, data):
    chain = iv
    for i in range(0, len(data), 8):
        chain = des_ecb(key16[:8], xor(chain, data[i:i + 8]))
    chain = des_ecb(key16[8:], chain, decrypt=True)
    return des_ecb(key16[:8], chain)


class Profile:
    def __init__(self, name, aes, fips):
        self.name, self.aes, self.fips = name, aes, fips
        self.b = 16 if aes else 8

    def params86(self):
        p = bytes([0x80, 0x01, 0x01 if self.aes else 0x02])
        p += bytes.fromhex("810100820100830300000 0".replace(" ", ""))  # bytes 3..13
        p += bytes([0x84, 0x01, 0x01])                                 # 14..16: SM required
        p += bytes([0x85, 0x0A]) + bytes(10)                             # 17..28
        p += bytes([0x86, 0x01, 0x00])                                 # 29..31: no sensor
        p += bytes([0x87, 0x01, 0x01 if self.fips else 0x00])          # 32..34
        assert len(p) == 35 and p[14] == 0x84 and p[29] == 0x86
        return p

    def derivation(self, const, bits):
        return bytes(11) + bytes([const, 0]) + bits.to_bytes(2, "big") + b"\x01" + HOST_CHALLENGE + CARD_CHALLENGE

    def open(self):
        h, c = HOST_CHALLENGE, CARD_CHALLENGE
        if self.fips:
            self.enc = aes_cmac(STATIC_ENC, self.derivation(0x04, 0x80))
            self.mac = aes_cmac(STATIC_MAC, self.derivation(0x06, 0x80))
            card_crypt = aes_cmac(self.enc, self.derivation(0x00, 0x40))[:8]
            host_crypt = aes_cmac(self.enc, self.derivation(0x01, 0x40))[:8]
        else:
            d = c[4:8] + h[0:4] + c[0:4] + h[4:8]
            if self.aes:
                self.enc, self.mac = aes_ecb(STATIC_ENC, d), aes_ecb(STATIC_MAC, d)
            else:
                self.enc, self.mac = des3_ecb(STATIC_ENC, d), des3_ecb(STATIC_MAC, d)
            crypt = lambda a, b: (aes_cbc if self.aes else des3_cbc)(self.enc, (a + b + b"\x80").ljust(16 + self.b, b"\x00"))[16:24]
            card_crypt = crypt(h, c)
            host_crypt = crypt(c, h)
        if self.fips:
            init_reply = bytes.fromhex("A0A1A2A3A4A5A6A7A8A9") + bytes.fromhex("010203") + c + card_crypt
        else:
            init_reply = bytes.fromhex("A0A1A2A3A4A5A6A7A8A9") + bytes.fromhex("0102") + c + card_crypt
        mac_in = bytes.fromhex("8482030010") + host_crypt
        if self.fips:
            mac = aes_cmac(self.mac, mac_in)[:8]
        elif self.aes:
            mac = aes_cbc(self.mac, mac_in + bytes.fromhex("800000"))[:8]
        else:
            mac = des3_cbc(self.mac, mac_in + bytes.fromhex("800000"))[8:16]
        self.icv = mac + bytes(8)
        ext_auth = bytes.fromhex("8482030010") + host_crypt + mac
        return init_reply, ext_auth

    def wrap(self, cla, ins, p1, p2, data=b"", le=0, expect=False, icv=None):
        if icv is not None:
            self.icv = icv
        b = self.b
        n = int.from_bytes(self.icv[:b], "big") + 1
        self.icv = (n % (1 << (8 * b))).to_bytes(b, "big") + self.icv[b:]
        cla |= 0x0C
        hdr = bytes([cla, ins, p1, p2])
        objs = b""
        if data:
            pd = pad(data, b)
            encd = (aes_cbc if self.aes else des3_cbc)(self.enc, pd)
            L = len(pd) + 1
            objs += (bytes([0x87, L]) if len(pd) <= 126 else bytes([0x87, 0x82, L >> 8, L & 0xFF])) + b"\x01" + encd
        le_field = b""
        if le or expect:
            if le < 128:
                objs += bytes([0x97, 1, le]); le_field = bytes([le & 0xFF])
            else:
                objs += bytes([0x97, 2, le >> 8, le & 0xFF]); le_field = bytes([le >> 8, le & 0xFF])
        if self.fips and ins == 0x82 and p1 == 0x01 and not data:
            mac = aes_cmac_iv(self.mac, hdr + objs, self.icv)[:8]
        elif not self.aes:
            mi = pad(hdr, b) + (pad(objs, b) if objs else b"")
            mac = retail_mac(self.mac, self.icv[:8], mi)
        elif self.fips:
            mac = aes_cmac(self.mac, xor(pad(hdr, 16), self.icv) + objs)[:8]
        else:
            mi = pad(hdr, b) + (pad(objs, b) if objs else b"")
            mac = aes_cbc(self.mac, mi, self.icv)[-16:][:8]
        body = objs + b"\x8E\x08" + mac
        T = len(body)
        lc = bytes([T]) if T < 256 else bytes([0, T >> 8, T & 0xFF])
        return hdr + lc + body + le_field

    def reply(self, plain, form=None):
        pd = pad(plain, self.b)
        encd = (aes_cbc if self.aes else des3_cbc)(self.enc, pd)
        L = len(pd) + 1
        if form == 0x81 or (form is None and 127 < L < 256):
            head = bytes([0x87, 0x81, L])
        elif form == 0x82 or L > 255:
            head = bytes([0x87, 0x82, L >> 8, L & 0xFF])
        else:
            head = bytes([0x87, L])
        return head + b"\x01" + encd + bytes.fromhex("99029000")


def carr(name, data):
    return "static const uint8_t %s[] = {%s};\n" % (name, ", ".join("0x%02X" % x for x in data) or "0")


def main():
    out = ["// Generated by channel_vectors.py (python3-cryptography); do not edit.\n#pragma once\n#include <cstdint>\n\n"]
    out.append('static const char kStaticEncHex[] = "%s";\n' % STATIC_ENC.hex().upper())
    out.append('static const char kStaticMacHex[] = "%s";\n' % STATIC_MAC.hex().upper())
    out.append('static const char kHostChallengeHex[] = "%s";\n' % HOST_CHALLENGE.hex().upper())
    out.append('static const char kOemIdHex[] = "%s";\n' % OEM_ID.hex().upper())
    out.append(carr("kSerial", SERIAL))
    card_id = OEM_ID + SERIAL + bytes(20)
    fcp = bytes.fromhex("620A8202380083025D178400")
    read_data = bytes(range(0x20, 0x40))
    for prof in (Profile("Des3", False, False), Profile("Aes", True, False), Profile("AesFips", True, True)):
        p = prof.name
        init_reply, ext_auth = prof.open()
        out.append(carr("k%sParams86" % p, prof.params86()))
        out.append(carr("k%sInitReply" % p, init_reply))
        out.append(carr("k%sExtAuth" % p, ext_auth))
        out.append(carr("k%sSessionEnc" % p, prof.enc))
        out.append(carr("k%sSessionMac" % p, prof.mac))
        out.append(carr("k%sIcv" % p, prof.icv))
        # The commands of a connection after the channel is open, with the replies.
        out.append(carr("k%sCmdGetData84" % p, prof.wrap(0x00, 0xCA, 0x01, 0x84, expect=True)))
        out.append(carr("k%sReplyGetData84" % p, prof.reply(bytes([0x01, 0, 0, 0]))))
        out.append(carr("k%sCmdSelectAdf" % p, prof.wrap(0x00, 0xA4, 0x00, 0x00, b"\x5D\x17", expect=True)))
        out.append(carr("k%sReplySelect" % p, prof.reply(fcp)))
        out.append(carr("k%sCmdGetData81" % p, prof.wrap(0x00, 0xCA, 0x01, 0x81, expect=True)))
        out.append(carr("k%sReplyGetData81" % p, prof.reply(card_id)))
        out.append(carr("k%sCmdSelect1234" % p, prof.wrap(0x00, 0xA4, 0x00, 0x00, b"\x12\x34", expect=True)))
        out.append(carr("k%sCmdRead" % p, prof.wrap(0x00, 0xB0, 0x00, 0x40, le=0x20)))
        out.append(carr("k%sReplyRead" % p, prof.reply(read_data)))
        out.append(carr("k%sReadData" % p, read_data))
        out.append(carr("k%sReplyRead81Form" % p, prof.reply(read_data, form=0x81)))
        out.append(carr("k%sReplyRead82Form" % p, prof.reply(read_data, form=0x82)))

    # The wrapping edge cases with fixed keys and counters.
    enc = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    mac = bytes.fromhex("FFEEDDCCBBAA99887766554433221100")
    icv = bytes.fromhex("000102030405060708090A0B0C0DFFFF")
    cases = [
        # name, aes, fips, cla, ins, p1, p2, data, le, expect
        ("Des3Data5", False, False, 0x00, 0xD6, 0x00, 0x00, bytes(range(1, 6)), 0, False),
        ("AesData16", True, False, 0x00, 0xD6, 0x00, 0x10, bytes(range(16)), 0, False),
        ("AesData200", True, False, 0x00, 0xD6, 0x01, 0x00, bytes(i & 0xFF for i in range(200)), 0, False),
        ("AesNoDataNoLe", True, False, 0x00, 0xE4, 0x00, 0x00, b"", 0, False),
        ("Des3NoDataNoLe", False, False, 0x00, 0xE4, 0x00, 0x00, b"", 0, False),
        ("AesLe0Expect", True, False, 0x00, 0xCA, 0x01, 0x81, b"", 0, True),
        ("AesLe300", True, False, 0x00, 0xB0, 0x00, 0x00, b"", 300, False),
        ("Des3Le16", False, False, 0x00, 0x84, 0x00, 0x00, b"", 16, False),
        ("FipsData7", True, True, 0x00, 0xD6, 0x00, 0x00, bytes(range(7)), 0, False),
        ("FipsNoData", True, True, 0x00, 0xE4, 0x00, 0x00, b"", 0, False),
        ("FipsStateQuery", True, True, 0x00, 0x82, 0x01, 0x81, b"", 0, False),
        ("FipsStateQueryLe", True, True, 0x00, 0x82, 0x01, 0x82, b"", 0, True),
        ("AesStateQueryNotFips", True, False, 0x00, 0x82, 0x01, 0x81, b"", 0, False),
        ("Des3Data300", False, False, 0x00, 0xD6, 0x00, 0x00, bytes(i & 0xFF for i in range(300)), 0, False),
    ]
    out.append("\nstruct WrapVector {\n    const char* name;\n    uint8_t cipherKind;\n    uint8_t fips;\n"
               "    uint8_t cla, ins, p1, p2;\n    const uint8_t* data;\n    uint32_t dataLength;\n    uint32_t le;\n"
               "    bool expect;\n    const uint8_t* wire;\n    uint32_t wireLength;\n    const uint8_t* icvAfter;\n};\n")
    out.append(carr("kWrapEnc", enc) + carr("kWrapMac", mac) + carr("kWrapIcv", icv))
    rows = []
    for name, aes, fips, cla, ins, p1, p2, data, le, expect in cases:
        prof = Profile(name, aes, fips)
        prof.enc, prof.mac = enc, mac
        wire = prof.wrap(cla, ins, p1, p2, data, le, expect, icv=icv)
        out.append(carr("kW%sData" % name, data) + carr("kW%sWire" % name, wire) + carr("kW%sIcv" % name, prof.icv))
        rows.append('    {"%s", %d, %d, 0x%02X, 0x%02X, 0x%02X, 0x%02X, kW%sData, %d, %d, %s, kW%sWire, %d, kW%sIcv},\n'
                    % (name, 1 if aes else 2, 1 if fips else 0, cla, ins, p1, p2, name, len(data), le,
                       "true" if expect else "false", name, len(wire), name))
    out.append("static const WrapVector kWrapVectors[] = {\n" + "".join(rows) + "};\n")

    # CMAC with an initial chaining value: the literal form for short input.
    key = bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C")
    iv16 = bytes.fromhex("F0E1D2C3B4A5968778695A4B3C2D1E0F")
    for n in (0, 7, 16, 20, 32):
        msg = bytes(range(n))
        out.append(carr("kCmacQvMsg%d" % n, msg) + carr("kCmacQv%d" % n, aes_cmac_iv(key, msg, iv16)))
        out.append(carr("kCmacStd%d" % n, aes_cmac(key, msg)))
    out.append(carr("kCmacKey", key) + carr("kCmacIv", iv16))
    # Retail MAC of 16 bytes.
    rk = bytes.fromhex("0123456789ABCDEFFEDCBA9876543210")
    rin = bytes(range(16))
    out.append(carr("kRetailKey", rk) + carr("kRetailIn", rin) + carr("kRetailIv", bytes(range(8, 16))))
    out.append(carr("kRetailMac", retail_mac(rk, bytes(range(8, 16)), rin)))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
