// mgrprobe: the manager's core on the real module, driven by commands on
// stdin with one answer line each on stdout. It loads the module the
// manager's way, prints the model, logs in, lists objects, and with "watch"
// runs both watcher loops; "next" answers with the next posted event (one
// line per insertion, removal and time-out), waiting for it.
//
// Commands: model | login SLOT PIN | logout SLOT | objects SLOT |
//           timeout SLOT MS | watch | next | quit
// Parts of one answer are separated by " | ".
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "manager/core/aux_list.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"

namespace {

void Say(const std::string& line)
{
    // Flushes each answer at once, so a test reading the pipe sees it without waiting for the
    // probe to exit.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Events posted by the watcher threads, answered one per "next".
class EventQueue {
public:
    // Called from the watcher threads; it notifies after releasing the lock, so the woken Pop does
    // not block on a held mutex.
    void Push(std::string line)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_one();
    }
    std::string Pop()
    {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate guards against spurious wakeups; "next" blocks until an event is posted,
        // or forever if none ever is.
        changed_.wait(guard, [this] { return !lines_.empty(); });
        std::string line = lines_.front();
        lines_.pop_front();
        return line;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
};

std::string Hex(unsigned long v)
{
    char text[32];
    // CK_RV codes and flag words print in hex; 0x101 prints as "0x101".
    std::snprintf(text, sizeof text, "0x%lx", v);
    return text;
}

std::string SlotLine(CMgr_Slot& slot)
{
    // The snapshot's fields are read once, while the versions and the GetTokenRetStrInfo strings
    // come from the slot directly.
    const SlotSnapshot s = slot.Snapshot();
    std::ostringstream out;
    out << "slot " << s.slotID << " desc=[" << s.slotDescription << "] present=" << s.tokenPresent
        << " recognized=" << s.tokenRecognized << " flags=" << Hex(s.slotFlags) << " hw=" << slot.SlotHardwareVersion()
        << " fw=" << slot.SlotFirmwareVersion();
    // Token fields are printed only when a token is present.
    if (s.tokenPresent) {
        out << " label=[" << s.tokenLabel << "] model=[" << s.tokenModel << "] serial=[" << s.tokenSerial
            << "] manufacturer=[" << slot.GetTokenRetStrInfo(11) << "] token_hw=" << slot.GetTokenRetStrInfo(16)
            << " token_fw=" << slot.GetTokenRetStrInfo(17) << " token_flags=" << Hex(s.tokenFlags)
            << " rsa=" << s.rsaMinKeySize << "-" << s.rsaMaxKeySize;
    }
    return out.str();
}

std::string ModelLine(CMgr_SlotMgr& mgr)
{
    std::string line;
    // Slots follow the order of SlotIds and are joined with " | "; with no slots the answer is "no
    // slots".
    for (CK_SLOT_ID id : mgr.SlotIds()) line += (line.empty() ? "" : " | ") + SlotLine(*mgr.GetSlot(id));
    return line.empty() ? "no slots" : line;
}

CMgr_Slot* SlotArg(CMgr_SlotMgr& mgr, std::istringstream& in)
{
    CK_SLOT_ID id = 0;
    in >> id;
    CMgr_Slot* slot = mgr.GetSlot(id);
    // A missing slot gets its answer here, and callers then skip the command, so each command
    // still prints exactly one line.
    if (slot == nullptr) Say("no slot " + std::to_string(id));
    return slot;
}

// Runs on a watcher thread; the slot's state is read when the event is posted, not when "next"
// asks for it.
void Post(EventQueue& events, CMgr_SlotMgr& mgr, CK_SLOT_ID id, SlotEventKind kind)
{
    CMgr_Slot* slot = mgr.GetSlot(id);
    std::ostringstream out;
    if (kind == SlotEventKind::SlotEvent) {
        out << "event slot " << id << " present=" << (slot != nullptr && slot->TokenPresent());
    } else {
        out << "timeout slot " << id << " loggedin=" << (slot != nullptr && slot->IsLoginAsUser());
    }
    events.Push(out.str());
}

}  // namespace

int main()
{
    p11Func = GetP11Func();
    // With no module or no slot list, the probe prints one line and exits with 255 before reading
    // any commands.
    if (p11Func == nullptr) {
        Say("no module");
        return 255;
    }
    CMgr_SlotMgr& mgr = GetMgr_SlotMgr();
    if (!mgr.Initialize()) {
        Say("no slot list");
        return 255;
    }
    EventQueue events;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "model") {
            Say(ModelLine(mgr));
        } else if (cmd == "login") {
            CMgr_Slot* slot = SlotArg(mgr, in);
            std::string pin;
            in >> pin;
            if (slot == nullptr) continue;
            const CK_RV rv = slot->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
            Say("login rv=" + Hex(rv) + " loggedin=" + std::to_string(slot->IsLoginAsUser()));
        } else if (cmd == "logout") {
            if (CMgr_Slot* slot = SlotArg(mgr, in)) Say("logout rv=" + Hex(slot->LogoutUser()));
        } else if (cmd == "objects") {
            CMgr_Slot* slot = SlotArg(mgr, in);
            if (slot == nullptr) continue;
            // "ok" reports LoadTokenData's result; the objects listed after it are whatever
            // Objects holds.
            const bool ok = slot->LoadTokenData();
            std::string answer = "objects ok=" + std::to_string(ok);
            for (const MGR_P11_OBJ& o : slot->Objects()) {
                std::string id;
                // The id bytes are printed as pairs of lowercase hex digits.
                for (unsigned char b : o.id) {
                    char two[3];
                    std::snprintf(two, sizeof two, "%02x", b);
                    id += two;
                }
                answer += " | class=" + std::to_string(o.ulClass) + " id=" + id + " label=[" + o.label + "]";
            }
            Say(answer);
        } else if (cmd == "timeout") {
            CMgr_Slot* slot = SlotArg(mgr, in);
            CK_ULONG ms = 0;
            in >> ms;
            if (slot == nullptr) continue;
            // The timeout goes through the auxiliary list's entry; without it the answer is
            // CKR_FUNCTION_NOT_SUPPORTED, so a line is still printed.
            auto set = mgr::AuxEntryOf<mgr::E_SetTokenTimeout_t>(GetP11AuxFunc(), mgr::kAuxSetTokenTimeout);
            Say("timeout rv=" + Hex(set != nullptr ? set(slot->SlotId(), ms) : CKR_FUNCTION_NOT_SUPPORTED));
        } else if (cmd == "watch") {
            auto post = [&events, &mgr](CK_SLOT_ID id, SlotEventKind kind) { Post(events, mgr, id, kind); };
            // Both loops post to the same queue; because of &&, StartTimeOut is not tried when
            // StartMonitor fails.
            Say(std::string("watch ") + (mgr.StartMonitor(post) && mgr.StartTimeOut(post) ? "ok" : "failed"));
        } else if (cmd == "next") {
            Say(events.Pop());
        } else if (cmd == "quit") {
            break;
        } else {
            Say("unknown " + cmd);
        }
    }
    // As the manager does: the watcher threads are not stopped, the module is
    // not finalised.
    std::fflush(stdout);
    // _Exit runs no static destructors or atexit handlers and does not flush stdio, which is why
    // stdout is flushed just before it.
    _Exit(0);
}
