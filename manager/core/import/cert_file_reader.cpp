// DER and Base64 readers of certificate and PKCS#7 files.
#include "manager/core/import/cert_file_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/pem.h>

#include "manager/core/import/import_types.h"

namespace mgr {

namespace {

// Room a text file may take beyond the limit for armour lines, comments and
// line ends, which the text form drops.
constexpr size_t kTextSlack = 64 * 1024;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// A decoder of DER bytes or of the armoured text form into T.
template <typename T>
struct Decoder {
    T* (*der)(T**, const unsigned char**, long);
    T* (*pem)(BIO*, T**, pem_password_cb*, void*);
};

template <typename T, typename Ptr>
int ReadAny(const char* path, size_t limit, const Decoder<T>& decode, Ptr& out)
{
    out.reset();
    const int form = IsASN1Cert(path);
    if (form == kFormUnreadable) return kImportNoFile;
    // A DER file is bounded by the limit itself; a text file may carry
    // armour, comments and line ends that its text form drops.
    const size_t bound = form == kFormDer ? limit : (limit > SIZE_MAX - kTextSlack ? SIZE_MAX : limit + kTextSlack);
    std::vector<unsigned char> bytes;
    const int read = ReadWholeFile(path, bound, bytes);
    if (read != kImportOk) return read;
    if (form == kFormDer) {
        const unsigned char* p = bytes.data();
        out.reset(decode.der(nullptr, &p, long(bytes.size())));
        if (out) return kImportOk;
    }
    const std::string armoured = CertificateArmour(bytes);
    if (armoured.size() > limit) return kImportCreateFailed;
    ossl::BioPtr bio(BIO_new_mem_buf(armoured.data(), int(armoured.size())));
    if (!bio) return kImportCreateFailed;
    out.reset(decode.pem(bio.get(), nullptr, nullptr, nullptr));
    return out ? kImportOk : kImportNotSupported;
}

}  // namespace

int IsASN1Cert(const char* path)
{
    if (path == nullptr) return kFormUnreadable;
    std::unique_ptr<FILE, FileClose> file(std::fopen(path, "rb"));
    if (!file) return kFormUnreadable;
    unsigned char head[3] = {};
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    if (std::ferror(file.get())) return kFormUnreadable;
    return got >= 1 && head[0] == 0x30 ? kFormDer : kFormText;
}

int ReadWholeFile(const char* path, size_t bound, std::vector<unsigned char>& out)
{
    out.clear();
    std::unique_ptr<FILE, FileClose> file(std::fopen(path, "rb"));
    if (!file) return kImportNoFile;
    unsigned char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        if (got > bound - out.size()) return kImportCreateFailed;
        out.insert(out.end(), chunk, chunk + got);
    }
    return std::ferror(file.get()) ? kImportNoFile : kImportOk;
}

std::string CertificateArmour(const std::vector<unsigned char>& bytes)
{
    // The text ends at its first zero byte.
    std::string text(bytes.begin(), bytes.end());
    text.resize(std::strlen(text.c_str()));
    const size_t begin = text.find("BEGIN");
    if (begin != std::string::npos) {
        const size_t dashes = text.find("-----", begin);
        if (dashes != std::string::npos) text.erase(0, dashes + 5);
    }
    const size_t end = text.rfind("END");
    if (end != std::string::npos && end >= 5) {
        const size_t dashes = text.rfind("-----", end - 5);
        if (dashes != std::string::npos) text.erase(dashes);
    }
    std::string body;
    body.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') body.push_back(c);
    std::string out = "-----BEGIN CERTIFICATE-----\r\n";
    for (size_t i = 0; i < body.size(); i += 64) {
        if (i != 0) out += "\r\n";
        out.append(body, i, 64);
    }
    out += "\r\n-----END CERTIFICATE-----";
    return out;
}

int ReadP7File(const char* path, size_t limit, ossl::Pkcs7Ptr& out)
{
    return ReadAny(path, limit, Decoder<PKCS7>{d2i_PKCS7, PEM_read_bio_PKCS7}, out);
}

int ReadCertFile(const char* path, size_t limit, ossl::X509Ptr& out)
{
    return ReadAny(path, limit, Decoder<X509>{d2i_X509, PEM_read_bio_X509}, out);
}

}  // namespace mgr
