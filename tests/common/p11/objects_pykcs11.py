# A PyKCS11 application for the object tests: one check per command line
# argument, its findings on standard output ("key=value" lines), a failed
# assertion as exit status 1.
#   session-objects MODULE        session objects, find, sensitive reads
#   create MODULE KIND ARGS...    one token key created while logged in:
#                                 ec-pub POINTHEX | aes VALUEHEX |
#                                 ec-prv SCALARHEX IDHEX |
#                                 rsa-prv NHEX DHEX |
#                                 pending-pair-type (a token data object
#                                 with the store's own record type);
#                                 prints rv=, found= and fid=
#   containers MODULE             ID.CLASS=container name of every key
#   other-slot MODULE             a session object is found on its own slot only
#   replace-public MODULE IDHEX   from a read-write session nobody logged in
#                                 to, gives the token public key of that
#                                 CKA_ID an outsider's key material, then a
#                                 new label; prints ATTRIBUTE=rv for each
import sys

import PyKCS11
from PyKCS11 import *

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

USER_PIN = "12345678"
CKA_VENDOR_KEY_FID = 0x80000100
PENDING_PAIR_TYPE = 0x80001001
P256 = bytes.fromhex("06082a8648ce3d030107")
P384 = bytes.fromhex("06052b81040022")


def open_lib(module):
    lib = PyKCS11Lib()
    lib.load(module)
    return lib


def rv_name(call):
    try:
        return "CKR_OK", call()
    except PyKCS11Error as e:
        return CKR[e.value], None


def session_objects(module):
    lib = open_lib(module)
    rw = lib.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    ro = lib.openSession(1, CKF_SERIAL_SESSION)
    data = rw.createObject([(CKA_CLASS, CKO_DATA), (CKA_LABEL, "py-session"), (CKA_VALUE, b"v")])
    assert data.value() & 0x80000000, hex(data.value())
    assert rw.getAttributeValue(data, [CKA_PRIVATE, CKA_TOKEN]) == [False, False]
    found = ro.findObjects([(CKA_CLASS, CKO_DATA), (CKA_LABEL, "py-session")])
    assert [o.value() for o in found] == [data.value()], found
    # A secret key created while logged out is private by default: refused.
    code, _ = rv_name(lambda: rw.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES),
                                               (CKA_VALUE, bytes(16))]))
    assert code == "CKR_USER_NOT_LOGGED_IN", code
    rw.login(USER_PIN)
    key = rw.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_VALUE, bytes(range(16))),
                           (CKA_LABEL, "py-secret"), (CKA_SENSITIVE, True)])
    assert rw.getAttributeValue(key, [CKA_PRIVATE])[0] is True
    # PyKCS11 meets CKR_ATTRIBUTE_SENSITIVE and asks again one attribute at a time.
    assert rw.getAttributeValue(key, [CKA_VALUE, CKA_LABEL]) == [None, "py-secret"]
    assert [o.value() for o in ro.findObjects([(CKA_LABEL, "py-secret")])] == [key.value()]
    rw.logout()
    # Private objects are passed over while logged out.
    assert ro.findObjects([(CKA_LABEL, "py-secret")]) == []
    handle = data.value()
    rw.closeSession()
    assert ro.findObjects([(CKA_LABEL, "py-session")]) == []
    code, _ = rv_name(lambda: ro.getAttributeValue(data, [CKA_LABEL]))
    assert code == "CKR_OBJECT_HANDLE_INVALID", code
    print("session_handle=%x" % handle)


def create(module, kind, args):
    lib = open_lib(module)
    s = lib.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    s.login(USER_PIN)
    if kind == "ec-pub":
        tmpl = [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True), (CKA_EC_PARAMS, P256),
                (CKA_EC_POINT, bytes.fromhex(args[0])), (CKA_LABEL, "py-ec")]
    elif kind == "ec-prv":
        tmpl = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True), (CKA_EC_PARAMS, P256),
                (CKA_VALUE, bytes.fromhex(args[0])), (CKA_ID, bytes.fromhex(args[1])), (CKA_SIGN, True),
                (CKA_LABEL, "py-ec-prv")]
    elif kind == "pending-pair-type":
        tmpl = [(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_LABEL, "py-pending"),
                (PENDING_PAIR_TYPE, b"prvk0001" + bytes([0x20, 0xA0, 0, 0]))]
    elif kind == "aes":
        tmpl = [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_AES), (CKA_TOKEN, True),
                (CKA_VALUE, bytes.fromhex(args[0])), (CKA_LABEL, "py-aes")]
    else:
        tmpl = [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA), (CKA_TOKEN, True),
                (CKA_MODULUS, bytes.fromhex(args[0])), (CKA_PRIVATE_EXPONENT, bytes.fromhex(args[1])),
                (CKA_LABEL, "py-rsa")]
    code, obj = rv_name(lambda: s.createObject(tmpl))
    print("rv=" + code)
    label = dict(tmpl)[CKA_LABEL]
    found = s.findObjects([(CKA_LABEL, label)])
    print("found=%d" % len(found))
    if obj is not None and kind != "pending-pair-type":
        fid = s.getAttributeValue(obj, [CKA_VENDOR_KEY_FID])[0]
        print("fid=%04x" % int.from_bytes(bytes(fid), "little"))
        if kind == "ec-pub":
            print("point=" + bytes(s.getAttributeValue(obj, [CKA_EC_POINT])[0]).hex())


def containers(module):
    lib = open_lib(module)
    s = lib.openSession(1, CKF_SERIAL_SESSION)
    s.login(USER_PIN)
    for cls in (CKO_PRIVATE_KEY, CKO_PUBLIC_KEY):
        for obj in s.findObjects([(CKA_CLASS, cls)]):
            key_id, name = s.getAttributeValue(obj, [CKA_ID, 0x804F5A51], allAsBinary=True)
            print("%s.%d=%s" % (bytes(key_id).hex(), cls, bytes(name).decode()))


def other_slot(module):
    lib = open_lib(module)
    slots = lib.getSlotList(tokenPresent=True)
    assert len(slots) == 2, slots
    first = lib.openSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
    second = lib.openSession(slots[1], CKF_SERIAL_SESSION | CKF_RW_SESSION)
    obj = first.createObject([(CKA_CLASS, CKO_DATA), (CKA_LABEL, "slot-bound")])
    assert [o.value() for o in first.findObjects([(CKA_LABEL, "slot-bound")])] == [obj.value()]
    assert second.findObjects([(CKA_LABEL, "slot-bound")]) == []
    print("slots=%s" % ",".join(str(s) for s in slots))


def replace_public(module, key_id):
    lib = open_lib(module)
    s = lib.openSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    [key] = s.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, True), (CKA_ID, bytes.fromhex(key_id))])
    if s.getAttributeValue(key, [CKA_KEY_TYPE])[0] == CKK_RSA:
        outsider = rsa.generate_private_key(3, 2048).public_key().public_numbers()
        changes = [(CKA_MODULUS, outsider.n.to_bytes(256, "big")), (CKA_PUBLIC_EXPONENT, b"\x03"),
                   (CKA_MODULUS_BITS, 2048)]
    else:
        point = ec.generate_private_key(ec.SECP384R1()).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        changes = [(CKA_EC_POINT, bytes([4, len(point)]) + point), (CKA_EC_PARAMS, P384)]
    changes.append((CKA_LABEL, "relabelled"))
    for attr, value in changes:
        code, _ = rv_name(lambda: s.setAttributeValue(key, [(attr, value)]))
        print("%s=%s" % (CKA[attr], code))


if __name__ == "__main__":
    cmd, module = sys.argv[1], sys.argv[2]
    if cmd == "session-objects":
        session_objects(module)
    elif cmd == "containers":
        containers(module)
    elif cmd == "other-slot":
        other_slot(module)
    elif cmd == "replace-public":
        replace_public(module, sys.argv[3])
    else:
        create(module, sys.argv[3], sys.argv[4:])
