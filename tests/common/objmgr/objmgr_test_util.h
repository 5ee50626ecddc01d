// Pieces of the manager tests: a stand-in slot manager that records the
// events, a container manager that shows its containers, and a certificate
// made by the openssl command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/objmgr/cont_mgr_fs.h"
#include "common/objmgr/slot_services.h"
#include "../obj_store/store_test_util.h"

namespace qx {
namespace objmgr_test {

// One broadcast as RecordingSlots saw it: toProcesses is true for a process broadcast and false
// for a thread broadcast. operator== compares all three fields, so a test can compare the recorded
// vector with an expected list.
struct RecordedEvent {
    bool toProcesses;
    uint32_t event;
    uint32_t value;
    bool operator==(const RecordedEvent& o) const
    {
        return toProcesses == o.toProcesses && event == o.event && value == o.value;
    }
};

// Records broadcasts in call order, and events[i] and links[i] come from the same call. The
// alsoHere flag is not kept, and process broadcasts always return 0.
class RecordingSlots : public ISlotServices {
public:
    uint32_t BroadcastProcessEvent(const std::string& link, uint32_t event, uint32_t value, bool alsoHere) override
    {
        events.push_back({true, event, value});
        links.push_back(link);
        return 0;
    }
    void BroadcastThreadEvent(const std::string& link, uint32_t event, uint32_t value) override
    {
        events.push_back({false, event, value});
        links.push_back(link);
    }
    std::vector<RecordedEvent> events;
    std::vector<std::string> links;
};

// Installs the stand-in for the test's lifetime.
struct SlotsInstalled {
    // The constructor hands the getter its own copy of this pointer. The destructor installs an
    // empty getter, so code running after the test no longer reaches this recorder.
    std::shared_ptr<RecordingSlots> slots = std::make_shared<RecordingSlots>();
    SlotsInstalled()
    {
        auto s = slots;
        QXEnv::SetSlotManagerGetter([s] { return s; });
    }
    ~SlotsInstalled() { QXEnv::SetSlotManagerGetter({}); }
};

// Inherits Base's constructors and exposes its protected containers_ map so a test can inspect or
// edit it. Base must have a containers_ member of type std::map<uint32_t, container_t>.
template <class Base>
class Visible : public Base {
public:
    using Base::Base;
    std::map<uint32_t, container_t>& Containers() { return this->containers_; }
};

// Runs the command through the shell and returns only its standard output. Returns "" if popen
// fails; pclose's exit status is discarded.
inline std::string Run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Returns an empty vector when the file cannot be opened, so a missing file and an empty file look
// alike.
inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return out;
}

// Same pairing rule as in the client: an odd final character is dropped.
inline std::vector<uint8_t> Unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A self-signed RSA certificate (DER) and its modulus, both from openssl.
struct OpensslCert {
    std::vector<uint8_t> der;
    std::vector<uint8_t> modulus;
};

// Makes a 1-day self-signed certificate with a fresh key in a mkdtemp directory and reads its DER.
// openssl prints the modulus as "Modulus=HEX", so the text after '=' is decoded once line endings
// are stripped. Both fields stay empty if mkdtemp fails, and either may be empty if openssl fails.
// Once the directory exists it is always removed.
inline OpensslCert MakeCertificate(int bits)
{
    char dir[] = "/tmp/qx_objmgr_cert_XXXXXX";
    OpensslCert cert;
    if (!mkdtemp(dir)) return cert;
    const std::string d = dir;
    Run("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + d + "/k.pem -subj /CN=qx" +
        " -days 1 -outform DER -out " + d + "/c.der 2>/dev/null");
    cert.der = ReadAll(d + "/c.der");
    std::string mod = Run("openssl x509 -inform DER -in " + d + "/c.der -noout -modulus 2>/dev/null");
    const size_t eq = mod.find('=');
    if (eq != std::string::npos) {
        mod = mod.substr(eq + 1);
        while (!mod.empty() && (mod.back() == '\n' || mod.back() == '\r')) mod.pop_back();
        cert.modulus = Unhex(mod);
    }
    Run("rm -rf " + d);
    return cert;
}

// token=false gives a session certificate (CKA_TOKEN false).
inline IObjPtr MakeCertObject(const std::vector<uint8_t>& der, bool token = true)
{
    using store_test::Attr;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ct = CKC_X_509;
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_CERTIFICATE_TYPE, &ct, sizeof ct),
                        Attr(CKA_TOKEN, &tok, 1), Attr(CKA_VALUE, der.data(), der.size())};
    return ObjFactory::CreateObject(t, 4);
}

// The curve parameters and the point go into the object exactly as given.
inline IObjPtr MakeEcPublicKey(const std::vector<uint8_t>& params, const std::vector<uint8_t>& point)
{
    using store_test::Attr;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_TYPE, &kt, sizeof kt), Attr(CKA_TOKEN, &yes, 1),
                        Attr(CKA_EC_PARAMS, params.data(), params.size()),
                        Attr(CKA_EC_POINT, point.data(), point.size())};
    return ObjFactory::CreateObject(t, 5);
}

}  // namespace objmgr_test
}  // namespace qx
