// Test client: finds the emulated token through the production monitor, makes
// it a token with the token factory and runs one scenario of card commands.
// Started as a separate process by the token emulator tests.
//   token_emu_client idle BUS             brings the reader up, sends nothing
//   token_emu_client connect BUS          connection result and channel state
//   token_emu_client command BUS          one SELECT of the application
//   token_emu_client pki BUS              the same while initialising
//   token_emu_client files BUS            file commands (see the test)
//   token_emu_client random BUS N         GenerateRandom(N) and the bytes
//   token_emu_client read BUS             create file 7003 and read it
//   token_emu_client sharekey BUS         key material prepared for a card without a channel
//   token_emu_client session BUS GOFILE   create and read a file, print "ready", wait for
//                                        GOFILE, read and write it again
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "tests/support/token_sink.h"
#include "token/token_zarq.h"

namespace {

class BusSink : public harness::TokenSink {
public:
    // A removed reader takes its token with it.
    void OnRemove(qx::qx_dev_t* dev) override
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto it = tokens.begin(); it != tokens.end(); ++it)
            if ((*it)->GetDev() == dev) {
                tokens.erase(it);
                return;
            }
    }
    qx::CTokenZarq* OnBus(const std::string& bus)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& t : tokens) {
            const std::string name = t->GetSymbolLink();
            if (name.size() > bus.size() && name.compare(name.size() - bus.size(), bus.size(), bus) == 0)
                return dynamic_cast<qx::CTokenZarq*>(t.get());
        }
        return nullptr;
    }
};

void Print(const char* what, CK_RV rv) { std::printf("%s=%lX\n", what, static_cast<unsigned long>(rv)); }

int Files(qx::CTokenZarq* t)
{
    Print("select-adf", t->SelectFile(qx::kFidADF));
    Print("create", t->CreateFile(0x7001, 2000, 0x90, 0x90, 0x90));
    std::vector<uint8_t> data(1900), back(1900, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
    Print("write", t->WriteBinary(0x7001, 100, data.data(), uint32_t(data.size())));
    Print("read", t->ReadBinary(0x7001, back.data(), 100, uint32_t(back.size())));
    std::printf("same=%d\n", data == back ? 1 : 0);
    uint32_t size = 0;
    Print("size", t->GetFileSize(0x7001, &size));
    std::printf("filesize=%u\n", size);
    Print("create2", t->CreateFile(0x7002, 16, 0x90, 0x90, 0x90));
    Print("recreate", t->CreateFile(0x7001, 32, 0x90, 0x90, 0x90));
    std::vector<uint16_t> fids;
    Print("list", t->GetFileList(fids));
    std::printf("fids=");
    for (uint16_t f : fids) std::printf("%04X ", f);
    std::printf("\n");
    Print("delete", t->DeleteFile(0x7002));
    Print("delete-missing", t->DeleteFile(0x7002));
    Print("delete-slot", t->DeleteFile(0x0512));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    BusSink sink;
    std::unique_ptr<qx::ReaderContext> ctx(new qx::ReaderContext(&sink));
    if (ctx->PopulateAll() != 0) return 3;
    qx::CTokenZarq* t = sink.OnBus(std::string(":") + argv[2]);
    if (t == nullptr) {
        std::fprintf(stderr, "no token on bus %s\n", argv[2]);
        return 4;
    }
    int rc = 0;
    if (mode == "idle") {
        // Only the bring-up of the reader (which powers the card again).
    } else if (mode == "connect") {
        CK_RV rv = t->Lock();
        if (rv == CKR_OK) {
            rv = t->ConnectAndSetenv();
            t->Unlock();
        }
        Print("connect", rv);
        std::printf("sm=%d kind=%d fips=%d buf=%u fp=%d\n", t->SmOn(), t->CipherKind(), t->FipsKdf(), t->BufSize(),
                    t->IsFingerprintToken());
    } else if (mode == "command") {
        Print("command", t->SelectFile(qx::kFidADF));
        Print("again", t->SelectFile(qx::kFidADF));
    } else if (mode == "pki") {
        t->SetInPkiInit(true);
        Print("command", t->SelectFile(qx::kFidADF));
    } else if (mode == "files") {
        rc = Files(t);
    } else if (mode == "random" && argc > 3) {
        std::vector<uint8_t> out(std::strtoul(argv[3], nullptr, 10));
        Print("random", t->GenerateRandom(out.data(), out.size()));
        std::printf("bytes=");
        for (uint8_t b : out) std::printf("%02X", b);
        std::printf("\n");
    } else if (mode == "sharekey") {
        uint8_t material[32] = {1, 2, 3};
        const uint8_t before[32] = {1, 2, 3};
        Print("prepare", t->PrepareSensitiveData(material, sizeof(material)));
        std::printf("state=%d changed=%d\n", int(t->GetShareKeyState()),
                    std::memcmp(material, before, sizeof(material)) != 0 ? 1 : 0);
    } else if (mode == "read") {
        uint8_t buf[64];
        Print("select-adf", t->SelectFile(qx::kFidADF));
        Print("create", t->CreateFile(0x7003, sizeof(buf), 0x90, 0x90, 0x90));
        Print("read", t->ReadBinary(0x7003, buf, 0, sizeof(buf)));
    } else if (mode == "session" && argc > 3) {
        uint8_t buf[64];
        Print("select-adf", t->SelectFile(qx::kFidADF));
        Print("create", t->CreateFile(0x7003, sizeof(buf), 0x90, 0x90, 0x90));
        Print("before", t->ReadBinary(0x7003, buf, 0, sizeof(buf)));
        std::printf("ready\n");
        std::fflush(stdout);
        for (int i = 0; i < 1000 && access(argv[3], F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Print("after", t->ReadBinary(0x7003, buf, 0, sizeof(buf)));
        Print("after2", t->WriteBinary(0x7003, 0, buf, sizeof(buf)));
    } else {
        rc = 2;
    }
    std::fflush(stdout);
    ctx.reset();
    return rc;
}
