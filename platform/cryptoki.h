// The PKCS#11 standard's records and constants (p11-kit's header) plus this
// module's vendor-defined values, used unchanged by every layer.
#pragma once

#include <p11-kit/pkcs11.h>

// Identifier of the card key file or key slot that holds a token key's material.
#define CKA_VENDOR_KEY_FID 0x80000100UL
// Name of the key container that holds a key or certificate.
#define CKA_CONTAINER_NAME 0x804F5A51UL
