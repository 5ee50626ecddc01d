// Refusal of a certificate that is already on the token.
#include "manager/core/import/duplicate_check.h"

#include <cstring>

#include "share/source/multilang/multilang.h"

namespace mgr {

bool SaveSameCert2Token(const vvCertValue& cache, const unsigned char* der, size_t len, MessageSink& sink,
                        bool& duplicate)
{
    duplicate = false;
    for (const CertBytes& value : cache) {
        // Lengths first, then bytes; a zero-length input matches an empty cached value without
        // memcmp, and the first match ends the scan, so only one message appears.
        if (value.size() == len && (len == 0 || std::memcmp(value.data(), der, len) == 0)) {
            sink.ShowMessage(kMsgCertificateExists, arune::Tr(kMsgCertificateExists, kMsgCertificateExistsText));
            duplicate = true;
            return false;
        }
    }
    return true;
}

}  // namespace mgr
