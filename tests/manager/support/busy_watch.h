// Which of the manager's slow module calls ran without the busy cursor: while
// a BusyWatch lives, the manager's function list is a copy whose entries that
// can take seconds on a slow reader note wxIsBusy() before they go on.
//
//   guitest::BusyWatch watch;
//   ... drive a dialog ...
//   EXPECT_EQ(watch.Idle(), "");
#pragma once

#include <string>
#include <vector>

namespace guitest {

class BusyWatch {
public:
    BusyWatch();
    ~BusyWatch();
    BusyWatch(const BusyWatch&) = delete;
    BusyWatch& operator=(const BusyWatch&) = delete;

    // The watched calls the window thread made ("C_Login", ...), in order.
    const std::vector<std::string>& Calls() const;
    // Those of them made without the busy cursor, blank-separated; "" when none.
    std::string Idle() const;
};

}  // namespace guitest
