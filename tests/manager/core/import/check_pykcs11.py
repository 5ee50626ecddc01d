# An independent reader of an import's result: the token objects whose
# CKA_ID is ID (hex), through PyKCS11, as "key=value" lines, and a signature
# of DATA by the private key written to SIG (DER for EC) for openssl to verify.
#   check_pykcs11.py MODULE PIN IDHEX DATA SIG
import hashlib
import sys

import PyKCS11
from PyKCS11 import *
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

CLASS_NAMES = {CKO_PRIVATE_KEY: "private", CKO_PUBLIC_KEY: "public", CKO_CERTIFICATE: "certificate"}


def main():
    module, pin, id_hex, data_path, sig_path = sys.argv[1:6]
    lib = PyKCS11Lib()
    lib.load(module)
    s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
    try:
        s.login(pin)
    except PyKCS11Error as e:
        if e.value != CKR_USER_ALREADY_LOGGED_IN:
            raise
    found = s.findObjects([(CKA_ID, bytes.fromhex(id_hex))])
    classes = []
    for o in found:
        cls, label = s.getAttributeValue(o, [CKA_CLASS, CKA_LABEL])
        name = CLASS_NAMES.get(cls, str(cls))
        classes.append(name)
        print("%s.label=%s" % (name, bytes(label).decode("utf-8") if not isinstance(label, str) else label))
        if cls == CKO_PRIVATE_KEY:
            key_type = s.getAttributeValue(o, [CKA_KEY_TYPE])[0]
            data = open(data_path, "rb").read()
            if key_type == CKK_RSA:
                sig = bytes(s.sign(o, data, Mechanism(CKM_SHA256_RSA_PKCS)))
            else:
                raw = bytes(s.sign(o, hashlib.sha256(data).digest(), Mechanism(CKM_ECDSA)))
                half = len(raw) // 2
                sig = encode_dss_signature(int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big"))
            open(sig_path, "wb").write(sig)
        if cls == CKO_CERTIFICATE:
            print("certificate.value=%s" % bytes(s.getAttributeValue(o, [CKA_VALUE])[0]).hex())
        if cls == CKO_PUBLIC_KEY:
            key_type = s.getAttributeValue(o, [CKA_KEY_TYPE])[0]
            attr = CKA_MODULUS if key_type == CKK_RSA else CKA_EC_POINT
            print("public.key=%s" % bytes(s.getAttributeValue(o, [attr])[0]).hex())
    print("classes=%s" % ",".join(sorted(classes)))


main()
