// A Cryptoki application for the emulator tests: loads the module given as
// its argument and answers one line of "key=value" words per command line
// read from standard input (init, fin, slots P, slotinfo N, tokeninfo N,
// wait block|noblock, mechs N [CAPACITY], mechinfo N TYPE, and through the
// auxiliary list: label N TEXT, settimeout N MS, gettimeout N, state N,
// auxwait: the next auxiliary event without blocking), and sessions with
// arguments an application may get wrong ("-" is a null pointer): open N rw|ro,
// close H, sessioninfo H [-], login H TYPE PIN|-, inittoken N PIN|- LABEL|-,
// initpin H PIN|- LEN, setpin H OLD|- OLDLEN NEW|- NEWLEN, and a private
// token data object: putdata H LABEL VALUE, getdata H LABEL.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/p11/aux_list.h"
#include "platform/cryptoki.h"

namespace {

// Turns a fixed-width, blank-padded Cryptoki text field into one reply word. Trailing blanks are
// dropped and inner blanks become underscores, so splitting the reply into key=value words keeps
// the field whole: a label "Emu token" padded to 32 bytes prints as "Emu_token".
std::string Field(const unsigned char* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    for (char& c : s) {
        if (c == ' ') c = '_';
    }
    return s;
}

// A word of the command line as a byte pointer: "-" is null.
CK_BYTE_PTR Bytes(std::string& word) { return word == "-" ? nullptr : reinterpret_cast<CK_BYTE_PTR>(&word[0]); }

// Every return code and flag set is printed in hex without a prefix, so CKR_BUFFER_TOO_SMALL shows
// as "150" and CKR_DEVICE_ERROR as "30"; the tests compare these strings.
std::string Hex(CK_ULONG v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%lx", v);
    return b;
}

}  // namespace

// Exit codes 2 to 5 each name a setup step that failed; once the module and both function lists
// are loaded, the program answers input lines until standard input ends and then exits with 0.
int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    // RTLD_LOCAL keeps the module's symbols out of the global namespace, so only the two entry
    // points looked up below are used.
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK) return 4;

    auto getAux = reinterpret_cast<CK_RV (*)(qx::AUX_FUNC_LIST**)>(dlsym(module, "E_GetAuxFunctionList"));
    qx::AUX_FUNC_LIST* aux = nullptr;
    if (getAux == nullptr || getAux(&aux) != CKR_OK) return 5;
    // Returns a raw entry of the auxiliary table; each command casts it to the signature declared
    // for it just below.
    auto entry = [&](int i) { return aux->functions[i]; };
    using SetLabel = CK_RV (*)(CK_SLOT_ID, CK_USER_TYPE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR);
    using SetTimeout = CK_RV (*)(CK_SLOT_ID, CK_ULONG);
    using GetTimeout = CK_RV (*)(CK_SLOT_ID, CK_ULONG_PTR);
    using GetState = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    using AuxWait = CK_RV (*)(CK_FLAGS, CK_ULONG_PTR, CK_ULONG_PTR, CK_ULONG_PTR, CK_VOID_PTR);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        // Collects the fields that follow "rv=", each starting with a blank, so the reply line can
        // be written in one piece.
        std::ostringstream out;
        CK_RV rv = CKR_OK;
        if (cmd == "init") {
            rv = f->C_Initialize(nullptr);
        } else if (cmd == "fin") {
            rv = f->C_Finalize(nullptr);
        } else if (cmd == "slots") {
            int present = 0;
            in >> present;
            CK_ULONG count = 0;
            // The usual two-call pattern: the first call only counts, the second fills the buffer.
            rv = f->C_GetSlotList(present ? CK_TRUE : CK_FALSE, nullptr, &count);
            // One spare entry keeps data() pointing at storage even when the count is zero.
            std::vector<CK_SLOT_ID> ids(count + 1);
            if (rv == CKR_OK) rv = f->C_GetSlotList(present ? CK_TRUE : CK_FALSE, ids.data(), &count);
            out << " slots=";
            // Slot ids are listed only when the filling call succeeded; otherwise "slots=" stays
            // empty.
            for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) out << (i ? "," : "") << ids[i];
        } else if (cmd == "slotinfo") {
            CK_SLOT_ID id = 0;
            in >> id;
            CK_SLOT_INFO info{};
            rv = f->C_GetSlotInfo(id, &info);
            out << " flags=" << info.flags << " description=" << Field(info.slotDescription, 64);
        } else if (cmd == "tokeninfo") {
            CK_SLOT_ID id = 0;
            in >> id;
            CK_TOKEN_INFO info{};
            rv = f->C_GetTokenInfo(id, &info);
            out << " label=" << Field(info.label, 32) << " serial=" << Field(info.serialNumber, 16);
        } else if (cmd == "wait") {
            std::string mode;
            in >> mode;
            CK_SLOT_ID slot = 0;
            // "noblock" maps to CKF_DONT_BLOCK, so the call returns CKR_NO_EVENT (printed "8")
            // when nothing is pending instead of waiting.
            rv = f->C_WaitForSlotEvent(mode == "noblock" ? CKF_DONT_BLOCK : 0, &slot, nullptr);
            out << " slot=" << slot;
        } else if (cmd == "mechs") {
            CK_SLOT_ID id = 0;
            CK_ULONG capacity = 1000;
            in >> id >> capacity;
            // Every entry is pre-filled with 0xAAAA, so "untouched" shows whether the module wrote
            // into a list that was too short: "mechs 1 2" is expected to answer rv=150 with the
            // full count and untouched=1.
            std::vector<CK_MECHANISM_TYPE> types(capacity + 1, 0xAAAA);
            CK_ULONG count = capacity;
            rv = f->C_GetMechanismList(id, types.data(), &count);
            out << " count=" << count << " untouched=" << (types[0] == 0xAAAA) << " list=";
            // Each entry prints as hex type, decimal minimum and maximum key size, and hex flags,
            // e.g. "1040:192:256:1910001"; the return code of the info call is not checked.
            for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
                CK_MECHANISM_INFO info{};
                f->C_GetMechanismInfo(id, types[i], &info);
                out << (i ? "," : "") << Hex(types[i]) << ":" << info.ulMinKeySize << ":" << info.ulMaxKeySize << ":"
                    << Hex(info.flags);
            }
        } else if (cmd == "mechinfo") {
            CK_SLOT_ID id = 0;
            CK_MECHANISM_TYPE type = 0;
            in >> id >> std::hex >> type;
            CK_MECHANISM_INFO info{};
            rv = f->C_GetMechanismInfo(id, type, &info);
            out << " min=" << info.ulMinKeySize << " max=" << info.ulMaxKeySize << " flags=" << Hex(info.flags);
        } else if (cmd == "label") {
            CK_SLOT_ID id = 0;
            std::string text;
            in >> id >> text;
            // The label is set with user type CKU_USER and a null PIN of length zero; only the
            // text pointer is passed, with no length.
            rv = reinterpret_cast<SetLabel>(entry(qx::kAuxSetTokenLabel))(id, CKU_USER, nullptr, 0,
                                                                          reinterpret_cast<CK_BYTE_PTR>(&text[0]));
        } else if (cmd == "settimeout") {
            CK_SLOT_ID id = 0;
            CK_ULONG ms = 0;
            in >> id >> ms;
            rv = reinterpret_cast<SetTimeout>(entry(qx::kAuxSetTokenTimeout))(id, ms);
        } else if (cmd == "gettimeout") {
            CK_SLOT_ID id = 0;
            in >> id;
            // The marker fills every byte, so a result of "0" shows that the module wrote all of
            // the value and not only part of it.
            CK_ULONG ms = 0xAAAAAAAAAAAAAAAAul;
            rv = reinterpret_cast<GetTimeout>(entry(qx::kAuxGetTokenTimeout))(id, &ms);
            out << " ms=" << ms;
        } else if (cmd == "state") {
            CK_SLOT_ID id = 0;
            in >> id;
            unsigned char value[8];
            CK_ULONG len = sizeof(value);
            // Asks for state item 1 into an 8-byte buffer; the reply gives only the first byte and
            // the length the module reports.
            rv = reinterpret_cast<GetState>(entry(qx::kAuxGetTokenState))(id, 1, value, &len);
            out << " value=" << unsigned(value[0]) << " len=" << len;
        } else if (cmd == "auxwait") {
            CK_ULONG slot = 0, event = 0, value = 0;
            // Always non-blocking, so this command never holds up the line loop.
            rv = reinterpret_cast<AuxWait>(entry(qx::kAuxWaitForSlotEvent))(CKF_DONT_BLOCK, &slot, &event, &value,
                                                                            nullptr);
            out << " slot=" << slot << " event=" << event;
        } else if (cmd == "open") {
            CK_SLOT_ID id = 0;
            std::string mode;
            in >> id >> mode;
            CK_SESSION_HANDLE h = 0;
            // Every session is serial; "rw" adds CKF_RW_SESSION, and no notify callback is given.
            rv = f->C_OpenSession(id, CKF_SERIAL_SESSION | (mode == "rw" ? CKF_RW_SESSION : 0), nullptr, nullptr, &h);
            out << " h=" << h;
        } else if (cmd == "close") {
            CK_SESSION_HANDLE h = 0;
            in >> h;
            rv = f->C_CloseSession(h);
        } else if (cmd == "sessioninfo") {
            CK_SESSION_HANDLE h = 0;
            std::string null;
            in >> h >> null;
            CK_SESSION_INFO info{};
            // A second word "-" passes a null info pointer to exercise argument checks; the
            // printed state then stays 0 from the zeroed struct.
            rv = f->C_GetSessionInfo(h, null == "-" ? nullptr : &info);
            out << " state=" << info.state;
        } else if (cmd == "login") {
            CK_SESSION_HANDLE h = 0;
            CK_USER_TYPE type = 0;
            std::string pin;
            in >> h >> type >> pin;
            // "-" becomes a null PIN with length 0; any other word is passed with its own length.
            rv = f->C_Login(h, type, Bytes(pin), pin == "-" ? 0 : pin.size());
        } else if (cmd == "inittoken") {
            CK_SLOT_ID id = 0;
            std::string pin, label;
            in >> id >> pin >> label;
            // A real label is blank-padded to the 32 bytes of the token label field; "-" is
            // resized to one byte, so it stays "-" and Bytes turns it into a null pointer.
            label.resize(label == "-" ? 1 : 32, ' ');
            rv = f->C_InitToken(id, Bytes(pin), pin == "-" ? 0 : pin.size(), Bytes(label));
        } else if (cmd == "initpin") {
            CK_SESSION_HANDLE h = 0;
            std::string pin;
            CK_ULONG len = 0;
            in >> h >> pin >> len;
            // The length comes from the line and not from the word, so a test can pass a length
            // that does not match the PIN.
            rv = f->C_InitPIN(h, Bytes(pin), len);
        } else if (cmd == "setpin") {
            CK_SESSION_HANDLE h = 0;
            std::string oldPin, newPin;
            CK_ULONG oldLen = 0, newLen = 0;
            in >> h >> oldPin >> oldLen >> newPin >> newLen;
            // Both lengths are given separately, as in "setpin H 12345678 8 11223344 8".
            rv = f->C_SetPIN(h, Bytes(oldPin), oldLen, Bytes(newPin), newLen);
        } else if (cmd == "putdata") {
            CK_SESSION_HANDLE h = 0;
            std::string label, value;
            in >> h >> label >> value;
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            // A private token object, so creating it needs a logged-in user session.
            CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &yes, sizeof yes},
                                   {CKA_LABEL, &label[0], label.size()},
                                   {CKA_VALUE, &value[0], value.size()}};
            CK_OBJECT_HANDLE o = 0;
            rv = f->C_CreateObject(h, tmpl, 5, &o);
        } else if (cmd == "getdata") {
            CK_SESSION_HANDLE h = 0;
            std::string label;
            in >> h >> label;
            // The search matches on the label alone and takes at most one object.
            CK_ATTRIBUTE find[] = {{CKA_LABEL, &label[0], label.size()}};
            CK_OBJECT_HANDLE o = 0;
            CK_ULONG found = 0;
            rv = f->C_FindObjectsInit(h, find, 1);
            if (rv == CKR_OK) rv = f->C_FindObjects(h, &o, 1, &found);
            if (rv == CKR_OK) rv = f->C_FindObjectsFinal(h);
            // The value buffer holds 256 bytes; a longer value makes C_GetAttributeValue fail, and
            // rv reports that failure.
            std::string value(256, '\0');
            CK_ATTRIBUTE get[] = {{CKA_VALUE, &value[0], value.size()}};
            if (rv == CKR_OK && found == 1) rv = f->C_GetAttributeValue(h, o, get, 1);
            // Trims the buffer to the length the module returned.
            if (rv == CKR_OK && found == 1) value.resize(get[0].ulValueLen);
            // When no single object was found, the value prints as "-".
            out << " found=" << found << " value=" << (found == 1 ? value : "-");
        } else {
            // An unknown command still gets a reply line, carrying CKR_FUNCTION_NOT_SUPPORTED.
            rv = CKR_FUNCTION_NOT_SUPPORTED;
        }
        // std::endl flushes each reply, so the test driving this process reads it at once, e.g.
        // "rv=0 slots=1,2".
        std::cout << "rv=" << Hex(rv) << out.str() << std::endl;
    }
    return 0;
}
