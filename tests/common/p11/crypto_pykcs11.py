# Cryptographic calls through PyKCS11 with session keys (user PIN 12345678),
# every result checked against python3-cryptography or hashlib/hmac, never
# against the module. Usage:
#   crypto_pykcs11.py MODULE session-keys   AES, triple DES, RSA, ECDSA, HMAC
#                                           and MD5, single and multi-part
#   crypto_pykcs11.py MODULE host-digest    SHA-256 on a card that does not
#                                           list it: log-in first
# Prints "ok" at the end; a failed check raises.
import hashlib
import hmac
import os
import sys

import PyKCS11
from PyKCS11 import *
from PyKCS11.LowLevel import ckbytelist
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

USER_PIN = "12345678"
P256 = bytes.fromhex("06082a8648ce3d030107")

lib = PyKCS11Lib()
lib.load(sys.argv[1])


# A result list read by index: iterating it makes the binding throw a C++
# exception, which an ASan-preloaded interpreter cannot.
def raw(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return bytes(value[i] for i in range(len(value)))


def check(what, got, wanted):
    if raw(got) != raw(wanted):
        raise AssertionError("%s: got %s, wanted %s" % (what, raw(got).hex(), raw(wanted).hex()))


def code(call):
    try:
        call()
        return CKR_OK
    except PyKCS11Error as e:
        return e.value


def ok(rv):
    if rv != CKR_OK:
        raise PyKCS11Error(rv)


def be(n, size):
    return n.to_bytes(size, "big")


# Multi-part calls through the low-level list, each with room for its part
# and a block more (an empty list would be a length query).
def run_parts(s, update, final, parts):
    out = b""
    for part in parts:
        buf = ckbytelist(bytes(len(part) + 32))
        ok(update(s.session, ckbytelist(part), buf))
        out += raw(buf)
    buf = ckbytelist(bytes(32))
    ok(final(s.session, buf))
    return out + raw(buf)


def cipher_parts(s, init, update, final, mech, key, parts):
    ok(init(s.session, mech.to_native(), key))
    return run_parts(s, update, final, parts)


def sign_parts(s, mech, key, parts):
    ok(s.lib.C_SignInit(s.session, mech.to_native(), key))
    for part in parts:
        ok(s.lib.C_SignUpdate(s.session, ckbytelist(part)))
    sig = ckbytelist()
    ok(s.lib.C_SignFinal(s.session, sig))
    ok(s.lib.C_SignFinal(s.session, sig))
    return raw(sig)


def verify_parts(s, mech, key, parts, sig):
    ok(s.lib.C_VerifyInit(s.session, mech.to_native(), key))
    for part in parts:
        ok(s.lib.C_VerifyUpdate(s.session, ckbytelist(part)))
    return s.lib.C_VerifyFinal(s.session, ckbytelist(sig))


def secret(s, key_type, value):
    return s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_VALUE, value)])


def symmetric(s):
    data = os.urandom(61)
    parts = [data[:5], data[5:40], data[40:]]
    aes_key, iv = os.urandom(16), os.urandom(16)
    aes = secret(s, CKK_AES, aes_key)
    padder_len = 16 - len(data) % 16
    padded = data + bytes([padder_len]) * padder_len
    wanted = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor().update(padded)
    mech = Mechanism(CKM_AES_CBC_PAD, iv)
    check("AES-CBC-PAD", s.encrypt(aes, data, mech), wanted)
    check("AES-CBC-PAD parts", cipher_parts(s, s.lib.C_EncryptInit, s.lib.C_EncryptUpdate, s.lib.C_EncryptFinal,
                                            mech, aes, parts), wanted)
    check("AES-CBC-PAD decrypt", s.decrypt(aes, wanted, mech), data)
    check("AES-CBC-PAD decrypt parts",
          cipher_parts(s, s.lib.C_DecryptInit, s.lib.C_DecryptUpdate, s.lib.C_DecryptFinal, mech, aes,
                       [wanted[:7], wanted[7:33], wanted[33:]]), data)
    blocks = padded[:48]
    check("AES-ECB", s.encrypt(aes, blocks, Mechanism(CKM_AES_ECB)),
          Cipher(algorithms.AES(aes_key), modes.ECB()).encryptor().update(blocks))

    des_key = os.urandom(24)
    des3 = secret(s, CKK_DES3, des_key)
    iv8 = os.urandom(8)
    wanted = Cipher(algorithms.TripleDES(des_key), modes.CBC(iv8)).encryptor().update(blocks)
    check("DES3-CBC", s.encrypt(des3, blocks, Mechanism(CKM_DES3_CBC, iv8)), wanted)
    check("DES3-CBC decrypt parts",
          cipher_parts(s, s.lib.C_DecryptInit, s.lib.C_DecryptUpdate, s.lib.C_DecryptFinal,
                       Mechanism(CKM_DES3_CBC, iv8), des3, [wanted[:3], wanted[3:]]), blocks)
    # A broken padding block.
    bad = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor().update(bytes(16))
    rv = code(lambda: s.decrypt(aes, bad, mech))
    assert rv in (CKR_ENCRYPTED_DATA_INVALID, CKR_DATA_INVALID), CKR.get(rv, rv)

    mac_key = os.urandom(32)
    generic = secret(s, CKK_GENERIC_SECRET, mac_key)
    wanted = hmac.new(mac_key, data, hashlib.sha256).digest()
    check("HMAC-SHA256", s.sign(generic, data, Mechanism(CKM_SHA256_HMAC)), wanted)
    assert s.verify(generic, data, wanted, Mechanism(CKM_SHA256_HMAC))
    assert not s.verify(generic, data + b"x", wanted, Mechanism(CKM_SHA256_HMAC))


def rsa_keys(s, private_key):
    n = private_key.private_numbers()
    k = (n.public_numbers.n.bit_length() + 7) // 8
    half = (k + 1) // 2
    prv = s.createObject([
        (CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_MODULUS, be(n.public_numbers.n, k)),
        (CKA_PUBLIC_EXPONENT, be(n.public_numbers.e, 3)), (CKA_PRIVATE_EXPONENT, be(n.d, k)),
        (CKA_PRIME_1, be(n.p, half)), (CKA_PRIME_2, be(n.q, half)), (CKA_EXPONENT_1, be(n.dmp1, half)),
        (CKA_EXPONENT_2, be(n.dmq1, half)), (CKA_COEFFICIENT, be(n.iqmp, half))])
    pub = s.createObject([
        (CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_MODULUS, be(n.public_numbers.n, k)),
        (CKA_PUBLIC_EXPONENT, be(n.public_numbers.e, 3))])
    return prv, pub, k


def rsa_calls(s):
    key = rsa.generate_private_key(65537, 2048)
    public = key.public_key()
    prv, pub, k = rsa_keys(s, key)
    data = os.urandom(300)
    parts = [data[:1], data[1:200], data[200:]]

    for mech, h in ((CKM_SHA1_RSA_PKCS, hashes.SHA1()), (CKM_SHA256_RSA_PKCS, hashes.SHA256()),
                    (CKM_SHA384_RSA_PKCS, hashes.SHA384()), (CKM_SHA512_RSA_PKCS, hashes.SHA512())):
        wanted = key.sign(data, padding.PKCS1v15(), h)
        check("sign %x" % mech, s.sign(prv, data, Mechanism(mech)), wanted)
        check("sign parts %x" % mech, sign_parts(s, Mechanism(mech), prv, parts), wanted)
        assert s.verify(pub, data, wanted, Mechanism(mech))
        assert verify_parts(s, Mechanism(mech), pub, parts, wanted) == CKR_OK
        # Flip a bit: a signature ending in 00 would stay valid if its last byte were zeroed.
        assert verify_parts(s, Mechanism(mech), pub, parts, wanted[:-1] + bytes([wanted[-1] ^ 1])) != CKR_OK

    # RSA-PKCS over a DigestInfo is the SHA-256 signature.
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(data).digest()
    wanted = key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    check("RSA-PKCS", s.sign(prv, digest_info, Mechanism(CKM_RSA_PKCS)), wanted)

    # PSS made by cryptography verifies through the module.
    pss = key.sign(data, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    mech = RSA_PSS_Mechanism(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32)
    assert s.verify(pub, data, pss, mech)

    # Encryption both ways: the module encrypts, cryptography decrypts, and back.
    message = os.urandom(100)
    enc = raw(s.encrypt(pub, message, Mechanism(CKM_RSA_PKCS)))
    check("RSA-PKCS encrypt", key.decrypt(enc, padding.PKCS1v15()), message)
    check("RSA-PKCS decrypt", s.decrypt(prv, public.encrypt(message, padding.PKCS1v15()), Mechanism(CKM_RSA_PKCS)),
          message)
    oaep = RSAOAEPMechanism(CKM_SHA_1, CKG_MGF1_SHA1)
    enc = raw(s.encrypt(pub, message, oaep))
    check("RSA-OAEP encrypt",
          key.decrypt(enc, padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)), message)
    # X.509 decryption returns all k bytes, leading zeros kept.
    block = b"\0\0" + os.urandom(k - 2)
    cipher = be(pow(int.from_bytes(block, "big"), 65537, public.public_numbers().n), k)
    check("RSA-X-509 decrypt", s.decrypt(prv, cipher, Mechanism(CKM_RSA_X_509)), block)
    # A tampered PKCS#1 ciphertext.
    tampered = bytearray(public.encrypt(message, padding.PKCS1v15()))
    tampered[0] ^= 0x40
    rv = code(lambda: s.decrypt(prv, bytes(tampered), Mechanism(CKM_RSA_PKCS)))
    assert rv in (CKR_ENCRYPTED_DATA_INVALID, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE), CKR.get(rv, rv)


def ecdsa_calls(s):
    key = ec.generate_private_key(ec.SECP256R1())
    point = key.public_key().public_numbers()
    encoded = b"\x04" + be(point.x, 32) + be(point.y, 32)
    prv = s.createObject([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_EC_PARAMS, P256),
                          (CKA_VALUE, be(key.private_numbers().private_value, 32))])
    pub = s.createObject([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_EC_PARAMS, P256),
                          (CKA_EC_POINT, b"\x04\x41" + encoded)])
    data = os.urandom(100)

    def der(sig):
        return utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))

    sig = raw(s.sign(prv, data, Mechanism(CKM_ECDSA_SHA256)))
    assert len(sig) == 64
    key.public_key().verify(der(sig), data, ec.ECDSA(hashes.SHA256()))
    sig = sign_parts(s, Mechanism(CKM_ECDSA_SHA256), prv, [data[:10], data[10:]])
    key.public_key().verify(der(sig), data, ec.ECDSA(hashes.SHA256()))
    for h, algo in ((hashlib.sha256, hashes.SHA256()), (hashlib.sha384, hashes.SHA384())):
        sig = raw(s.sign(prv, h(data).digest(), Mechanism(CKM_ECDSA)))
        key.public_key().verify(der(sig), h(data).digest(), ec.ECDSA(utils.Prehashed(algo)))
    r, s_value = utils.decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    assert s.verify(pub, data, be(r, 32) + be(s_value, 32), Mechanism(CKM_ECDSA_SHA256))
    assert not s.verify(pub, data + b"!", be(r, 32) + be(s_value, 32), Mechanism(CKM_ECDSA_SHA256))


def session_keys():
    s = lib.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    # MD5 needs no log-in.
    data = os.urandom(1000)
    check("MD5", s.digest(data, Mechanism(CKM_MD5)), hashlib.md5(data).digest())
    ds = s.digestSession(Mechanism(CKM_MD5))
    ds.update(data[:333])
    ds.update(data[333:])
    check("MD5 parts", ds.final(), hashlib.md5(data).digest())
    assert code(lambda: s.digest(data, Mechanism(CKM_SHA256))) == CKR_USER_NOT_LOGGED_IN
    s.login(USER_PIN)
    symmetric(s)
    rsa_calls(s)
    ecdsa_calls(s)


def host_digest():
    s = lib.openSession(1, CKF_SERIAL_SESSION)
    data = os.urandom(5000)
    assert code(lambda: s.digest(data, Mechanism(CKM_SHA256))) == CKR_USER_NOT_LOGGED_IN
    s.login(USER_PIN)
    check("SHA-256", s.digest(data, Mechanism(CKM_SHA256)), hashlib.sha256(data).digest())
    ds = s.digestSession(Mechanism(CKM_SHA256))
    for i in range(0, len(data), 999):
        ds.update(data[i:i + 999])
    check("SHA-256 parts", ds.final(), hashlib.sha256(data).digest())
    check("SHA-512", s.digest(data, Mechanism(CKM_SHA512)), hashlib.sha512(data).digest())


{"session-keys": session_keys, "host-digest": host_digest}[sys.argv[2]]()
print("ok")
