// The shared directory-backed card token, seen from this folder's tests.
#pragma once

#include "tests/support/fake_card_token.h"

namespace qx {
namespace store_test {
using namespace card_fake;
}  // namespace store_test
}  // namespace qx
