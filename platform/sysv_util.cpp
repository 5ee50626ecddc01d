// System V helpers of platform/.
#include "platform/sysv_util.h"

#include <unistd.h>

#include <cerrno>

#include "platform/debug_line.h"

namespace qx {
namespace sysv {

int GetVal(int semId) { return semctl(semId, 0, GETVAL); }

bool SetVal(int semId, int value) {
    semun arg;
    arg.val = value;
    return semctl(semId, 0, SETVAL, arg) == 0;
}

bool RemoveSem(int semId) { return semctl(semId, 0, IPC_RMID) == 0; }

void Touch(int semId) {
    sembuf op = {0, 0, IPC_NOWAIT};
    semop(semId, &op, 1);
}

bool PollInitialised(int semId) {
    for (int i = 0; i < 100; ++i) {
        semid_ds state{};
        semun arg;
        arg.buf = &state;
        if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
        if (state.sem_otime != 0) return true;
        usleep(20);
    }
    return true;
}

void ReportAccess(const char* kind, const std::string& name, int error) {
    if (error == EACCES || error == EPERM) {
        DebugLine("%s \"%s\" exists but belongs to another user; all processes using the token must run as one user",
                  kind, name.c_str());
    }
}

}  // namespace sysv
}  // namespace qx
