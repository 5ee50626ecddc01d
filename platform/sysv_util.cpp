// System V helpers of platform/.
#include "platform/sysv_util.h"

#include <unistd.h>

#include <cerrno>

#include "platform/debug_line.h"

namespace qx {
namespace sysv {

int GetVal(int semId) { return semctl(semId, 0, GETVAL); }

bool SetVal(int semId, int value)
{
    semun arg;
    arg.val = value;
    return semctl(semId, 0, SETVAL, arg) == 0;
}

bool RemoveSem(int semId) { return semctl(semId, 0, IPC_RMID) == 0; }

void Touch(int semId)
{
    sembuf op = {0, 0, IPC_NOWAIT};
    semop(semId, &op, 1);
}

bool PollInitialised(int semId)
{
    // A creator sets the value and then marks the semaphore operated on. Using
    // it before the mark would let the creator's SETVAL wipe a lock taken in
    // between, so wait for the mark: briefly at first, then up to about a
    // second for a creator that was descheduled; a creator that died before
    // marking leaves a usable semaphore behind.
    for (int i = 0; i < 1100; ++i) {
        semid_ds state{};
        semun arg;
        arg.buf = &state;
        if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
        if (state.sem_otime != 0) return true;
        usleep(i < 100 ? 20 : 1000);
    }
    return true;
}

void ReportAccess(const char* kind, const std::string& name, int error)
{
    if (error == EACCES || error == EPERM) {
        // Each user's objects have keys of their own: only a chance collision
        // of two names' keys gets here.
        DebugLine("%s \"%s\" meets another user's object under the same key; refused", kind, name.c_str());
    }
}

}  // namespace sysv
}  // namespace qx
