// Whether a test may act as other users: start programs under their user and
// group ids and give them files. Being uid 0 does not tell: root of a user
// namespace that maps only the caller (unshare -r) is uid 0 and can do
// neither, and an ordinary user never can. So the tests that need it ask:
//
//   const std::string why = harness::WhyCannotActAs({65534});
//   if (!why.empty()) GTEST_SKIP() << why;
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

namespace harness {

// Empty when this process can become each user of `uids` (drop its groups,
// take their group and user ids) and give a file to them; else why not, in a
// line fit for a skip message. Tries it in short-lived children.
std::string WhyCannotActAs(std::initializer_list<uid_t> uids);

}  // namespace harness
