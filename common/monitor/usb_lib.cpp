// The process's libusb 0.1, reached through IUsbLib.
#include "common/monitor/usb_lib.h"

#include <sys/stat.h>

#include <cstdlib>

namespace qx {

namespace {

// Each method passes its arguments to the same-named libusb 0.1 call and returns its result
// unchanged.
class SystemUsb : public IUsbLib {
public:
    void Init() override { usb_init(); }
    int FindBusses() override { return usb_find_busses(); }
    int FindDevices() override { return usb_find_devices(); }
    struct usb_bus* GetBusses() override { return usb_get_busses(); }
    usb_dev_handle* Open(struct usb_device* dev) override { return usb_open(dev); }
    int Close(usb_dev_handle* h) override { return usb_close(h); }
    int Reset(usb_dev_handle* h) override { return usb_reset(h); }
    int DetachKernelDriver(usb_dev_handle* h, int ifc) override { return usb_detach_kernel_driver_np(h, ifc); }
    int ClaimInterface(usb_dev_handle* h, int ifc) override { return usb_claim_interface(h, ifc); }
    int ReleaseInterface(usb_dev_handle* h, int ifc) override { return usb_release_interface(h, ifc); }
    int BulkWrite(usb_dev_handle* h, int ep, const char* bytes, int size, int timeoutMs) override
    {
        return usb_bulk_write(h, ep, bytes, size, timeoutMs);
    }
    int BulkRead(usb_dev_handle* h, int ep, char* bytes, int size, int timeoutMs) override
    {
        return usb_bulk_read(h, ep, bytes, size, timeoutMs);
    }
    int ResetEp(usb_dev_handle* h, unsigned int ep) override { return usb_resetep(h, ep); }
    int ClearHalt(usb_dev_handle* h, unsigned int ep) override { return usb_clear_halt(h, ep); }
    std::string NodePath(const struct usb_device* dev) override
    {
        // Folder, bus directory name and device file name, for example /dev/bus/usb/001/004.
        return DevicesFolder() + "/" + dev->bus->dirname + "/" + dev->filename;
    }

private:
    // Where libusb 0.1 finds the nodes, looked up in its own order.
    static std::string DevicesFolder()
    {
        // secure_getenv returns null in secure-execution processes such as setuid ones, so the
        // variable is not honoured there; an empty value is ignored too.
        if (const char* set = secure_getenv("USB_DEVFS_PATH"); set != nullptr && set[0] != '\0') return set;
        struct stat st;
        // /dev/bus/usb only when it exists and is a directory; otherwise /proc/bus/usb.
        if (stat("/dev/bus/usb", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/bus/usb";
        return "/proc/bus/usb";
    }
};

}  // namespace

IUsbLib& SystemUsbLib()
{
    // A function-local static, built on first use with thread-safe initialisation, so the whole
    // process shares one instance.
    static SystemUsb usb;
    return usb;
}

}  // namespace qx
