#!/usr/bin/env python3
"""Known answers for the card mechanism tests, from python3-cryptography and
the standard library: one answer line (hex) per request line.

  cipher ALG MODE KEY IV DATA ENC   ALG des|aes, MODE ecb|cbc|cbcpad, ENC 1|0, "-" for no bytes
  hash NAME DATA
  hmac-sha1 KEY DATA
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    TripleDES = algorithms.TripleDES


def b(h):
    return b"" if h == "-" else bytes.fromhex(h)


def cipher(alg, mode, key, iv, data, enc):
    if alg == "aes":
        a, bs = algorithms.AES(key), 128
    else:
        # single DES is triple DES with three equal keys
        a, bs = TripleDES(key * 3 if len(key) == 8 else key), 64
    c = Cipher(a, modes.ECB() if mode == "ecb" else modes.CBC(iv))
    if enc:
        if mode == "cbcpad":
            p = padding.PKCS7(bs).padder()
            data = p.update(data) + p.finalize()
        e = c.encryptor()
        return e.update(data) + e.finalize()
    d = c.decryptor()
    return d.update(data) + d.finalize()


def answer(a):
    if a[0] == "cipher":
        return cipher(a[1], a[2], b(a[3]), b(a[4]), b(a[5]), a[6] == "1").hex()
    if a[0] == "hash":
        return hashlib.new(a[1], b(a[2])).hexdigest()
    if a[0] == "hmac-sha1":
        return hmac.new(b(a[1]), b(a[2]), hashlib.sha1).hexdigest()
    raise ValueError("unknown request " + a[0])


for line in sys.stdin:
    try:
        print(answer(line.split()), flush=True)
    except Exception as e:  # the test sees it as a wrong answer
        print("error " + repr(e), flush=True)
