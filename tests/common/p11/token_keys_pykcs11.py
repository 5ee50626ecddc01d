# Token keys through PyKCS11 (user PIN 12345678): keys made by
# python3-cryptography are written to the token with C_CreateObject, then used
# by the card classes; every answer is checked against python3-cryptography or
# hashlib/hmac, never against the module. Usage:
#   token_keys_pykcs11.py MODULE symmetric   DES, two- and three-key triple DES
#                                            and AES-128/192/256 in ECB, CBC
#                                            and CBC-PAD, whole and in pieces
#   token_keys_pykcs11.py MODULE digests     SHA-1 and SHA-256, whole and in pieces
#   token_keys_pykcs11.py MODULE hmac        HMAC-SHA-1 with a token AES key
#   token_keys_pykcs11.py MODULE rsa         sign, verify and decrypt
#   token_keys_pykcs11.py MODULE ec          ECDSA sign and verify
# Prints "ok" at the end; a failed check raises.
import hashlib
import hmac
import os
import sys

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


def expect_code(what, call, wanted):
    rv = code(call)
    if rv != wanted:
        raise AssertionError("%s: got %s, wanted %s" % (what, CKR.get(rv, rv), CKR.get(wanted, wanted)))


def ok(rv):
    if rv != CKR_OK:
        raise PyKCS11Error(rv)


def be(n, size):
    return n.to_bytes(size, "big")


def session():
    s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
    s.login(USER_PIN)
    return s


# PyKCS11 refuses empty input itself (pkcs11-tool covers it).


# Multi-part cipher through the low-level calls, each part with room for
# itself and a block more.
def cipher_parts(s, encrypt, mech, key, parts):
    init, update, final = ((s.lib.C_EncryptInit, s.lib.C_EncryptUpdate, s.lib.C_EncryptFinal) if encrypt else
                           (s.lib.C_DecryptInit, s.lib.C_DecryptUpdate, s.lib.C_DecryptFinal))
    ok(init(s.session, mech.to_native(), key))
    out = b""
    for part in parts:
        buf = ckbytelist(bytes(len(part) + 32))
        ok(update(s.session, ckbytelist(part), buf))
        out += raw(buf)
    buf = ckbytelist(bytes(32))
    ok(final(s.session, buf))
    return out + raw(buf)


def split(data, sizes):
    parts, at = [], 0
    for size in sizes:
        parts.append(data[at:at + size])
        at += size
    parts.append(data[at:])
    return [part for part in parts if part]


def secret(s, key_type, value, label):
    return s.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_TOKEN, True),
                           (CKA_PRIVATE, True), (CKA_VALUE, value), (CKA_ENCRYPT, True), (CKA_DECRYPT, True),
                           (CKA_SIGN, True), (CKA_LABEL, label)])


def symmetric():
    s = session()
    keys = [
        ("AES-128", CKK_AES, 16, algorithms.AES, (CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD)),
        ("AES-192", CKK_AES, 24, algorithms.AES, (CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD)),
        ("AES-256", CKK_AES, 32, algorithms.AES, (CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD)),
        ("DES", CKK_DES, 8, algorithms.TripleDES, (CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD)),
        ("DES3-2", CKK_DES3, 16, algorithms.TripleDES, (CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD)),
        ("DES3-3", CKK_DES3, 24, algorithms.TripleDES, (CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD)),
    ]
    for name, key_type, size, algorithm, (ecb, cbc, cbc_pad) in keys:
        value = os.urandom(size)
        # A single-DES key is triple DES with three equal parts.
        model = algorithm(value * 3 if size == 8 else value)
        block = model.block_size // 8
        key = secret(s, key_type, value, "py-" + name)
        iv = os.urandom(block)
        for length in (block, 7 * block, 700 * block + block // 2):
            data = os.urandom(length)
            for mech, padded in ((ecb, False), (cbc, False), (cbc_pad, True)):
                if not padded and length % block:
                    continue
                plain = data
                if padded:
                    fill = block - length % block
                    plain = data + bytes([fill]) * fill
                mode = modes.ECB() if mech == ecb else modes.CBC(iv)
                wanted = Cipher(model, mode).encryptor().update(plain)
                m = Mechanism(mech) if mech == ecb else Mechanism(mech, iv)
                what = "%s %x len %d" % (name, mech, length)
                check(what, s.encrypt(key, data, m), wanted)
                check(what + " decrypt", s.decrypt(key, wanted, m), data)
                # Pieces of one byte, one block and a chain across several Updates.
                check(what + " parts", cipher_parts(s, True, m, key, split(data, [1, block, 3 * block + 1])),
                      wanted)
                check(what + " decrypt parts",
                      cipher_parts(s, False, m, key, split(wanted, [1, block, 3 * block + 1])), data)
        # A broken padding, and a ciphertext that is not whole blocks.
        m = Mechanism(cbc_pad, iv)
        bad = Cipher(model, modes.CBC(iv)).encryptor().update(bytes(block))
        expect_code(name + " bad padding", lambda: s.decrypt(key, bad, m), CKR_ENCRYPTED_DATA_INVALID)
        expect_code(name + " partial block", lambda: cipher_parts(s, False, m, key, [bad + b"x"]),
                    CKR_ENCRYPTED_DATA_LEN_RANGE)
        s.destroyObject(key)


def digests():
    s = session()
    for mech, name in ((CKM_SHA_1, "sha1"), (CKM_SHA256, "sha256")):
        for length in (1, 55, 64, 1000, 5000):
            data = os.urandom(length)
            wanted = hashlib.new(name, data).digest()
            check("%s %d" % (name, length), s.digest(data, Mechanism(mech)), wanted)
            ds = s.digestSession(Mechanism(mech))
            for part in split(data, [1, 63, 700]):
                ds.update(part)
            check("%s %d parts" % (name, length), ds.final(), wanted)


def hmac_sha1():
    s = session()
    value = os.urandom(16)
    key = secret(s, CKK_AES, value, "py-hmac")
    data = os.urandom(300)
    check("HMAC-SHA-1", s.sign(key, data, Mechanism(CKM_SHA_1_HMAC)), hmac.new(value, data, hashlib.sha1).digest())
    # Single-part with a token key.
    ok(s.lib.C_SignInit(s.session, Mechanism(CKM_SHA_1_HMAC).to_native(), key))
    expect_code("HMAC update", lambda: ok(s.lib.C_SignUpdate(s.session, ckbytelist(data))),
                CKR_FUNCTION_NOT_SUPPORTED)
    s.destroyObject(key)


def rsa_token_keys(s, private_key, label):
    n = private_key.private_numbers()
    k = (n.public_numbers.n.bit_length() + 7) // 8
    half = (k + 1) // 2
    prv = s.createObject([
        (CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True), (CKA_PRIVATE, True),
        (CKA_SIGN, True), (CKA_DECRYPT, True), (CKA_LABEL, label),
        (CKA_MODULUS, be(n.public_numbers.n, k)), (CKA_PUBLIC_EXPONENT, be(n.public_numbers.e, 3)),
        (CKA_PRIVATE_EXPONENT, be(n.d, k)), (CKA_PRIME_1, be(n.p, half)), (CKA_PRIME_2, be(n.q, half)),
        (CKA_EXPONENT_1, be(n.dmp1, half)), (CKA_EXPONENT_2, be(n.dmq1, half)),
        (CKA_COEFFICIENT, be(n.iqmp, half))])
    pub = s.createObject([
        (CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True), (CKA_VERIFY, True),
        (CKA_ENCRYPT, True), (CKA_LABEL, label), (CKA_MODULUS, be(n.public_numbers.n, k)),
        (CKA_PUBLIC_EXPONENT, be(n.public_numbers.e, 3))])
    return prv, pub, k


def rsa_calls():
    s = session()
    key = rsa.generate_private_key(65537, 2048)
    public = key.public_key()
    prv, pub, k = rsa_token_keys(s, key, "py-rsa")
    data = os.urandom(500)
    for mech, h in ((CKM_SHA1_RSA_PKCS, hashes.SHA1()), (CKM_SHA256_RSA_PKCS, hashes.SHA256()),
                    (CKM_SHA384_RSA_PKCS, hashes.SHA384()), (CKM_SHA512_RSA_PKCS, hashes.SHA512())):
        wanted = key.sign(data, padding.PKCS1v15(), h)
        check("sign %x" % mech, s.sign(prv, data, Mechanism(mech)), wanted)
        assert s.verify(pub, data, wanted, Mechanism(mech))
    # PSS has a random salt: cryptography verifies it.
    sig = raw(s.sign(prv, data, RSA_PSS_Mechanism(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32)))
    public.verify(sig, data, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())

    message = os.urandom(60)
    check("RSA-PKCS decrypt", s.decrypt(prv, public.encrypt(message, padding.PKCS1v15()), Mechanism(CKM_RSA_PKCS)),
          message)
    label = os.urandom(9)
    ct = public.encrypt(message, padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), label))
    check("OAEP with a label", s.decrypt(prv, ct, RSAOAEPMechanism(CKM_SHA256, CKG_MGF1_SHA256, label)), message)
    expect_code("OAEP with another label",
                lambda: s.decrypt(prv, ct, RSAOAEPMechanism(CKM_SHA256, CKG_MGF1_SHA256, label[:-1])),
                CKR_ENCRYPTED_DATA_INVALID)
    # A block that starts with two zero bytes (its masked seed starts with 00).
    d, modulus = key.private_numbers().d, public.public_numbers().n
    oaep = padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)
    while True:
        ct = public.encrypt(message, oaep)
        if pow(int.from_bytes(ct, "big"), d, modulus) < 1 << (8 * (k - 2)):
            break
    check("OAEP 00 00 block", s.decrypt(prv, ct, RSAOAEPMechanism(CKM_SHA_1, CKG_MGF1_SHA1)), message)
    tampered = bytearray(public.encrypt(message, padding.PKCS1v15()))
    tampered[5] ^= 1
    expect_code("tampered", lambda: s.decrypt(prv, bytes(tampered), Mechanism(CKM_RSA_PKCS)),
                CKR_ENCRYPTED_DATA_INVALID)
    block = b"\0\0" + os.urandom(k - 2)
    check("RSA-X-509 decrypt", s.decrypt(prv, be(pow(int.from_bytes(block, "big"), 65537, modulus), k),
                                         Mechanism(CKM_RSA_X_509)), block)
    s.destroyObject(prv)
    s.destroyObject(pub)


def ec_calls():
    s = session()
    key = ec.generate_private_key(ec.SECP256R1())
    point = key.public_key().public_numbers()
    prv = s.createObject([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True),
                          (CKA_PRIVATE, True), (CKA_SIGN, True), (CKA_LABEL, "py-ec"), (CKA_EC_PARAMS, P256),
                          (CKA_VALUE, be(key.private_numbers().private_value, 32))])
    pub = s.createObject([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True),
                          (CKA_VERIFY, True), (CKA_LABEL, "py-ec"), (CKA_EC_PARAMS, P256),
                          (CKA_EC_POINT, b"\x04\x41\x04" + be(point.x, 32) + be(point.y, 32))])
    data = os.urandom(3000)

    def der(sig):
        return utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))

    sig = raw(s.sign(prv, data, Mechanism(CKM_ECDSA_SHA256)))
    key.public_key().verify(der(sig), data, ec.ECDSA(hashes.SHA256()))
    assert s.verify(pub, data, sig, Mechanism(CKM_ECDSA_SHA256))
    for algo in (hashes.SHA256(), hashes.SHA384(), hashes.SHA512()):
        digest = hashlib.new(algo.name, data).digest()
        sig = raw(s.sign(prv, digest, Mechanism(CKM_ECDSA)))
        key.public_key().verify(der(sig), digest, ec.ECDSA(utils.Prehashed(algo)))
    expect_code("28-byte hash", lambda: s.sign(prv, bytes(28), Mechanism(CKM_ECDSA)), CKR_DATA_LEN_RANGE)
    s.destroyObject(prv)
    s.destroyObject(pub)


{"symmetric": symmetric, "digests": digests, "hmac": hmac_sha1, "rsa": rsa_calls, "ec": ec_calls}[sys.argv[2]]()
print("ok")
