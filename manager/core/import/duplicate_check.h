// Refusal of a certificate that is already on the token.
#pragma once

#include <cstddef>

#include "manager/core/import/import_types.h"

namespace mgr {

// True when `der` may be imported: it equals no value of the cache. A
// duplicate shows message 5033 on `sink` and sets `duplicate`, which is
// cleared first in every case.
bool SaveSameCert2Token(const vvCertValue& cache, const unsigned char* der, size_t len, MessageSink& sink,
                        bool& duplicate);

}  // namespace mgr
