// The libusb 0.1 calls the transport and the bus scan make, behind one
// interface so that tests can stand a scripted reader in for the USB stack.
#pragma once

#include <usb.h>

#include <string>

namespace qx {

class IUsbLib {
public:
    virtual ~IUsbLib() = default;
    // Bus scan (libusb's usb_init, usb_find_busses, usb_find_devices, usb_get_busses).
    virtual void Init() = 0;
    virtual int FindBusses() = 0;
    virtual int FindDevices() = 0;
    virtual struct usb_bus* GetBusses() = 0;
    // One reader's handle; results are libusb's (negative errno on failure).
    virtual usb_dev_handle* Open(struct usb_device* dev) = 0;
    virtual int Close(usb_dev_handle* h) = 0;
    virtual int Reset(usb_dev_handle* h) = 0;
    virtual int DetachKernelDriver(usb_dev_handle* h, int ifc) = 0;
    virtual int ClaimInterface(usb_dev_handle* h, int ifc) = 0;
    virtual int ReleaseInterface(usb_dev_handle* h, int ifc) = 0;
    virtual int BulkWrite(usb_dev_handle* h, int ep, const char* bytes, int size, int timeoutMs) = 0;
    virtual int BulkRead(usb_dev_handle* h, int ep, char* bytes, int size, int timeoutMs) = 0;
    virtual int ResetEp(usb_dev_handle* h, unsigned int ep) = 0;
    virtual int ClearHalt(usb_dev_handle* h, unsigned int ep) = 0;
    // The device node that libusb opens for `dev`: its permissions say who may
    // use the reader, and the one-user claim is locked on it.
    virtual std::string NodePath(const struct usb_device* dev) = 0;
};

// The process's real libusb.
IUsbLib& SystemUsbLib();

}  // namespace qx
