// Slot table, token insertion and removal, event routing and notifications.
#include "common/p11/slot_manager.h"

#include "common/monitor/qx_dev.h"
#include "common/monitor/reader_context.h"
#include "platform/debug_line.h"
#include "token/itoken.h"

namespace qx {
namespace {

// Process-wide, so that a slot manager made after another one never repeats
// a value the session manager already saw.
std::atomic<uint64_t> g_tableChanges{1};

}  // namespace

uint64_t SlotManager::TableChanges() { return g_tableChanges.load() + DevicesFoundGone(); }

SlotManager::SlotManager(SlotManagerOptions options) : options_(options) {}

SlotManager::~SlotManager() { Destroy(); }

CK_RV SlotManager::Initialize()
{
    {
        ThreadMutexHolder hold(&mutex_);
        if (slots_.count(1) == 0) slots_[1] = std::make_shared<Slot>(nullptr);
    }
    return CKR_OK;
}

void SlotManager::StartNotifications()
{
    if (!options_.notifications || notifying_) return;
    std::lock_guard<std::mutex> hold(notifyLock_);
    if (notifying_ || stopped_) return;
    // Kept when it cannot register: the others must still hear this
    // program's changes (a PIN change above all).
    if (!notify_) notify_.reset(new CProcessNotify);
    sending_ = true;
    if (notify_->Init(this) != 0) {
        DebugLine(
            "cannot register for the other processes' notifications: this program is not told of their changes "
            "(a PIN change made elsewhere does not log it off); its own changes still reach them");
        return;
    }
    notifying_ = true;
}

bool SlotManager::Start()
{
    if (!options_.readers) return true;
    // The first poll reports through OnInsert and OnRemove, which never take
    // this lock.
    std::lock_guard<std::mutex> hold(readersLock_);
    // A call still under way when the stop at exit or unload came finds the
    // slots as they are: a new monitor's first poll would wait for the device
    // lock the caller may hold, while the stop waits for that caller.
    if (stopped_) return false;
    if (!readers_) readers_.reset(new ReaderContext(this));
    return readers_->PopulateAll() == 0;
}

void SlotManager::StopThreads()
{
    stopped_ = true;
    CancelWait4SlotEvent();
    // The monitor and the receiver call into this object: stop them first.
    // The monitor is asked first and ends while the receiver is stopped, so
    // an exit waits for the two at once.
    std::unique_ptr<ReaderContext> readers;
    {
        std::lock_guard<std::mutex> hold(readersLock_);
        readers = std::move(readers_);
    }
    if (readers) readers->RequestStop();
    std::unique_ptr<CProcessNotify> notify;
    {
        std::lock_guard<std::mutex> hold(notifyLock_);
        notifying_ = false;
        sending_ = false;
        notify = std::move(notify_);
    }
    notify.reset();
    readers.reset();
}

void SlotManager::Destroy()
{
    StopThreads();
    std::map<uint32_t, std::shared_ptr<Slot>> slots;
    {
        ThreadMutexHolder hold(&mutex_);
        slots.swap(slots_);
    }
    ++g_tableChanges;
}

std::shared_ptr<Slot> SlotManager::GetSlot(CK_SLOT_ID id) const
{
    if (id > 0xFFFFFFFFul) return nullptr;
    ThreadMutexHolder hold(&mutex_);
    auto it = slots_.find(uint32_t(id));
    return it != slots_.end() ? it->second : nullptr;
}

void SlotManager::FindSlots(const std::function<bool(const Slot&)>& predicate, std::vector<uint32_t>* ids) const
{
    ThreadMutexHolder hold(&mutex_);
    for (const auto& entry : slots_) {
        if (predicate(*entry.second)) ids->push_back(entry.first);
    }
}

std::function<bool(const Slot&)> SlotManager::SlotFind(bool tokenPresent)
{
    return [tokenPresent](const Slot& slot) { return !tokenPresent || slot.IsTokenPresent(); };
}

std::function<bool(const Slot&)> SlotManager::BySymbolLink(const std::string& link)
{
    return [link](const Slot& slot) { return slot.IsTokenPresent() && slot.GetSymbolLink() == link; };
}

uint32_t SlotManager::GetSlotID(const std::string& link) const
{
    std::vector<uint32_t> ids;
    FindSlots(BySymbolLink(link), &ids);
    return ids.empty() ? 0 : ids.front();
}

bool SlotManager::OnInsert(qx_dev_t* device, unsigned long* slotId)
{
    StartNotifications();
    ThreadMutexHolder hold(&mutex_);
    for (const auto& entry : slots_) {
        if (entry.second->IsSame(device)) {
            if (slotId != nullptr) *slotId = entry.first;
            return false;
        }
    }
    uint32_t id = 0;
    for (const auto& entry : slots_) {
        if (!entry.second->IsTokenPresent()) {
            id = entry.first;
            break;
        }
    }
    if (id == 0) {
        id = 1;
        while (slots_.count(id) != 0) ++id;
    }
    ISlotToken* token = TokenFactory::CreateToken(device);
    if (token == nullptr) return false;
    slots_[id] = std::make_shared<Slot>(token);
    ++g_tableChanges;
    if (slotId != nullptr) *slotId = id;
    events_.NewEvent(id, kEventInserted, 0);
    auxEvents_.NewEvent(id, kEventInserted, 0);
    return true;
}

void SlotManager::OnRemove(qx_dev_t* device)
{
    std::shared_ptr<Slot> old;
    {
        ThreadMutexHolder hold(&mutex_);
        for (auto& entry : slots_) {
            if (entry.second->IsSame(device)) {
                old = entry.second;
                entry.second = std::make_shared<Slot>(nullptr);
                ++g_tableChanges;
                events_.NewEvent(entry.first, kEventRemoved, 0);
                auxEvents_.NewEvent(entry.first, kEventRemoved, 0);
                break;
            }
        }
    }
    // `old` (with its token and device) goes when its last user lets it go.
}

void SlotManager::OnNotify(const std::string& link, uint32_t event, uint32_t value)
{
    switch (event) {
        case kEventObjectAdded:
        case kEventObjectRemoved:
        case kEventObjectChanged:
            BroadcastThreadEvent(link, event, kEventValueAnnounced);
            return;
        case kEventPinChanged:
        case kEventPinLocked: {
            std::vector<uint32_t> ids;
            FindSlots(BySymbolLink(link), &ids);
            if (!ids.empty()) {
                if (auto slot = GetSlot(ids.front())) slot->RequestLogOff();
            }
            BroadcastThreadEvent(link, event, kEventValueAnnounced);
            return;
        }
        case kEventLowLevelInitOk: {
            std::vector<uint32_t> ids;
            FindSlots(BySymbolLink(link), &ids);
            if (!ids.empty()) {
                if (auto slot = GetSlot(ids.front())) slot->RequestReload();
            }
            BroadcastThreadEvent(link, event, value);
            return;
        }
        default:
            break;
    }
    const bool passedOn = event == 8 || event == kEventLoginFailed || event == 10 ||
                          (event >= 256 && event <= 273 && event != kEventLowLevelInitOk);
    if (passedOn) BroadcastThreadEvent(link, event, value);
}

namespace {

// The events a process that missed them still acts on, by kind (the index);
// every program of the user numbers them alike.
constexpr uint32_t kMissedKindEvents[] = {
    kEventPinChanged,    kEventPinLocked,     kEventLowLevelInitOk, kEventObjectAdded,
    kEventObjectRemoved, kEventObjectChanged, kEventInitTokenOk,    kEventBlankOk,
};
constexpr uint32_t kMissedKinds = sizeof kMissedKindEvents / sizeof kMissedKindEvents[0];
static_assert(kMissedKinds <= kNotifyKinds, "the notification segment holds so many kinds");

}  // namespace

uint32_t SlotManager::KindOf(uint32_t event) const
{
    for (uint32_t kind = 0; kind < kMissedKinds; ++kind) {
        if (kMissedKindEvents[kind] == event) return kind;
    }
    return kNotifyNoKind;
}

void SlotManager::OnMissed(uint32_t kind)
{
    if (kind >= kMissedKinds) return;
    std::vector<std::string> links;
    std::vector<uint32_t> ids;
    FindSlots(
        [&links](const Slot& slot) {
            if (slot.IsTokenPresent()) links.push_back(slot.GetSymbolLink());
            return false;
        },
        &ids);
    // The value went with the message: a PIN or object event is announced
    // without one anyway.
    for (const std::string& link : links) OnNotify(link, kMissedKindEvents[kind], 0);
}

CK_RV SlotManager::Wait4SlotEvent(bool block, uint32_t* slot)
{
    SlotEvent e{};
    CK_RV rv = events_.Wait4SlotEvent(block, &e);
    if (rv == CKR_OK) *slot = e.slot;
    return rv;
}

CK_RV SlotManager::Wait4SlotEventEx(bool block, uint32_t* slot, uint32_t* event, uint32_t* value)
{
    for (;;) {
        SlotEvent e{};
        CK_RV rv = auxEvents_.Wait4SlotEvent(block, &e);
        if (rv != CKR_OK) return rv;
        const bool announced =
            e.value == kEventValueAnnounced &&
            (e.event == kEventObjectAdded || e.event == kEventObjectRemoved || e.event == kEventObjectChanged);
        if (!announced) {
            *slot = e.slot;
            *event = e.event;
            *value = e.value;
            return CKR_OK;
        }
        // Bring the objects up to date; that queues the events with handles.
        if (auto target = GetSlot(e.slot)) {
            if (target->Lock() == CKR_OK) {
                LockSlotHolder unlock(target.get());
                target->CheckUpdate();
            }
        }
    }
}

void SlotManager::CancelWait4SlotEvent()
{
    events_.CancelWait4SlotEvent();
    auxEvents_.CancelWait4SlotEvent();
}

void SlotManager::ResumeWait4SlotEvent()
{
    events_.ResumeWait4SlotEvent();
    auxEvents_.ResumeWait4SlotEvent();
}

void SlotManager::BroadcastThreadEvent(const std::string& link, uint32_t event, uint32_t value)
{
    auxEvents_.NewEvent(GetSlotID(link), event, value);
}

uint32_t SlotManager::BroadcastProcessEvent(const std::string& link, uint32_t event, uint32_t value, bool local)
{
    if (local) BroadcastThreadEvent(link, event, value);
    if (!sending_) return 0;
    std::lock_guard<std::mutex> hold(notifyLock_);
    return notify_ ? notify_->Send(link, event, value) : 0;
}

}  // namespace qx
