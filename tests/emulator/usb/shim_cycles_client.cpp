// A host that loads and unloads the stand-in libusb given as its argument, as
// a program that loads and unloads a PKCS#11 module does: each load scans the
// bus and opens and closes the first reader. Prints "cycles=N devices=D heap=B",
// B the heap bytes still in use after the last of N cycles beyond those before them.
#include <dlfcn.h>
#include <malloc.h>
#include <usb.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct ShimCalls {
    void (*init)();
    int (*findBusses)();
    int (*findDevices)();
    struct usb_bus* (*getBusses)();
    usb_dev_handle* (*open)(struct usb_device*);
    int (*close)(usb_dev_handle*);
};

template <typename F>
bool Find(void* library, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(library, name));
    return out != nullptr;
}

// One load and unload; the number of devices seen, or -1 when the library
// could not be used.
int Cycle(const char* path)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return -1;
    ShimCalls usb{};
    if (!Find(library, "usb_init", usb.init) || !Find(library, "usb_find_busses", usb.findBusses) ||
        !Find(library, "usb_find_devices", usb.findDevices) || !Find(library, "usb_get_busses", usb.getBusses) ||
        !Find(library, "usb_open", usb.open) || !Find(library, "usb_close", usb.close)) {
        dlclose(library);
        return -1;
    }
    usb.init();
    usb.findBusses();
    usb.findDevices();
    int devices = 0;
    for (struct usb_bus* bus = usb.getBusses(); bus != nullptr; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (devices++ > 0) continue;
            if (usb_dev_handle* handle = usb.open(dev)) usb.close(handle);
        }
    return dlclose(library) == 0 ? devices : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const char* path = argv[1];
    const int cycles = std::atoi(argv[2]);
    // The first cycles bring in the loader's and the allocator's once-only memory.
    const int devices = Cycle(path);
    if (devices < 0) return 1;
    for (int i = 0; i < 3; ++i)
        if (Cycle(path) != devices) return 1;
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < cycles; ++i)
        if (Cycle(path) != devices) return 1;
    const size_t after = mallinfo2().uordblks;
    std::printf("cycles=%d devices=%d heap=%ld\n", cycles, devices, long(after) - long(before));
    return 0;
}
