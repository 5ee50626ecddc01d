// Internal to platform/: small System V helpers shared by the mutex, event
// and segment code (mode of every object, state reads, the open-time poll).
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <string>

namespace qx {
namespace sysv {

// Objects are private to their owner: another user can neither read a token's
// cached files nor hold its locks.
constexpr int kMode = 0600;

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

int GetVal(int semId);
bool SetVal(int semId, int value);
bool RemoveSem(int semId);
// Marks a freshly initialised semaphore as operated on (sets sem_otime), so
// openers stop their initialisation poll at once.
void Touch(int semId);
// Waits up to 100 x 20 us for the creator to have operated on the semaphore.
bool PollInitialised(int semId);
// Debug line for an object that exists but refuses access (another user's).
void ReportAccess(const char* kind, const std::string& name, int error);

}  // namespace sysv
}  // namespace qx
