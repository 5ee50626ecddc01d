# A Python PKCS#11 application against the module and the emulated token:
# slot list, token information and the mechanism list through PyKCS11.
import sys

import PyKCS11

module, label, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
info = lib.getInfo()
assert info.cryptokiVersion == (2, 40), info.cryptokiVersion
assert info.libraryDescription.strip() == "Varnstone PKCS#11 Library.", info.libraryDescription
slots = lib.getSlotList(tokenPresent=True)
assert slots == [1], slots
token = lib.getTokenInfo(1)
assert token.label.strip() == label, token.label
assert token.serialNumber.strip() == "5A51000000000001", token.serialNumber
mechanisms = lib.getMechanismList(1)
assert len(mechanisms) == count, (len(mechanisms), mechanisms)
keygen = lib.getMechanismInfo(1, "CKM_RSA_PKCS_KEY_PAIR_GEN")
assert (keygen.ulMinKeySize, keygen.ulMaxKeySize) == (1024, 2048), keygen
session = lib.openSession(1)
state = session.getSessionInfo().state
assert state in (PyKCS11.CKS_RO_PUBLIC_SESSION, "CKS_RO_PUBLIC_SESSION"), state
session.closeSession()
print("pykcs11: %d mechanisms on %s" % (len(mechanisms), label))
