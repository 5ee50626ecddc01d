#!/usr/bin/env python3
# Known answers for the emulated card's secure channel and secure messaging:
# an independent host written with python3-cryptography opens the channel in
# every profile, wraps commands and unwraps replies, and checks the card's
# session keys, cryptograms, MACs and status words against its own results.
import os
import subprocess
import sys

from cryptography.hazmat.primitives import cmac, hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older python3-cryptography
    TripleDES = algorithms.TripleDES

KENC = bytes.fromhex("EB3DAF7618E0F3069BE1E08B2E1FE6A2")
KMAC = bytes.fromhex("16F63D23B4E897DCE202ECF451D43171")
OEM = bytes.fromhex("51585A01")
SERIAL = bytes.fromhex("5A51000000000001")
CARD_CHALLENGE = bytes.fromhex("C1C2C3C4C5C6C7C8")


def run(cipher, data):
    e = cipher.encryptor()
    return e.update(data) + e.finalize()


def unrun(cipher, data):
    d = cipher.decryptor()
    return d.update(data) + d.finalize()


def aes_ecb(k, d): return run(Cipher(algorithms.AES(k), modes.ECB()), d)
def aes_cbc(k, iv, d): return run(Cipher(algorithms.AES(k), modes.CBC(iv)), d)
def aes_cbc_dec(k, iv, d): return unrun(Cipher(algorithms.AES(k), modes.CBC(iv)), d)
def tdes(k16): return TripleDES(k16 + k16[:8])
def tdes_ecb(k, d): return run(Cipher(tdes(k), modes.ECB()), d)
def tdes_cbc(k, iv, d): return run(Cipher(tdes(k), modes.CBC(iv)), d)
def tdes_cbc_dec(k, iv, d): return unrun(Cipher(tdes(k), modes.CBC(iv)), d)
def des_ecb(k8, d): return run(Cipher(TripleDES(k8 * 3), modes.ECB()), d)
def des_ecb_dec(k8, d): return unrun(Cipher(TripleDES(k8 * 3), modes.ECB()), d)
def des_cbc(k8, iv, d): return run(Cipher(TripleDES(k8 * 3), modes.CBC(iv)), d)


def aes_cmac(k, d):
    c = cmac.CMAC(algorithms.AES(k))
    c.update(d)
    return c.finalize()


def xor(a, b): return bytes(x ^ y for x, y in zip(a, b))


def pad80(d, b):
    d = d + b"\x80"
    return d + b"\x00" * (-len(d) % b)


def cmac_with_iv(k, m, iv):
    # SP 800-38B with the chaining state starting at iv instead of zero.
    def dbl(x):
        v = (int.from_bytes(x, "big") << 1) & ((1 << 128) - 1)
        if x[0] & 0x80:
            v ^= 0x87
        return v.to_bytes(16, "big")
    k1 = dbl(aes_ecb(k, bytes(16)))
    k2 = dbl(k1)
    blocks = [m[i:i + 16] for i in range(0, len(m), 16)] or [b""]
    state = iv
    for blk in blocks[:-1]:
        state = aes_ecb(k, xor(state, blk))
    last = blocks[-1]
    last = xor(last, k1) if len(last) == 16 else xor(pad80(last, 16), k2)
    return aes_ecb(k, xor(state, last))


def retail_mac(k16, iv8, m):
    y = des_cbc(k16[:8], iv8, m)[-8:]
    return des_ecb(k16[:8], des_ecb_dec(k16[8:], y))


class Driver:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def apdu(self, data):
        out = self.cmd("apdu " + data.hex())
        if out.startswith("error"):
            raise RuntimeError(out)
        return bytes.fromhex(out)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


class Host:
    """The host side of the channel, written from the wire rules alone."""

    def __init__(self, kind, kenc=KENC, kmac=KMAC):
        self.kind = kind
        self.fips = kind == "aes-fips"
        self.b = 8 if kind == "3des" else 16
        self.kenc, self.kmac = kenc, kmac

    def dd(self, const, bits):
        return bytes(11) + bytes([const, 0]) + bits.to_bytes(2, "big") + b"\x01" + self.h + self.c

    def crypt(self, first, second):
        x = (first + second + b"\x80").ljust(16 + self.b, b"\x00")
        y = tdes_cbc(self.senc, bytes(8), x) if self.kind == "3des" else aes_cbc(self.senc, bytes(16), x)
        return y[16:24]

    def derive(self, h, c):
        self.h, self.c = h, c
        if self.fips:
            self.senc = aes_cmac(self.kenc, self.dd(0x04, 0x80))
            self.smac = aes_cmac(self.kmac, self.dd(0x06, 0x80))
            self.card_crypt = aes_cmac(self.senc, self.dd(0x00, 0x40))[:8]
            self.host_crypt = aes_cmac(self.senc, self.dd(0x01, 0x40))[:8]
        else:
            d = c[4:8] + h[0:4] + c[0:4] + h[4:8]
            enc = tdes_ecb if self.kind == "3des" else aes_ecb
            self.senc, self.smac = enc(self.kenc, d), enc(self.kmac, d)
            self.card_crypt = self.crypt(h, c)
            self.host_crypt = self.crypt(c, h)
        m = bytes.fromhex("8482030010") + self.host_crypt
        if self.fips:
            self.auth_mac = aes_cmac(self.smac, m)[:8]
        elif self.kind == "3des":
            self.auth_mac = tdes_cbc(self.smac, bytes(8), pad80(m, 8))[8:16]
        else:
            self.auth_mac = aes_cbc(self.smac, bytes(16), pad80(m, 16))[:8]
        self.icv = self.auth_mac + bytes(8)

    def step(self):
        n = int.from_bytes(self.icv[:self.b], "big") + 1
        self.icv = (n % (1 << (8 * self.b))).to_bytes(self.b, "big") + self.icv[self.b:]

    def encrypt(self, d):
        p = pad80(d, self.b)
        return tdes_cbc(self.senc, bytes(8), p) if self.kind == "3des" else aes_cbc(self.senc, bytes(16), p)

    def decrypt(self, e):
        return tdes_cbc_dec(self.senc, bytes(8), e) if self.kind == "3des" else aes_cbc_dec(self.senc, bytes(16), e)

    def wrap(self, cla, ins, p1, p2, data=b"", le=0, expect=False, mac_fault=None, len81=False):
        cla |= 0x0C
        hdr = bytes([cla, ins, p1, p2])
        obj87 = b""
        if data:
            e = self.encrypt(data)
            n = len(e) + 1
            if len81:  # the BER form the host never uses but a card accepts
                obj87 = b"\x87\x81" + bytes([n]) + b"\x01" + e
            else:
                obj87 = (b"\x87" + bytes([n]) if len(e) <= 126 else b"\x87\x82" + n.to_bytes(2, "big")) + b"\x01" + e
        obj97, trail = b"", b""
        if le or expect:
            if le < 128:
                obj97, trail = b"\x97\x01" + bytes([le]), bytes([le])
            else:
                obj97, trail = b"\x97\x02" + le.to_bytes(2, "big"), le.to_bytes(2, "big")
        self.step()
        if self.fips and ins == 0x82 and p1 == 0x01 and not data:
            if mac_fault == "xor-shortcut":
                mac = aes_cmac(self.smac, xor(hdr + obj97, self.icv[:len(hdr + obj97)]))[:8]
            else:
                mac = cmac_with_iv(self.smac, hdr + obj97, self.icv)[:8]
        elif self.fips:
            hb = xor((hdr + b"\x80").ljust(16, b"\x00"), self.icv)
            mac = aes_cmac(self.smac, hb + obj87 + obj97)[:8]
        else:
            mi = (hdr + b"\x80").ljust(self.b, b"\x00")
            if obj87 or obj97:
                mi += pad80(obj87 + obj97, self.b)
            if self.kind == "3des":
                mac = retail_mac(self.smac, self.icv[:8], mi)
            else:
                mac = aes_cbc(self.smac, self.icv, mi)[-16:][:8]
        if mac_fault == "flip":
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        t = obj87 + obj97 + b"\x8e\x08" + mac
        lc = bytes([len(t)]) if len(t) < 256 else b"\x00" + len(t).to_bytes(2, "big")
        return hdr + lc + t + trail

    def unwrap(self, r):
        sw = r[-2:].hex().upper()
        body = r[:-2]
        if not body:
            return b"", sw
        if body[2] == 1 and body[1] != 0x82:
            n, start = body[1], 3
        elif body[3] == 1 and body[1] == 0x81:
            n, start = body[2], 4
        elif body[4] == 1 and body[1] == 0x82:
            n, start = int.from_bytes(body[2:4], "big"), 5
        else:
            raise ValueError("bad 87 object")
        plain = self.decrypt(body[start:start + n - 1])
        end = plain.rindex(b"\x80")
        return plain[:end], sw


passed = failed = 0


def check(name, cond, detail=""):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print("FAIL:", name, detail)


def ef_template(fid, size):
    return bytes.fromhex("6216") + b"\x80\x02" + size.to_bytes(2, "big") + bytes.fromhex("82020100") + \
        b"\x83\x02" + fid.to_bytes(2, "big") + bytes.fromhex("86089090FF90FFFFFFFF")


def sw(r): return r[-2:].hex().upper()


def open_channel(drv, host, h, tag):
    r = drv.apdu(bytes.fromhex("8050000008") + h)
    check(tag + " INITIALIZE UPDATE 90 00", sw(r) == "9000", r.hex())
    host.derive(h, CARD_CHALLENGE)
    off = 13 if host.fips else 12
    check(tag + " card challenge position", r[off:off + 8] == CARD_CHALLENGE, r.hex())
    check(tag + " card cryptogram", r[off + 8:off + 16] == host.card_crypt, r.hex())
    keys = drv.cmd("keys").split()
    check(tag + " session keys", keys[0] == host.senc.hex().upper() and keys[1] == host.smac.hex().upper(),
          str(keys))
    r = drv.apdu(bytes.fromhex("8482030010") + host.host_crypt + host.auth_mac)
    check(tag + " EXTERNAL AUTHENTICATE 90 00", sw(r) == "9000", r.hex())
    check(tag + " counter after opening", drv.cmd("keys").split()[2] == host.icv.hex().upper())


def profile_suite(drv, kind):
    tag = "[" + kind + "]"
    drv.cmd("new application")
    drv.cmd("profile sm=" + kind)
    drv.cmd("challenge " + CARD_CHALLENGE.hex())
    drv.cmd("poweron")
    host = Host(kind)

    check(tag + " plain GET CHALLENGE says SM required", sw(drv.apdu(bytes.fromhex("0084000000"))) == "6985")
    r = drv.apdu(bytes.fromhex("00CA018600"))
    check(tag + " GET DATA 86 plain", sw(r) == "9000" and len(r) - 2 >= 35, r.hex())
    check(tag + " cipher byte", r[0:3] == bytes([0x80, 1, 2 if kind == "3des" else 1]), r.hex())
    check(tag + " SM required flag", r[14:17] == bytes.fromhex("840101"), r.hex())
    check(tag + " sensor flag", r[29:32] == bytes.fromhex("860100"), r.hex())
    check(tag + " FIPS flag", r[32:35] == bytes([0x87, 1, 1 if host.fips else 0]), r.hex())
    check(tag + " other plain command refused", sw(drv.apdu(bytes.fromhex("00CA018100"))) == "6988")

    # A wrapped command before any channel exists.
    host.derive(bytes(8), CARD_CHALLENGE)
    check(tag + " no channel", sw(drv.apdu(host.wrap(0, 0xCA, 1, 0x84, expect=True))) == "6988")

    h = os.urandom(8)
    open_channel(drv, host, h, tag)

    w = host.wrap(0, 0xCA, 1, 0x84, expect=True)
    check(tag + " Le 0 with reply wanted: 97 01 00 and trailing 00", w[5:8] == bytes.fromhex("970100") and w[-1] == 0, w.hex())
    data, s = host.unwrap(drv.apdu(w))
    check(tag + " GET DATA 84", s == "9000" and data == b"\x01", data.hex() + s)

    data, s = host.unwrap(drv.apdu(host.wrap(0, 0xA4, 0, 0, b"\x5d\x17", expect=True)))
    check(tag + " SELECT 5D17 FCP", s == "9000" and data[0] == 0x62 and bytes.fromhex("83025D17") in data
          and data[4:6] == b"\x00\x7f", data.hex())

    data, s = host.unwrap(drv.apdu(host.wrap(0, 0xCA, 1, 0x81, expect=True)))
    check(tag + " GET DATA 81", s == "9000" and data[:12] == OEM + SERIAL, data.hex())

    r = drv.apdu(host.wrap(0, 0xE0, 0, 0, ef_template(0x0101, 1000)))
    check(tag + " CREATE FILE answers a bare 90 00", r == b"\x90\x00", r.hex())

    five = bytes(range(1, 6))
    w = host.wrap(0, 0xD6, 0, 0, five)
    if kind == "3des":
        check(tag + " 5 data bytes: 87 09 01, T = 21", w[4] == 21 and w[5:8] == bytes.fromhex("870901"), w.hex())
    else:
        check(tag + " 5 data bytes: 87 11 01", w[5:8] == bytes.fromhex("871101"), w.hex())
    check(tag + " UPDATE BINARY 5 bytes", drv.apdu(w) == b"\x90\x00")

    sixteen = os.urandom(16)
    w = host.wrap(0, 0xD6, 0, 5, sixteen)
    if kind != "3des":
        check(tag + " 16 data bytes: 87 21 01", w[5:8] == bytes.fromhex("872101"), w.hex())
    check(tag + " UPDATE BINARY 16 bytes", drv.apdu(w) == b"\x90\x00")

    big = os.urandom(200)
    w = host.wrap(0, 0xD6, 0, 21, big)
    check(tag + " 200 data bytes: 87 82 00 D1 01", w[5:10] == bytes.fromhex("878200D101"), w.hex())
    check(tag + " UPDATE BINARY 200 bytes", drv.apdu(w) == b"\x90\x00")
    w = host.wrap(0, 0xD6, 0, 21, big[:100], len81=True)
    check(tag + " command 87 object in the 81 length form", w[5:7] == b"\x87\x81" and drv.apdu(w) == b"\x90\x00")

    w = host.wrap(0, 0xB0, 0, 0, le=200)
    check(tag + " Le 200: 97 02 00 C8, trailing 00 C8", w[5:9] == bytes.fromhex("970200C8") and w[-2:] == b"\x00\xc8", w.hex())
    r = drv.apdu(w)
    data, s = host.unwrap(r)
    check(tag + " READ BINARY 200 (81 length form)", s == "9000" and r[1] == 0x81 and data == five + sixteen + big[:179],
          r[:4].hex())

    data, s = host.unwrap(drv.apdu(host.wrap(0, 0xB0, 0, 100, le=824 - 100 + 100)))
    check(tag + " READ BINARY 824 at 100", s == "9000" and len(data) == 824 and data[:121] == big[79:], str(len(data)))

    w = host.wrap(0x80, 0x34, 0, 0)
    check(tag + " no data, no Le: Lc 0A", w[4] == 0x0A and len(w) == 15, w.hex())
    data, s = host.unwrap(drv.apdu(w))
    check(tag + " LIST FILES", s == "9000" and data == b"\x01\x01", data.hex())

    check(tag + " wrong MAC gives 69 88",
          sw(drv.apdu(host.wrap(0, 0xCA, 1, 0x84, expect=True, mac_fault="flip"))) == "6988")
    data, s = host.unwrap(drv.apdu(host.wrap(0, 0xCA, 1, 0x84, expect=True)))
    check(tag + " counter advanced past the failed command", s == "9000" and data == b"\x01")
    check(tag + " counters agree", drv.cmd("keys").split()[2] == host.icv.hex().upper())

    for form, byte in (("81", 0x81), ("82", 0x82)):
        drv.cmd("fault lenform=" + form)
        r = drv.apdu(host.wrap(0, 0xCA, 1, 0x81, expect=True))
        data, s = host.unwrap(r)
        check(tag + " reply length form " + form, r[1] == byte and data[:12] == OEM + SERIAL, r.hex())
    drv.cmd("fault lenform=shortest")
    drv.cmd("fault statusmac=1")
    r = drv.apdu(host.wrap(0, 0xCA, 1, 0x81, expect=True))
    data, s = host.unwrap(r)
    check(tag + " 99 and 8E after the 87 object", data[:12] == OEM + SERIAL and bytes.fromhex("99029000") in r[:-2])
    drv.cmd("fault statusmac=0")

    for le in (8, 16):
        data, s = host.unwrap(drv.apdu(host.wrap(0, 0x84, 0, 0, le=le)))
        check(tag + " GET CHALLENGE Le %d under SM" % le, s == "9000" and len(data) == le)

    # External-authentication state query: the FIPS case MACs with a chained initial value.
    r = drv.apdu(host.wrap(0, 0x82, 1, 0x81, expect=True))
    check(tag + " INS 82 P1 01 MAC accepted", sw(r) != "6988", r.hex())
    if host.fips:
        r = drv.apdu(host.wrap(0, 0x82, 1, 0x81, expect=True, mac_fault="xor-shortcut"))
        check(tag + " INS 82 P1 01 with CMAC(M xor icv) refused", sw(r) == "6988", r.hex())
        r = drv.apdu(host.wrap(0, 0x82, 1, 0x81))
        check(tag + " INS 82 P1 01 without 97 accepted", sw(r) != "6988", r.hex())

    # A re-opened channel replaces the old one: its MACs no longer verify.
    old = Host(kind)
    old.__dict__.update(host.__dict__)
    open_channel(drv, host, os.urandom(8), tag + " reopen")
    check(tag + " old channel's MAC refused", sw(drv.apdu(old.wrap(0, 0xCA, 1, 0x84, expect=True))) == "6988")

    drv.cmd("poweroff")
    drv.cmd("poweron")
    check(tag + " power cycle closes the channel", sw(drv.apdu(host.wrap(0, 0xCA, 1, 0x84, expect=True))) == "6988")

    # Wrong static keys on the card: the host's cryptogram check fails, so does its authentication.
    drv.cmd("profile enc-key=00112233445566778899AABBCCDDEEFF")
    r = drv.apdu(bytes.fromhex("8050000008") + h)
    host.derive(h, CARD_CHALLENGE)
    off = 13 if host.fips else 12
    check(tag + " wrong keys: card cryptogram differs", r[off + 8:off + 16] != host.card_crypt)
    r = drv.apdu(bytes.fromhex("8482030010") + host.host_crypt + host.auth_mac)
    check(tag + " wrong keys: EXTERNAL AUTHENTICATE refused", sw(r) == "6300", r.hex())


def counter_carry(drv):
    # Pick a host challenge whose channel MAC ends in FF, so the first command carries.
    host = Host("3des")
    for i in range(1 << 16):
        h = i.to_bytes(8, "big")
        host.derive(h, CARD_CHALLENGE)
        if host.auth_mac[7] == 0xFF:
            break
    drv.cmd("new application")
    drv.cmd("profile sm=3des")
    drv.cmd("challenge " + CARD_CHALLENGE.hex())
    drv.cmd("poweron")
    open_channel(drv, host, h, "[carry]")
    expected = host.auth_mac[:6] + bytes([(host.auth_mac[6] + 1) & 0xFF, 0])
    data, s = host.unwrap(drv.apdu(host.wrap(0, 0xCA, 1, 0x84, expect=True)))
    check("[carry] command accepted", s == "9000" and data == b"\x01")
    check("[carry] counter carried", host.icv[:8] == expected and
          drv.cmd("keys").split()[2][:16] == expected.hex().upper())


def no_sm_suite(drv):
    drv.cmd("new application")
    drv.cmd("profile sm=none")
    drv.cmd("poweron")
    r = drv.apdu(bytes.fromhex("0084000000"))
    check("[none] GET CHALLENGE answers 8 bytes", sw(r) == "9000" and len(r) == 10, r.hex())
    r = drv.apdu(bytes.fromhex("0084000010"))
    check("[none] GET CHALLENGE Le 16", sw(r) == "9000" and len(r) == 18, r.hex())
    r = drv.apdu(bytes.fromhex("00CA018600"))
    check("[none] channel not required", r[14:17] == bytes.fromhex("840100"), r.hex())
    check("[none] no INITIALIZE UPDATE", sw(drv.apdu(bytes.fromhex("8050000008") + bytes(8))) == "6D00")

    for mode in ("normal", "wrong"):
        drv.cmd("fault sharekey=" + mode)
        priv = ec.generate_private_key(ec.SECP256R1())
        point = priv.public_key().public_bytes(serialization.Encoding.X962,
                                               serialization.PublicFormat.UncompressedPoint)
        r = drv.apdu(bytes.fromhex("80EA000041") + point)
        check("[none] 80 EA answers 80 bytes", sw(r) == "9000" and len(r) == 82, r.hex())
        card = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + r[:64])
        z = priv.exchange(ec.ECDH(), card)
        h = hashes.Hash(hashes.SHA1())
        h.update(z)
        h = h.finalize()
        s = hashes.Hash(hashes.SHA256())
        s.update(h)
        confirm = s.finalize()[:16]
        check("[none] 80 EA confirmation (%s)" % mode, (r[64:80] == confirm) == (mode == "normal"))
        check("[none] 80 EA share key", drv.cmd("sharekey") == h[:16].hex().upper())
    drv.cmd("fault sharekey=refuse")
    check("[none] 80 EA refused", sw(drv.apdu(bytes.fromhex("80EA000041") + point)) == "6D00")
    drv.cmd("fault sharekey=normal")
    off_curve = b"\x04" + bytes(63) + b"\x01"
    check("[none] 80 EA point off the curve", sw(drv.apdu(bytes.fromhex("80EA000041") + off_curve)) == "6A80")


def main():
    drv = Driver(sys.argv[1])
    try:
        # The literal initial-value CMAC equals the standard one for a zero value.
        k = os.urandom(16)
        for n in (0, 7, 16, 40):
            m = os.urandom(n)
            check("cmac with zero iv, %d bytes" % n, cmac_with_iv(k, m, bytes(16)) == aes_cmac(k, m))
        for kind in ("3des", "aes", "aes-fips"):
            profile_suite(drv, kind)
        counter_carry(drv)
        no_sm_suite(drv)
    finally:
        drv.close()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
