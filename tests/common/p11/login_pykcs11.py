# Sessions and log-in through PyKCS11 against the emulated token (user PIN
# 12345678, SO PIN 87654321). Usage:
#   login_pykcs11.py MODULE rules   the log-in matrix, read-only and read-write
#                                   rules, log-off on the last close and on
#                                   C_CloseAllSessions, token initialisation
#                                   and the PIN calls; prints "ok"
#   login_pykcs11.py MODULE hold    keeps a user session open and answers
#                                   each line "state" with its session state
#   login_pykcs11.py MODULE pincheck keeps a read-write session open and
#                                   answers each line "login PIN" (a user
#                                   log-in, logged out again) or "setpin PIN"
#                                   (the user PIN changed from PIN to itself)
#                                   with "rv=CKR_... flags=N", N the token's
#                                   flags afterwards; "ready" with "ready"
#   login_pykcs11.py MODULE replug  keeps a user session open; answers "old"
#                                   with the CKR name C_GetSessionInfo gives
#                                   on it, and "fresh" with "state=N
#                                   sessions=S/R" of a new read-write session
#                                   (CKR name when it cannot be opened)
import sys

import PyKCS11
from PyKCS11 import (CKF_RW_SESSION, CKF_SERIAL_SESSION, CKR_ARGUMENTS_BAD, CKR_OK, CKR_OPERATION_NOT_INITIALIZED,
                     CKR_PIN_INCORRECT, CKR_PIN_LEN_RANGE, CKR_SESSION_EXISTS, CKR_SESSION_READ_ONLY,
                     CKR_SESSION_READ_ONLY_EXISTS, CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
                     CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKS_RO_PUBLIC_SESSION,
                     CKS_RO_USER_FUNCTIONS, CKS_RW_PUBLIC_SESSION, CKS_RW_SO_FUNCTIONS, CKS_RW_USER_FUNCTIONS,
                     CKU_CONTEXT_SPECIFIC, CKU_SO, CKU_USER)

USER = "12345678"
SO = "87654321"
RW = CKF_SERIAL_SESSION | CKF_RW_SESSION
SLOT = 1

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])


def rv(call, *args):
    try:
        call(*args)
        return CKR_OK
    except PyKCS11.PyKCS11Error as e:
        return e.value


def expect(what, got, wanted):
    if got != wanted:
        raise AssertionError("%s: got %s, wanted %s" % (what, PyKCS11.CKR.get(got, got), PyKCS11.CKR.get(wanted, wanted)))


def state(session):
    return session.getSessionInfo().state


def label():
    return lib.getTokenInfo(SLOT).label.strip()


def login_matrix():
    ro = lib.openSession(SLOT)
    rw = lib.openSession(SLOT, RW)
    expect("new RO", state(ro), CKS_RO_PUBLIC_SESSION)
    expect("new RW", state(rw), CKS_RW_PUBLIC_SESSION)
    expect("SO beside an RO session", rv(rw.login, SO, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS)
    expect("user type 3", rv(rw.login, USER, 3), CKR_ARGUMENTS_BAD)
    expect("context without an operation", rv(rw.login, USER, CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED)
    expect("log-out in a public session", rv(rw.logout), CKR_USER_NOT_LOGGED_IN)
    expect("wrong user PIN", rv(rw.login, "00000000"), CKR_PIN_INCORRECT)
    expect("user", rv(rw.login, USER), CKR_OK)
    expect("user seen in RO", state(ro), CKS_RO_USER_FUNCTIONS)
    expect("user seen in RW", state(rw), CKS_RW_USER_FUNCTIONS)
    expect("user twice", rv(ro.login, USER), CKR_USER_ALREADY_LOGGED_IN)
    ro.closeSession()
    expect("SO after user", rv(rw.login, SO, CKU_SO), CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
    expect("log-out", rv(rw.logout), CKR_OK)
    expect("after log-out", state(rw), CKS_RW_PUBLIC_SESSION)

    expect("SO", rv(rw.login, SO, CKU_SO), CKR_OK)
    expect("SO state", state(rw), CKS_RW_SO_FUNCTIONS)
    expect("RO beside an SO session", rv(lib.openSession, SLOT), CKR_SESSION_READ_WRITE_SO_EXISTS)
    rw2 = lib.openSession(SLOT, RW)
    expect("second RW under SO", state(rw2), CKS_RW_SO_FUNCTIONS)
    expect("user under SO", rv(rw2.login, USER), CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
    expect("SO twice", rv(rw2.login, SO, CKU_SO), CKR_USER_ALREADY_LOGGED_IN)
    # Closing one session keeps the log-in; closing the slot's last one ends it.
    rw.closeSession()
    expect("one of two closed", state(rw2), CKS_RW_SO_FUNCTIONS)
    rw2.closeSession()
    fresh = lib.openSession(SLOT, RW)
    expect("after the last close", state(fresh), CKS_RW_PUBLIC_SESSION)
    fresh.closeSession()


def init_token():
    s = lib.openSession(SLOT)
    expect("init with a session open", rv(lib.initToken, SLOT, SO, "T2"), CKR_SESSION_EXISTS)
    s.closeSession()
    before = label()
    expect("init with a wrong SO PIN", rv(lib.initToken, SLOT, "11111111", "T2"), CKR_PIN_INCORRECT)
    expect("label after a refused init", label(), before)
    expect("init", rv(lib.initToken, SLOT, SO, "T2"), CKR_OK)
    expect("label after init", label(), "T2")
    # The officer stays logged in: a new RW session starts in the SO state.
    s = lib.openSession(SLOT, RW)
    expect("RW after init", state(s), CKS_RW_SO_FUNCTIONS)
    expect("SO after init", rv(s.login, SO, CKU_SO), CKR_USER_ALREADY_LOGGED_IN)
    expect("short user PIN", rv(s.initPin, "1234567"), CKR_PIN_LEN_RANGE)
    expect("init PIN", rv(s.initPin, USER), CKR_OK)
    s.closeSession()

    # C_CloseAllSessions logs off also when the slot has no session.
    expect("init again", rv(lib.initToken, SLOT, SO, "T3"), CKR_OK)
    expect("close all without sessions", rv(lib.closeAllSessions, SLOT), CKR_OK)
    s = lib.openSession(SLOT, RW)
    expect("after close all", state(s), CKS_RW_PUBLIC_SESSION)
    expect("init PIN without SO", rv(s.initPin, USER), CKR_USER_NOT_LOGGED_IN)
    s.login(SO, CKU_SO)
    expect("init PIN again", rv(s.initPin, USER), CKR_OK)
    s.logout()
    s.login(USER)
    s.closeSession()


def set_pin():
    ro = lib.openSession(SLOT)
    expect("set PIN in RO", rv(ro.setPin, USER, "abcdefgh"), CKR_SESSION_READ_ONLY)
    ro.closeSession()
    rw = lib.openSession(SLOT, RW)
    expect("long new PIN", rv(rw.setPin, USER, "x" * 300), CKR_PIN_LEN_RANGE)
    # A public RW session changes the user PIN on proof of the old one.
    expect("set PIN public", rv(rw.setPin, USER, "abcdefgh"), CKR_OK)
    expect("old PIN now wrong", rv(rw.login, USER), CKR_PIN_INCORRECT)
    expect("new PIN", rv(rw.login, "abcdefgh"), CKR_OK)
    expect("set PIN back", rv(rw.setPin, "abcdefgh", USER), CKR_OK)
    rw.logout()
    expect("SO PIN change", rv(rw.login, SO, CKU_SO), CKR_OK)
    expect("set SO PIN", rv(rw.setPin, SO, "hgfedcba"), CKR_OK)
    expect("set SO PIN back", rv(rw.setPin, "hgfedcba", SO), CKR_OK)
    rw.closeSession()


def hold():
    s = lib.openSession(SLOT)
    s.login(USER)
    for line in sys.stdin:
        if line.strip() == "state":
            print(state(s), flush=True)
        else:
            break
    s.closeSession()


def pin_check():
    s = lib.openSession(SLOT, RW)
    label()  # the token is reached before the first command
    for line in sys.stdin:
        words = line.split()
        if words == ["ready"]:
            print("ready", flush=True)
            continue
        if len(words) != 2 or words[0] not in ("login", "setpin"):
            break
        verb, pin = words
        got = rv(s.login, pin) if verb == "login" else rv(s.setPin, pin, pin)
        if verb == "login" and got == CKR_OK:
            s.logout()
        print("rv=%s flags=%d" % (PyKCS11.CKR.get(got, hex(got)), lib.getTokenInfo(SLOT).flags), flush=True)
    s.closeSession()


def replug():
    old = lib.openSession(SLOT, RW)
    old.login(USER)
    for line in sys.stdin:
        word = line.strip()
        if word == "old":
            print(PyKCS11.CKR.get(rv(old.getSessionInfo), "?"), flush=True)
        elif word == "fresh":
            try:
                fresh = lib.openSession(SLOT, RW)
            except PyKCS11.PyKCS11Error as e:
                print(PyKCS11.CKR.get(e.value, "?"), flush=True)
                continue
            info = lib.getTokenInfo(SLOT)
            print("state=%d sessions=%d/%d" % (fresh.getSessionInfo().state, info.ulSessionCount,
                                                info.ulRwSessionCount), flush=True)
            fresh.closeSession()
        else:
            break
    # Harmless on a session the removal closed.
    rv(old.closeSession)


if sys.argv[2] == "rules":
    login_matrix()
    init_token()
    set_pin()
    print("ok")
elif sys.argv[2] == "pincheck":
    pin_check()
elif sys.argv[2] == "replug":
    replug()
else:
    hold()
