// The installed slot-manager getter behind QXEnv::GetSlotManager.
#include "common/objmgr/slot_services.h"

#include <mutex>

namespace qx {
namespace {

std::mutex& GetterLock()
{
    static std::mutex lock;
    return lock;
}

QXEnv::SlotManagerGetter& Getter()
{
    static QXEnv::SlotManagerGetter getter;
    return getter;
}

}  // namespace

std::shared_ptr<ISlotServices> QXEnv::GetSlotManager()
{
    // The getter is copied under the lock and called after the lock is released. A getter that is
    // replaced meanwhile stays alive for this call, and the lock is never held while it runs.
    SlotManagerGetter getter;
    {
        std::lock_guard<std::mutex> hold(GetterLock());
        getter = Getter();
    }
    return getter ? getter() : nullptr;
}

void QXEnv::SetSlotManagerGetter(SlotManagerGetter getter)
{
    std::lock_guard<std::mutex> hold(GetterLock());
    Getter() = std::move(getter);
}

}  // namespace qx
