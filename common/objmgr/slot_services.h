// The slot manager's services that the object and container managers call:
// announcing object changes to other processes and to this process's
// waiting threads. The PKCS#11 layer's slot manager implements it and
// installs the getter once; without one the managers report failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qx {

// Event numbers the managers send (values: see each call).
namespace obj_event {
constexpr uint32_t kAdded = 3;
constexpr uint32_t kRemoved = 4;
constexpr uint32_t kChanged = 5;
constexpr uint32_t kStoreBegin = 259;
constexpr uint32_t kStoreSucceeded = 260;
constexpr uint32_t kStoreFailed = 261;
}  // namespace obj_event

class ISlotServices {
public:
    virtual ~ISlotServices() = default;
    // To the other processes (and, when alsoHere, first to this process's
    // waiters); the result is ignored by every caller.
    virtual uint32_t BroadcastProcessEvent(const std::string& symbolLink, uint32_t event, uint32_t value,
                                           bool alsoHere) = 0;
    // To this process's threads waiting through the auxiliary wait.
    virtual void BroadcastThreadEvent(const std::string& symbolLink, uint32_t event, uint32_t value) = 0;
};

class QXEnv {
public:
    using SlotManagerGetter = std::function<std::shared_ptr<ISlotServices>()>;
    // The process's slot manager when it exists, or empty when none is
    // installed or there is none. Asked with a slot locked: the getter never
    // makes one nor waits for the reader monitor.
    static std::shared_ptr<ISlotServices> GetSlotManager();
    // Installs (or, with an empty function, removes) the getter.
    static void SetSlotManagerGetter(SlotManagerGetter getter);
};

}  // namespace qx
