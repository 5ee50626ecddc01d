// Test client for the two-process object scenario: one token found through
// the production monitor, with the slot's manager chain (store-backed object
// manager, container files, container decorator) and a stand-in slot
// manager that records the events. Driven by lines on standard input:
//   login PIN | gen | store CERTHEX | sync | cont | delcert | exit
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs/ifile_system.h"
#include "common/monitor/reader_context.h"
#include "common/objects/obj_factory.h"
#include "common/objmgr/cont_mgr_fs.h"
#include "common/objmgr/obj_mgr.h"
#include "common/objmgr/slot_services.h"
#include "tests/support/token_sink.h"
#include "token/token_zarq.h"

namespace {

class RecordingSlots : public qx::ISlotServices {
public:
    uint32_t BroadcastProcessEvent(const std::string&, uint32_t event, uint32_t value, bool) override
    {
        log << " P:" << event << ":" << value;
        // Returns 0 whatever it is given; the link and the trailing flag are not recorded.
        return 0;
    }
    void BroadcastThreadEvent(const std::string&, uint32_t event, uint32_t value) override
    {
        log << " T:" << event << ":" << value;
    }
    // Grows across commands until "sync" or "delcert" empties it with str("").
    std::ostringstream log;
};

// Uppercase, two digits per byte, no separators: {0x01, 0xAB} gives "01AB", and an empty vector
// gives "".
std::string Hex(const std::vector<uint8_t>& b)
{
    std::string s;
    // Two hex digits plus the NUL that snprintf writes.
    char x[3];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%02X", v);
        s += x;
    }
    return s;
}

// Reads the text two characters at a time as hex bytes. The i + 1 < size test drops an odd final
// character, so "ABC" gives {0xAB}. For even-length text it is the inverse of Hex.
std::vector<uint8_t> Unhex(const std::string& t)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < t.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16)));
    return out;
}

// The entry points at the caller's storage and copies nothing, so the value must outlive every use
// of the attribute. The const_cast is needed because pValue in CK_ATTRIBUTE is not const.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

// Builds an RSA token key from the modulus and exponent that "gen" read back and the file id "gen"
// allocated. A private key gets CKA_DECRYPT and a public key CKA_ENCRYPT. The table points at
// these locals, so the object is made before the function returns.
qx::IObjPtr Key(CK_OBJECT_CLASS cls, const std::vector<uint8_t>& n, const std::vector<uint8_t>& e, CK_ULONG fid)
{
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, sizeof cls),
                        Attr(CKA_KEY_TYPE, &kt, sizeof kt),
                        Attr(CKA_TOKEN, &yes, 1),
                        Attr(CKA_MODULUS, n.data(), n.size()),
                        Attr(CKA_PUBLIC_EXPONENT, e.data(), e.size()),
                        Attr(cls == CKO_PRIVATE_KEY ? CKA_DECRYPT : CKA_ENCRYPT, &yes, 1),
                        Attr(CKA_VENDOR_KEY_FID, &fid, sizeof fid)};
    return qx::ObjFactory::CreateObject(t, 7);
}

}  // namespace

int main()
{
    // Exits with 3 if populating the readers fails or finds no token. Exits with 4 if the first
    // token is not a CTokenZarq with both a store and a file system.
    harness::TokenSink sink;
    std::unique_ptr<qx::ReaderContext> ctx(new qx::ReaderContext(&sink));
    if (ctx->PopulateAll() != 0 || sink.tokens.empty()) return 3;
    auto* t = dynamic_cast<qx::CTokenZarq*>(sink.tokens.front().get());
    if (!t || !t->GetStore() || !t->GetFileSystem()) return 4;
    auto slots = std::make_shared<RecordingSlots>();
    // The lambda holds a copy of the shared_ptr, so the recorder lives as long as the getter does,
    // until it is cleared before main returns.
    qx::QXEnv::SetSlotManagerGetter([slots] { return slots; });
    const std::string link = t->GetSymbolLink();
    // Manager chain: the store-backed object manager under the token's link, the container files
    // on the token's file system, and ObjMgrWithCont over both. Every command goes through objects
    // or containers.
    qx::ObjMgrWithStore store(1, link, t->GetStore());
    qx::ContMgrFsStore containers(t->GetFileSystem());
    qx::ObjMgrWithCont objects(&store, &containers, link);

    // These values persist across commands: "gen" fills them and "store" uses them. A "store"
    // without an earlier successful "gen" builds keys with an empty modulus and exponent and file
    // id 0.
    std::vector<uint8_t> n, e;
    uint32_t pubFid = 0, prvFid = 0;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op == "exit") break;
        std::ostringstream out;
        // Every command, unknown ones included, runs with the token locked. "exit" breaks before
        // the lock, so nothing stays held.
        t->Lock();
        if (op == "login") {
            std::string pin;
            in >> pin;
            qx::IAuthManager* auth = t->GetAuthManager();
            // The result prints in hex, so CKR_OK prints "0". A token with no auth manager prints
            // CKR_GENERAL_ERROR.
            out << std::hex
                << (auth ? auth->Authenticate(qx::kUserPinRef, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(),
                                              0)
                         : CKR_GENERAL_ERROR);
        } else if (op == "gen") {
            // Each step runs only if the previous one returned CKR_OK, so the printed code is the
            // first failure. The file ids are narrowed to 16 bits for the card calls.
            CK_RV rv = t->AllocKeyFID(CKO_PUBLIC_KEY, CKK_RSA, &pubFid);
            if (rv == CKR_OK) rv = t->AllocKeyFID(CKO_PRIVATE_KEY, CKK_RSA, &prvFid);
            if (rv == CKR_OK) rv = t->CreateRSAReference(uint16_t(pubFid), uint16_t(prvFid), 1024);
            if (rv == CKR_OK) rv = t->RSAGenerateKeyPair(uint16_t(pubFid), uint16_t(prvFid), 1024);
            uint8_t mod[512], exp[16];
            // Passed in as buffer capacities; RSAReadPubKey sets them to the lengths it wrote.
            CK_ULONG modLen = sizeof mod, expLen = sizeof exp;
            if (rv == CKR_OK) rv = t->RSAReadPubKey(uint16_t(pubFid), mod, &modLen, exp, &expLen);
            if (rv == CKR_OK) {
                n.assign(mod, mod + modLen);
                e.assign(exp, exp + expLen);
            }
            // After a failure, n and e keep their earlier values (empty at first), so the hex
            // printed may come from an earlier "gen".
            out << std::hex << rv << ' ' << Hex(n) << ' ' << Hex(e);
        } else if (op == "store") {
            std::string certHex;
            in >> certHex;
            const std::vector<uint8_t> der = Unhex(certHex);
            CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE ct = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE tc[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_CERTIFICATE_TYPE, &ct, sizeof ct),
                                 Attr(CKA_TOKEN, &yes, 1), Attr(CKA_VALUE, der.data(), der.size())};
            // Order matters to the caller: private key, public key, then certificate. The reply
            // prints their IDs in this order.
            qx::IObjPtr objs[] = {Key(CKO_PRIVATE_KEY, n, e, prvFid), Key(CKO_PUBLIC_KEY, n, e, pubFid),
                                  qx::ObjFactory::CreateObject(tc, 4)};
            // The sync with null lists runs first and discards the lists; the adds then build on
            // the current store. Once one step fails, no later object is added, and a null object
            // counts as CKR_GENERAL_ERROR.
            CK_RV rv = objects.CheckUpdate(nullptr, nullptr, nullptr);
            for (const qx::IObjPtr& o : objs)
                if (rv == CKR_OK) rv = o ? objects.AddObject(o) : CKR_GENERAL_ERROR;
            out << std::hex << rv;
            // Prints each object's ID, or 0 for a null object, whether or not it was added.
            for (const qx::IObjPtr& o : objs) out << ' ' << (o ? o->GetID() : 0);
        } else if (op == "sync") {
            // Emptying the log first makes "events=" show only what this CheckUpdate raised.
            slots->log.str("");
            qx::ObjList added, changed, removed;
            const CK_RV rv = objects.CheckUpdate(&added, &changed, &removed);
            // The return code prints in hex and the counts in decimal.
            out << std::hex << rv << std::dec << " added=" << added.size() << " changed=" << changed.size()
                << " removed=" << removed.size() << " events=" << slots->log.str();
        } else if (op == "cont") {
            // For each container this prints "index:name" followed by six IDs: usage 0..1 in the
            // outer loop, type 0..2 in the inner one, 0 for an empty slot. A space follows each
            // container.
            std::vector<uint32_t> indexes;
            containers.GetContainerList(indexes);
            for (uint32_t i : indexes) {
                std::wstring name;
                containers.GetContainerName(i, name);
                // Each wide character is converted to char one by one.
                out << i << ':' << std::string(name.begin(), name.end());
                for (int u = 0; u < 2; ++u)
                    for (int ty = 0; ty < 3; ++ty) {
                        qx::IObjPtr o;
                        containers.GetObj(i, qx::QX_OBJ_USAGE_E(u), qx::QX_OBJ_TYPE_E(ty), o);
                        out << ':' << (o ? o->GetID() : 0);
                    }
                out << ' ';
            }
        } else if (op == "delcert") {
            qx::ObjList all;
            objects.GetAllObj(all);
            // Stays QXR_NOT_FOUND when no certificate exists. With several certificates, the reply
            // shows only the last DestroyObject result.
            CK_RV rv = qx::QXR_NOT_FOUND;
            slots->log.str("");
            for (const qx::IObjPtr& o : all) {
                uint32_t cls = 0;
                // Objects whose class cannot be read are skipped.
                if (qx::ReadObjectClass(*o, cls) == CKR_OK && cls == CKO_CERTIFICATE) rv = objects.DestroyObject(o);
            }
            out << std::hex << rv << " events=" << slots->log.str();
        } else {
            out << '?';
        }
        t->Unlock();
        // std::endl flushes, so a parent reading line by line gets each reply at once.
        std::cout << out.str() << std::endl;
    }
    // Cleared while slots and the managers are still alive.
    qx::QXEnv::SetSlotManagerGetter({});
    return 0;
}
