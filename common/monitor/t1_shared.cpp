// Per-reader T=1 sequence state in shared memory, so that a process resumes
// with the sequence numbers the card really expects after other processes
// exchanged with it or powered it up.
#include "common/monitor/t1_shared.h"

#include <cstring>

#include "platform/share_mem.h"

namespace qx {

namespace {
// The segment is larger than the 24-byte record it holds.
constexpr uint32_t T1_SHARED_SIZE = 64;
}

struct T1SharedState::Impl {
    CShareMem segment;
    bool attached = false;
    bool tried = false;
};

T1SharedState::T1SharedState(std::string devName) : name_(std::string(T1_SHARED_PREFIX) + devName), impl_(new Impl) {}

T1SharedState::~T1SharedState() = default;

T1SharedRecord* T1SharedState::Record()
{
    // Attaching is tried once per object; after a failure every call uses `local_` for the
    // object's lifetime.
    if (!impl_->attached && !impl_->tried) {
        impl_->tried = true;
        uint32_t r = impl_->segment.Open(name_, T1_SHARED_SIZE);
        // An existing segment is opened first and created only when opening fails. If another
        // process creates it in between, that segment is opened.
        if (r != QX_IPC_OK && r != QX_IPC_EXISTS) {
            r = impl_->segment.Create(name_, T1_SHARED_SIZE);
            if (r == QX_IPC_EXISTS)  // another process created it meanwhile
                r = impl_->segment.Open(name_, T1_SHARED_SIZE);
        }
        impl_->attached = (r == QX_IPC_OK || r == QX_IPC_EXISTS) && impl_->segment.GetData() != nullptr;
    }
    if (impl_->attached) return reinterpret_cast<T1SharedRecord*>(impl_->segment.GetData());
    return &local_;
}

bool T1SharedState::Shared()
{
    Record();
    return impl_->attached;
}

void T1SharedState::Reset(const t1_state_t& t1)
{
    T1SharedRecord* rec = Record();
    // The power-up count continues from a valid record and restarts at 1 otherwise.
    uint32_t generation = rec->magic == T1_SHARED_MAGIC ? rec->generation + 1 : 1;
    T1SharedRecord fresh{};
    fresh.magic = T1_SHARED_MAGIC;
    fresh.state = t1.state;
    fresh.card_ifs = t1.card_ifs;
    fresh.send_seq = t1.send_seq;
    fresh.recv_seq = t1.recv_seq;
    fresh.generation = generation;
    // The whole record, magic included, is written in one copy; `in_exchange` ends up 0 because
    // `fresh` was zero-initialised.
    std::memcpy(rec, &fresh, sizeof(fresh));
}

bool T1SharedState::Load(t1_state_t* t1)
{
    T1SharedRecord* rec = Record();
    // On success `in_exchange` is left set until Store; a process that stops mid-exchange thus
    // makes every later Load fail and forces a power-up.
    if (rec->magic != T1_SHARED_MAGIC || rec->in_exchange != 0) return false;
    t1->state = rec->state;
    t1->card_ifs = rec->card_ifs;
    // Only bit 0 is taken, so a sequence number is always 0 or 1.
    t1->send_seq = rec->send_seq & 1;
    t1->recv_seq = rec->recv_seq & 1;
    rec->in_exchange = 1;
    return true;
}

void T1SharedState::Store(const t1_state_t& t1)
{
    T1SharedRecord* rec = Record();
    rec->state = t1.state;
    rec->card_ifs = t1.card_ifs;
    rec->send_seq = t1.send_seq;
    rec->recv_seq = t1.recv_seq;
    // Clearing `in_exchange` lets the next Load by any process succeed.
    rec->in_exchange = 0;
}

uint32_t T1SharedState::Generation()
{
    T1SharedRecord* rec = Record();
    return rec->magic == T1_SHARED_MAGIC ? rec->generation : 0;
}

bool T1SharedState::IsDead()
{
    T1SharedRecord* rec = Record();
    return rec->magic == T1_SHARED_MAGIC && rec->state == T1_DEAD;
}

}  // namespace qx
