# A PyKCS11 application for the key-call client tests: one command per run,
# its findings on standard output ("key=value" lines), a failed assertion as
# exit status 1.
#   fids MODULE IDHEX           found= and, per key class, pub=/prv=/sec= with
#                               the key's file or slot, len= of a secret key
#   session-pair MODULE         an EC key pair of session objects; prints rv=
#   ec-pem MODULE IDHEX FILE    the id's EC public key, from its CKA_EC_PARAMS
#                               and CKA_EC_POINT, written as PEM by
#                               python3-cryptography
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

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


if __name__ == "__main__":
    command, module = sys.argv[1], sys.argv[2]
    if command == "fids":
        fids(module, sys.argv[3])
    elif command == "session-pair":
        session_pair(module)
    elif command == "ec-pem":
        ec_pem(module, sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown command " + command)
