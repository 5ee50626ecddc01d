# A PyKCS11 application for the key-call client tests: one command per run,
# its findings on standard output ("key=value" lines), a failed assertion as
# exit status 1.
#   fids MODULE IDHEX           found= and, per key class, pub=/prv=/sec= with
#                               the key's file or slot, len= of a secret key
#   session-pair MODULE         an EC key pair of session objects; prints rv=
#   ec-pem MODULE IDHEX FILE    the id's EC public key, from its CKA_EC_PARAMS
#                               and CKA_EC_POINT, written as PEM by
#                               python3-cryptography
#   wrap-template MODULE        a token RSA key made with a nested
#                               CKA_WRAP_TEMPLATE: what it wraps (python3-
#                               cryptography opens it) and refuses, before and
#                               after a change of the template is asked, and
#                               the template read back (type:length of each
#                               entry)
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from PyKCS11 import *

USER_PIN = "12345678"
CKA_VENDOR_KEY_FID = 0x80000100
P256 = bytes.fromhex("06082a8648ce3d030107")


def logged_in(module):
    lib = PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    session.login(USER_PIN)
    return session


def fids(module, id_hex):
    session = logged_in(module)
    found = session.findObjects([(CKA_ID, bytes.fromhex(id_hex))])
    print("found=%d" % len(found))
    names = {CKO_PUBLIC_KEY: "pub", CKO_PRIVATE_KEY: "prv", CKO_SECRET_KEY: "sec"}
    for obj in found:
        cls = session.getAttributeValue(obj, [CKA_CLASS])[0]
        fid = session.getAttributeValue(obj, [CKA_VENDOR_KEY_FID])[0]
        print("%s=%04x" % (names.get(cls, "other"), int.from_bytes(bytes(fid), "little")))
        if cls == CKO_SECRET_KEY:
            print("len=%d" % session.getAttributeValue(obj, [CKA_VALUE_LEN])[0])


def session_pair(module):
    session = logged_in(module)
    try:
        session.generateKeyPair([(CKA_TOKEN, False), (CKA_EC_PARAMS, P256)], [(CKA_TOKEN, False)],
                                mecha=Mechanism(CKM_EC_KEY_PAIR_GEN))
        print("rv=CKR_OK")
    except PyKCS11Error as e:
        print("rv=%s" % CKR[e.value])


def ec_pem(module, id_hex, path):
    session = logged_in(module)
    found = session.findObjects([(CKA_ID, bytes.fromhex(id_hex)), (CKA_CLASS, CKO_PUBLIC_KEY)])
    assert len(found) == 1, found
    params, point = session.getAttributeValue(found[0], [CKA_EC_PARAMS, CKA_EC_POINT])
    curves = {P256: ec.SECP256R1(), bytes.fromhex("06082a8648ce3d030101"): ec.SECP192R1()}
    point = bytes(point)
    # The point comes as a DER OCTET STRING of the uncompressed form.
    assert point[0] == 0x04 and point[1] == len(point) - 2, point.hex()
    key = ec.EllipticCurvePublicKey.from_encoded_point(curves[bytes(params)], point[2:])
    with open(path, "wb") as f:
        f.write(key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    print("ok=1")


def wrap_template(module):
    session = logged_in(module)
    rsa_key = rsa.generate_private_key(65537, 1024)
    n = rsa_key.public_key().public_numbers().n.to_bytes(128, "big")
    aes_value, des3_value = bytes(range(16)), bytes(range(24))

    def rv_of(call):
        try:
            return "CKR_OK", call()
        except PyKCS11Error as e:
            return CKR[e.value], None

    rv, wrapping = rv_of(lambda: session.createObject([
        (CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True), (CKA_MODULUS, n),
        (CKA_PUBLIC_EXPONENT, b"\x01\x00\x01"), (CKA_WRAP, True), (CKA_ENCRYPT, True), (CKA_LABEL, "py-wrap"),
        (CKA_WRAP_TEMPLATE, [(CKA_KEY_TYPE, CKK_AES), (CKA_EXTRACTABLE, True)])]))
    print("create=" + rv)
    if wrapping is None:
        return
    keys = {}
    for name, key_type, value in (("aes", CKK_AES, aes_value), ("des3", CKK_DES3, des3_value)):
        keys[name] = session.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_VALUE, value),
                                           (CKA_EXTRACTABLE, True)])

    def wrap_all(step):
        for name, value in (("aes", aes_value), ("des3", des3_value)):
            rv, wrapped = rv_of(lambda: session.wrapKey(wrapping, keys[name], Mechanism(CKM_RSA_PKCS)))
            if wrapped is not None:
                assert rsa_key.decrypt(bytes(wrapped), padding.PKCS1v15()) == value, name
            print("%s.%s=%s" % (step, name, rv))

    wrap_all("first")
    raw = bytes(session.getAttributeValue(wrapping, [CKA_WRAP_TEMPLATE], allAsBinary=True)[0])
    print("template=" + ",".join("%x:%d" % (t, length) for t, _, length in struct.iter_unpack("=QQQ", raw)))
    rv, _ = rv_of(lambda: session.setAttributeValue(wrapping, [(CKA_WRAP_TEMPLATE, [(CKA_KEY_TYPE, CKK_DES3)])]))
    print("change=" + rv)
    wrap_all("after")


if __name__ == "__main__":
    command, module = sys.argv[1], sys.argv[2]
    if command == "fids":
        fids(module, sys.argv[3])
    elif command == "session-pair":
        session_pair(module)
    elif command == "ec-pem":
        ec_pem(module, sys.argv[3], sys.argv[4])
    elif command == "wrap-template":
        wrap_template(module)
    else:
        sys.exit("unknown command " + command)
