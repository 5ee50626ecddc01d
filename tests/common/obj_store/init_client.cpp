// Test client for the low-level initialisation: finds the emulated token
// through the production monitor and initialises it, then reports what the
// token, its file system and its store see. Started by init_emulator_test.
//   init_client BUS LABEL SOPIN USERPIN SOTRIES USERTRIES   (a PIN "-" is a null pointer)
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fs/ifile_system.h"
#include "common/monitor/reader_context.h"
#include "common/obj_store/istore.h"
#include "tests/support/token_sink.h"
#include "token/token_zarq.h"

namespace {

// Upper-case hex, two digits per byte.
std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

// Exit codes 2 to 4 mark a setup failure before initialisation, and 5 a missing file system after
// it. An init error prints only the init line and exits 0.
int main(int argc, char** argv)
{
    if (argc < 7) return 2;
    harness::TokenSink sink;
    std::unique_ptr<qx::ReaderContext> ctx(new qx::ReaderContext(&sink));
    if (ctx->PopulateAll() != 0 || sink.tokens.empty()) return 3;
    // Only the first token found is used.
    auto* t = dynamic_cast<qx::CTokenZarq*>(sink.tokens.front().get());
    if (!t) return 4;

    const char* label = std::strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
    const char* soPin = std::strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
    const char* userPin = std::strcmp(argv[4], "-") == 0 ? nullptr : argv[4];
    // The pointers are stored bytewise at offsets 2, 18 and 26 because the record is plain bytes;
    // they point into argv, which outlives the call.
    uint8_t record[80] = {};
    std::memcpy(record + 2, &label, sizeof label);
    std::memcpy(record + 18, &soPin, sizeof soPin);
    std::memcpy(record + 26, &userPin, sizeof userPin);
    // atoi gives 0 for non-numeric text and the cast keeps the low 8 bits, so 300 becomes 44.
    record[34] = static_cast<uint8_t>(std::atoi(argv[5]));
    record[35] = static_cast<uint8_t>(std::atoi(argv[6]));
    for (int i = 0; i < 8; ++i) record[63 + i] = static_cast<uint8_t>(0xA0 + i);

    const CK_RV rv = t->LowLevelPKIInit(reinterpret_cast<const qx::_AUX_INIT_TOKEN_LOWLEVL_PKI*>(record));
    std::printf("init=%lX\n", static_cast<unsigned long>(rv));
    if (rv != CKR_OK) return 0;

    CK_TOKEN_INFO info{};
    const CK_RV infoRv = t->GetTokenInfo(&info);
    std::printf("info=%lX\nflags=%lX\n", static_cast<unsigned long>(infoRv), static_cast<unsigned long>(info.flags));
    // The label is a fixed 32-byte field with no terminator, hence the precision; the trailing bar
    // shows any padding.
    std::printf("label=%.32s|\n", reinterpret_cast<const char*>(info.label));

    qx::IFileSystem* fs = t->GetFileSystem();
    if (!fs) return 5;
    std::vector<std::string> dirs, files;
    // The same cookie is passed to every file-system call.
    uint32_t cookie = 0;
    std::printf("enum=%lX", static_cast<unsigned long>(fs->EnumFiles("", dirs, files, cookie)));
    for (const std::string& d : dirs) std::printf(" d:%s", d.c_str());
    for (const std::string& f : files) std::printf(" f:%s", f.c_str());
    std::printf("\n");
    std::vector<uint8_t> bytes;
    fs->ReadFile("", "cardid", 0, bytes, cookie);
    std::printf("cardid=%s\n", Hex(bytes.data(), bytes.size()).c_str());
    // Each path is split at the slash into directory and file name; the results of the size and
    // ACL calls are not checked, and size starts at 0.
    for (const char* f : {"mscp/cmapfile", "internal/containermap", "tkinfdir/tokeninfo"}) {
        const std::string path = f;
        const size_t slash = path.find('/');
        uint32_t size = 0;
        qx::tagTEMPACL acl;
        fs->GetFileSize(path.substr(0, slash), path.substr(slash + 1), size);
        fs->GetFileACL(path.substr(0, slash), path.substr(slash + 1), acl);
        std::printf("file:%s=%u,%04X\n", f, size, acl.word);
    }
    qx::IStore* store = t->GetStore();
    qx::ObjList added, removed, updated;
    // A missing store is reported as CKR_GENERAL_ERROR instead of ending the client; the printed
    // count is the number of objects CheckUpdate lists as added against an empty list.
    const CK_RV storeRv = store ? store->CheckUpdate(qx::ObjList{}, added, removed, updated) : CKR_GENERAL_ERROR;
    std::printf("store=%lX\nobjects=%zu\n", static_cast<unsigned long>(storeRv), added.size());
    return 0;
}
