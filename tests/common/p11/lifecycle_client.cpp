// A Cryptoki application for the module's life-cycle tests: loads and unloads
// the module given as its argument in one process and answers one line of
// "key=value" words per command read from standard input:
//   load | fin | unload           dlopen and C_Initialize, C_Finalize, dlclose
//   cycles N                      N times: dlopen, C_Initialize, a token present, C_Finalize, dlclose
//   fds | tasks | rss             open descriptors, threads, resident kilobytes of this process
//   claim                         whether interface 0 of the first reader can be claimed now
//   tokeninfo SLOT
//   loop tokeninfo|label SLOT     calls in a loop on a second thread, until
//   stop                          reports calls, failures, the slowest call and, for
//                                 labels, the last label written and the last one tried
#include <dirent.h>
#include <dlfcn.h>
#include <usb.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/p11/aux_list.h"
#include "platform/cryptoki.h"

namespace {

const char* g_path = nullptr;
void* g_module = nullptr;
CK_FUNCTION_LIST* g_f = nullptr;
qx::AUX_FUNC_LIST* g_aux = nullptr;

int Entries(const char* dir)
{
    int n = 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

CK_RV Load()
{
    g_module = dlopen(g_path, RTLD_NOW | RTLD_LOCAL);
    if (g_module == nullptr) return CKR_GENERAL_ERROR;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_module, "C_GetFunctionList"));
    auto getAux = reinterpret_cast<CK_RV (*)(qx::AUX_FUNC_LIST**)>(dlsym(g_module, "E_GetAuxFunctionList"));
    if (getList == nullptr || getList(&g_f) != CKR_OK || getAux == nullptr || getAux(&g_aux) != CKR_OK)
        return CKR_GENERAL_ERROR;
    return g_f->C_Initialize(nullptr);
}

CK_RV Unload()
{
    const int rc = dlclose(g_module);
    g_module = nullptr;
    g_f = nullptr;
    g_aux = nullptr;
    return rc == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

// Claims and releases interface 0 of the first reader on the bus: 0 when it
// was free, -16 when some handle holds it.
int TryClaim()
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        if (bus->devices == nullptr) continue;
        usb_dev_handle* h = usb_open(bus->devices);
        if (h == nullptr) return -19;
        const int rc = usb_claim_interface(h, 0);
        if (rc == 0) usb_release_interface(h, 0);
        usb_close(h);
        return rc;
    }
    return -19;
}

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string Trimmed(const unsigned char* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

struct Loop {
    std::thread thread;
    std::atomic<bool> stop{false};
    unsigned calls = 0, failed = 0;
    long slowestMs = 0;
    int lastOk = -1, lastTried = -1;

    void Run(bool labels, CK_SLOT_ID slot)
    {
        using SetLabel = CK_RV (*)(CK_SLOT_ID, CK_USER_TYPE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR);
        auto setLabel = reinterpret_cast<SetLabel>(g_aux->functions[qx::kAuxSetTokenLabel]);
        for (int i = 0; !stop; ++i) {
            char label[32];
            std::snprintf(label, sizeof label, "L%06d", i);
            const auto start = std::chrono::steady_clock::now();
            CK_RV rv;
            if (labels) {
                lastTried = i;
                rv = setLabel(slot, CKU_USER, nullptr, 0, reinterpret_cast<CK_BYTE_PTR>(label));
                if (rv == CKR_OK) lastOk = i;
            } else {
                CK_TOKEN_INFO info{};
                rv = g_f->C_GetTokenInfo(slot, &info);
            }
            const long ms =
                long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count());
            slowestMs = std::max(slowestMs, ms);
            ++calls;
            failed += rv != CKR_OK;
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    g_path = argv[1];
    Loop loop;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        CK_RV rv = CKR_OK;
        if (cmd == "load") {
            rv = Load();
        } else if (cmd == "fin") {
            rv = g_f->C_Finalize(nullptr);
        } else if (cmd == "unload") {
            rv = Unload();
        } else if (cmd == "cycles") {
            int n = 0;
            in >> n;
            for (int i = 0; i < n && rv == CKR_OK; ++i) {
                rv = Load();
                CK_ULONG present = 0;
                if (rv == CKR_OK) rv = g_f->C_GetSlotList(CK_TRUE, nullptr, &present);
                if (rv == CKR_OK && present == 0) rv = CKR_TOKEN_NOT_PRESENT;
                if (g_f != nullptr && g_f->C_Finalize(nullptr) != CKR_OK && rv == CKR_OK) rv = CKR_GENERAL_ERROR;
                if (g_module != nullptr && Unload() != CKR_OK && rv == CKR_OK) rv = CKR_GENERAL_ERROR;
            }
        } else if (cmd == "fds") {
            out << " fds=" << Entries("/proc/self/fd") - 1;  // less the listing's own
        } else if (cmd == "tasks") {
            out << " tasks=" << Entries("/proc/self/task");
        } else if (cmd == "rss") {
            out << " rss=" << ResidentKb();
        } else if (cmd == "claim") {
            out << " claim=" << TryClaim();
        } else if (cmd == "tokeninfo") {
            CK_SLOT_ID slot = 0;
            in >> slot;
            CK_TOKEN_INFO info{};
            rv = g_f->C_GetTokenInfo(slot, &info);
            out << " label=" << Trimmed(info.label, sizeof info.label);
        } else if (cmd == "loop") {
            std::string what;
            CK_SLOT_ID slot = 0;
            in >> what >> slot;
            loop.stop = false;
            loop.thread = std::thread([&loop, what, slot] { loop.Run(what == "label", slot); });
        } else if (cmd == "stop") {
            loop.stop = true;
            loop.thread.join();
            out << " calls=" << loop.calls << " failed=" << loop.failed << " slowest_ms=" << loop.slowestMs
                << " last_ok=" << loop.lastOk << " last_tried=" << loop.lastTried;
            loop.calls = loop.failed = 0;
            loop.slowestMs = 0;
            loop.lastOk = loop.lastTried = -1;
        } else {
            rv = CKR_FUNCTION_NOT_SUPPORTED;
        }
        std::cout << "rv=" << std::hex << rv << std::dec << out.str() << std::endl;
    }
    return 0;
}
