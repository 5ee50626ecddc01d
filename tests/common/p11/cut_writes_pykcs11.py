# A PyKCS11 application for the tests of object changes cut short: the user
# (PIN 12345678) works on token data objects found by their label.
#   cut_writes_pykcs11.py MODULE create LABEL HEX [HEX...]
#       creates the object with the first value, then sets each further value
#   cut_writes_pykcs11.py MODULE change LABEL HEX
#       logs in and finds the object, then answers each line read: "ready"
#       with "ready", "go" with the result of setting the value, "read" with
#       the value this process reads then (value=HEX or rv=CKR_...), "later"
#       with the result of a later change of another attribute; or, with
#       verb "destroy" in place of "change", "go" destroys the object
#   cut_writes_pykcs11.py MODULE check LABEL
#       prints the object's value (value=HEX, or found=N when not one), then
#       creates data objects until the token takes no more: fit=N last=CKR_...
#   cut_writes_pykcs11.py MODULE look LABEL
#       the value alone, as "check" prints it
#   cut_writes_pykcs11.py MODULE setpin OLD NEW
#       logs in with OLD, then answers "ready" and "go" as "change" does, "go"
#       changing the user PIN to NEW
#   cut_writes_pykcs11.py MODULE login PIN
#       the result of a user log-in with PIN: rv=CKR_...
import sys

import PyKCS11
from PyKCS11 import (CKA_APPLICATION, CKA_CLASS, CKA_LABEL, CKA_TOKEN, CKA_VALUE, CKF_RW_SESSION, CKF_SERIAL_SESSION,
                     CKO_DATA)

USER_PIN = "12345678"
SLOT = 1


def session(module, pin=USER_PIN):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    s = lib.openSession(SLOT, CKF_SERIAL_SESSION | CKF_RW_SESSION)
    if pin is not None:
        s.login(pin)
    return lib, s


def rv_name(call):
    try:
        call()
        return "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, hex(e.value))


def create(s, label, value):
    return s.createObject([(CKA_CLASS, CKO_DATA), (CKA_TOKEN, True), (CKA_LABEL, label), (CKA_VALUE, value)])


def find(s, label):
    return s.findObjects([(CKA_CLASS, CKO_DATA), (CKA_LABEL, label)])


def answer(go, more=None):
    """Answers "ready", "go" and the further commands of `more` (name: the
    function that gives the line to print)."""
    for line in sys.stdin:
        command = line.strip()
        if command == "ready":
            print("ready", flush=True)
        elif command == "go":
            print("rv=" + rv_name(go), flush=True)
        elif more and command in more:
            print(more[command](), flush=True)


def value_line(s, obj):
    try:
        return "value=" + bytes(s.getAttributeValue(obj, [CKA_VALUE])[0]).hex()
    except PyKCS11.PyKCS11Error as e:
        return "rv=" + PyKCS11.CKR.get(e.value, hex(e.value))


def main():
    module, verb = sys.argv[1:3]
    if verb == "setpin":
        old, new = sys.argv[3:5]
        lib, s = session(module, old)
        answer(lambda: s.setPin(old, new))
        rv_name(s.logout)
        return
    if verb == "login":
        lib, s = session(module, None)
        print("rv=" + rv_name(lambda: s.login(sys.argv[3])))
        return
    label = sys.argv[3]
    values = [bytes.fromhex(h) for h in sys.argv[4:]]
    lib, s = session(module)
    if verb == "create":
        obj = create(s, label, values[0])
        for value in values[1:]:
            s.setAttributeValue(obj, [(CKA_VALUE, value)])
        print("ok")
    elif verb in ("change", "destroy"):
        found = find(s, label)
        assert len(found) == 1, found
        if verb == "change":
            more = {
                "read": lambda: value_line(s, found[0]),
                "later": lambda: "rv=" + rv_name(lambda: s.setAttributeValue(found[0], [(CKA_APPLICATION, "later")])),
            }
            answer(lambda: s.setAttributeValue(found[0], [(CKA_VALUE, values[0])]), more)
        else:
            answer(lambda: s.destroyObject(found[0]))
    elif verb in ("check", "look"):
        found = find(s, label)
        if len(found) == 1:
            print(value_line(s, found[0]))
        else:
            print("found=%d" % len(found))
        if verb == "look":
            return
        fit = 0
        while True:
            code = rv_name(lambda: create(s, "fill-%d" % fit, b"f"))
            if code != "CKR_OK":
                break
            fit += 1
        print("fit=%d" % fit)
        print("last=" + code)
    # The token may have gone and come back under a cut: its sessions went with it.
    rv_name(s.logout)
    rv_name(s.closeSession)


main()
