#!/usr/bin/env python3
# Independent results for the card RSA and ECDSA class tests, with python3-cryptography:
# one request per line, hex arguments ("-" for none), one answer line (hex, ok or bad).
import hashlib
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

HASHES = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512}
CURVES = {"p256": ec.SECP256R1, "p192": ec.SECP192R1}


def b(h):
    return b"" if h == "-" else bytes.fromhex(h)


def i(h):
    return int(h, 16)


def pub(n, e):
    return rsa.RSAPublicNumbers(i(e), i(n)).public_key()


def pad(scheme, mgf, salt):
    if scheme == "pkcs1":
        return padding.PKCS1v15()
    return padding.PSS(mgf=padding.MGF1(HASHES[mgf]()), salt_length=int(salt))


def oaep(h, mgf, label):
    return padding.OAEP(mgf=padding.MGF1(HASHES[mgf]()), algorithm=HASHES[h](), label=b(label) or None)


def verdict(fn):
    try:
        fn()
        return "ok"
    except (InvalidSignature, ValueError):
        return "bad"


def der(sig):
    half = len(sig) // 2
    return utils.encode_dss_signature(int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big"))


def run(a):
    cmd = a[0]
    if cmd == "rsa-gen":  # BITS -> N E D (k bytes each but E)
        k = rsa.generate_private_key(65537, int(a[1]))
        p = k.private_numbers()
        size = (int(a[1]) + 7) // 8
        return "%s 010001 %s" % (p.public_numbers.n.to_bytes(size, "big").hex(), p.d.to_bytes(size, "big").hex())
    if cmd == "rsa-verify":  # N E SCHEME HASH MGF SALT MSG SIG
        return verdict(lambda: pub(a[1], a[2]).verify(b(a[8]), b(a[7]), pad(a[3], a[5], a[6]), HASHES[a[4]]()))
    if cmd == "rsa-verify-hash":  # N E SCHEME HASH MGF SALT DIGEST SIG
        return verdict(lambda: pub(a[1], a[2]).verify(b(a[8]), b(a[7]), pad(a[3], a[5], a[6]),
                                                      utils.Prehashed(HASHES[a[4]]())))
    if cmd == "rsa-raw":  # N E M: M^E mod N in k bytes
        n = i(a[1])
        return pow(i(a[3]), i(a[2]), n).to_bytes((n.bit_length() + 7) // 8, "big").hex()
    if cmd == "rsa-pkcs1-enc":  # N E MSG
        return pub(a[1], a[2]).encrypt(b(a[3]), padding.PKCS1v15()).hex()
    if cmd == "rsa-oaep-enc":  # N E HASH MGF LABEL MSG
        return pub(a[1], a[2]).encrypt(b(a[6]), oaep(a[3], a[4], a[5])).hex()
    if cmd == "rsa-oaep-enc-zeros":  # N E D HASH MGF MSG: a ciphertext whose block starts 00 00
        n, d = i(a[1]), i(a[3])
        k = (n.bit_length() + 7) // 8
        while True:
            ct = pub(a[1], a[2]).encrypt(b(a[6]), oaep(a[4], a[5], "-"))
            if pow(int.from_bytes(ct, "big"), d, n) < 1 << (8 * (k - 2)):
                return ct.hex()
    if cmd == "ec-verify":  # CURVE X Y HASH MSG SIG
        key = ec.EllipticCurvePublicNumbers(i(a[2]), i(a[3]), CURVES[a[1]]()).public_key()
        return verdict(lambda: key.verify(der(b(a[6])), b(a[5]), ec.ECDSA(HASHES[a[4]]())))
    if cmd == "ec-verify-hash":  # CURVE X Y HASHNAME DIGEST SIG
        key = ec.EllipticCurvePublicNumbers(i(a[2]), i(a[3]), CURVES[a[1]]()).public_key()
        return verdict(lambda: key.verify(der(b(a[6])), b(a[5]), ec.ECDSA(utils.Prehashed(HASHES[a[4]]()))))
    if cmd == "hash":  # NAME DATA
        return hashlib.new(a[1], b(a[2])).hexdigest()
    raise SystemExit("unknown operation " + cmd)


for line in sys.stdin:
    words = line.split()
    if not words or words[0] == "exit":
        break
    print(run(words), flush=True)
