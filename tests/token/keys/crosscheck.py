#!/usr/bin/env python3
# Independent results for the card key tests, computed with python3-cryptography:
# one operation per line (or per call), hex arguments ("-" for none), one line
# of hex (or ok/bad) out.
import hashlib
import hmac
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older python3-cryptography
    TripleDES = algorithms.TripleDES

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
CURVES = {"p256": ec.SECP256R1, "p192": ec.SECP192R1}


def b(h):
    return b"" if h == "-" else bytes.fromhex(h)


def i(h):
    return int(h, 16)


def rsa_pub(n, e):
    return rsa.RSAPublicNumbers(i(e), i(n)).public_key()


def rsa_pad(mech, salt):
    kind, name = mech.split("-")
    if kind == "pkcs1":
        return padding.PKCS1v15(), HASHES[name]()
    return padding.PSS(mgf=padding.MGF1(HASHES[name]()), salt_length=int(salt)), HASHES[name]()


def ec_pub(curve, x, y):
    return ec.EllipticCurvePublicNumbers(i(x), i(y), CURVES[curve]()).public_key()


def der(sig):
    half = len(sig) // 2
    return utils.encode_dss_signature(int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big"))


def verdict(fn):
    try:
        fn()
        return "ok"
    except InvalidSignature:
        return "bad"


def cipher(alg, mode, key, iv, data, enc):
    if alg == "aes":
        a = algorithms.AES(key)
    else:
        # single DES as K1=K2=K3, two-key as K1 K2 K1
        a = TripleDES(key * 3 if len(key) == 8 else key + key[:8] if len(key) == 16 else key)
    m = modes.ECB() if mode == "ecb" else modes.CBC(iv)
    c = Cipher(a, m)
    op = c.encryptor() if enc == "1" else c.decryptor()
    return op.update(data) + op.finalize()


def main(a):
    cmd = a[0]
    if cmd == "rsa-gen":
        k = rsa.generate_private_key(65537, int(a[1]))
        p = k.private_numbers()
        size = (int(a[1]) + 7) // 8
        return "%s %s %s" % (p.public_numbers.n.to_bytes(size, "big").hex(), "010001",
                             p.d.to_bytes(size, "big").hex())
    if cmd == "ec-gen":
        k = ec.generate_private_key(CURVES[a[1]]())
        cs = (k.curve.key_size + 7) // 8
        p = k.private_numbers()
        return "%s %s %s" % (p.private_value.to_bytes(cs, "big").hex(),
                             p.public_numbers.x.to_bytes(cs, "big").hex(), p.public_numbers.y.to_bytes(cs, "big").hex())
    if cmd == "rsa-verify":  # N E MECH SALT MSG SIG
        pad, h = rsa_pad(a[3], a[4])
        return verdict(lambda: rsa_pub(a[1], a[2]).verify(b(a[6]), b(a[5]), pad, h))
    if cmd == "rsa-verify-hash":  # N E MECH SALT HASH SIG
        pad, h = rsa_pad(a[3], a[4])
        return verdict(lambda: rsa_pub(a[1], a[2]).verify(b(a[6]), b(a[5]), pad, utils.Prehashed(h)))
    if cmd == "ec-verify":  # CURVE X Y HASH MSG SIG
        return verdict(lambda: ec_pub(a[1], a[2], a[3]).verify(der(b(a[6])), b(a[5]), ec.ECDSA(HASHES[a[4]]())))
    if cmd == "ec-verify-hash":  # CURVE X Y HASHNAME HASH SIG
        return verdict(lambda: ec_pub(a[1], a[2], a[3]).verify(
            der(b(a[6])), b(a[5]), ec.ECDSA(utils.Prehashed(HASHES[a[4]]()))))
    if cmd == "rsa-raw":  # N E M: m^e mod n, k bytes
        n = i(a[1])
        k = (n.bit_length() + 7) // 8
        return pow(i(a[3]), i(a[2]), n).to_bytes(k, "big").hex()
    if cmd == "rsa-pkcs1-enc":  # N E MSG
        return rsa_pub(a[1], a[2]).encrypt(b(a[3]), padding.PKCS1v15()).hex()
    if cmd == "hash":
        return hashlib.new(a[1], b(a[2])).hexdigest()
    if cmd == "hmac":  # KEY MSG
        return hmac.new(b(a[1]), b(a[2]), hashlib.sha1).hexdigest()
    if cmd == "card-hmac-key":  # OEM SERIAL
        return hashlib.sha1(b"HMAC" + b(a[1]) + b(a[2])).hexdigest()
    if cmd == "cipher":  # ALG MODE KEY IV DATA ENC
        return cipher(a[1], a[2], b(a[3]), b(a[4]), b(a[5]), a[6]).hex()
    if cmd == "ec-encrypt":  # CURVE X Y M: ephemeral X||Y, M xor Zx, SHA-256(Zx || masked) cut
        peer = ec_pub(a[1], a[2], a[3])
        e = ec.generate_private_key(CURVES[a[1]]())
        z = e.exchange(ec.ECDH(), peer)
        cs = len(z)
        m = b(a[4])
        masked = bytes(x ^ y for x, y in zip(m, z))
        pn = e.public_key().public_numbers()
        check = hashlib.sha256(z + masked).digest()[:cs]
        return (pn.x.to_bytes(cs, "big") + pn.y.to_bytes(cs, "big") + masked + check).hex()
    raise SystemExit("unknown operation " + cmd)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        print(main(sys.argv[1:]))
    else:
        # One operation per input line, one answer line each (a failure is "error ...").
        for line in sys.stdin:
            try:
                answer = main(line.split())
            except Exception as e:  # reported to the test as a wrong answer
                answer = "error " + repr(e)
            print(answer, flush=True)
