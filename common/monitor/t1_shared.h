// The T=1 sequence state of one reader, kept in a small shared segment so that
// every process using the reader agrees with the card's single T=1 state.
// Read and written only under the device lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/monitor/t1.h"

namespace qx {

// Layout of the shared record (native byte order, one per reader).
struct T1SharedRecord {
    uint32_t magic;        // T1_SHARED_MAGIC once a bring-up initialised it
    uint32_t in_exchange;  // set while a process is between load and store
    int32_t state;
    uint32_t card_ifs;
    uint8_t send_seq;
    uint8_t recv_seq;
    uint8_t reserved[2];
    uint32_t generation;  // bring-ups of the card so far
};
static_assert(sizeof(T1SharedRecord) == 24, "shared T=1 record layout");

constexpr uint32_t T1_SHARED_MAGIC = 0x31545851;  // "QXT1"
constexpr const char* T1_SHARED_PREFIX = "QX_T1_STATE_";

class T1SharedState {
public:
    explicit T1SharedState(std::string devName);
    ~T1SharedState();
    T1SharedState(const T1SharedState&) = delete;
    T1SharedState& operator=(const T1SharedState&) = delete;

    // After a card power-up: publish the fresh state.
    void Reset(const t1_state_t& t1);
    // Before an exchange: load the card's sequence state into `t1`. False when
    // the card's state is unknown (no record, or an exchange that another
    // process left unfinished): the caller must power the card up again.
    bool Load(t1_state_t* t1);
    // After an exchange (whatever its outcome): publish the state.
    void Store(const t1_state_t& t1);
    // True when the shared record says the T=1 link is dead.
    bool IsDead();
    // The card's power-up count (0 before the first one).
    uint32_t Generation();
    // False when no segment could be attached: the state is then this
    // process's own and each exchange must start with a resynchronisation.
    bool Shared();

private:
    T1SharedRecord* Record();
    std::string name_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    T1SharedRecord local_{};  // used when no segment could be attached
};

}  // namespace qx
