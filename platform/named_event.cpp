// Named cross-process events on counting System V semaphores. No SEM_UNDO on
// an event (only on a marked event's mark): with it, an event set by a process
// that exits is taken back (lost), one consumed by a process that exits is
// given back (spurious), and one process can carry at most 32767 undo
// operations per semaphore.
#include "platform/named_event.h"

#include <cerrno>
#include <ctime>

#include "platform/crc32.h"
#include "platform/sysv_util.h"

namespace qx {

namespace {

// Semaphore 0 is the event; a marked event's semaphore 1 is its mark.
constexpr unsigned short kMark = 1;

int Create(const std::string& name, int semaphores)
{
    if (name.empty()) return -1;
    const sysv::Found found = sysv::FindOwn(sysv::Kind::kSemaphore, name, sysv::Purpose::kMake);
    if (found.id != -1 || found.freeKey == QX_NO_KEY) return -1;
    int id = semget(found.freeKey, semaphores, IPC_CREAT | IPC_EXCL | sysv::kMode);
    if (id == -1) {
        sysv::ReportCreateError(sysv::Kind::kSemaphore, "event", name, errno);
        return -1;
    }
    if (!sysv::SetVal(id, 0)) return -1;
    sysv::Touch(id);
    return id;
}

}  // namespace

int QX_Event_Create(const std::string& name) { return Create(name, 1); }

int QX_Event_CreateMarked(const std::string& name) { return Create(name, 2); }

bool QX_Event_Mark(int id)
{
    // Setting the value drops every process's undo of the mark: the earlier
    // marker's end no longer lowers it.
    sysv::semun arg;
    arg.val = 0;
    if (semctl(id, kMark, SETVAL, arg) != 0) return false;
    sembuf raise = {kMark, 1, SEM_UNDO};
    return semop(id, &raise, 1) == 0;
}

int QX_Event_MarkerAlive(int id)
{
    semid_ds state{};
    sysv::semun arg;
    arg.buf = &state;
    if (semctl(id, 0, IPC_STAT, arg) != 0 || state.sem_nsems <= kMark) return -1;
    const int mark = semctl(id, kMark, GETVAL);
    return mark < 0 ? -1 : mark > 0 ? 1 : 0;
}

int QX_Event_MarkerPid(int id)
{
    semid_ds state{};
    sysv::semun arg;
    arg.buf = &state;
    if (semctl(id, 0, IPC_STAT, arg) != 0 || state.sem_nsems <= kMark) return -1;
    return semctl(id, kMark, GETPID);
}

int QX_Event_Open(const std::string& name)
{
    if (name.empty()) return -1;
    const int id = sysv::FindOwn(sysv::Kind::kSemaphore, name, sysv::Purpose::kLook).id;
    if (id == -1) return -1;
    if (!sysv::PollInitialised(id)) return -1;
    return id;
}

uint32_t QX_Event_Close(int) { return QX_IPC_OK; }

uint32_t QX_Event_Destroy(int id)
{
    if (id == -1) return QX_IPC_OK;
    return sysv::RemoveSem(id) ? QX_IPC_OK : QX_IPC_SYS_ERROR;
}

uint32_t QX_Event_ReMove(const std::string& name)
{
    if (name.empty()) return QX_IPC_NO_KEY;
    const sysv::Found found = sysv::FindOwn(sysv::Kind::kSemaphore, name, sysv::Purpose::kLook);
    if (found.id == -1) return found.Missing() ? QX_IPC_MISSING : QX_IPC_SYS_ERROR;
    return sysv::RemoveSem(found.id) ? QX_IPC_OK : QX_IPC_SYS_ERROR;
}

uint32_t QX_SetEvent(int id)
{
    sembuf op = {0, 1, 0};
    return semop(id, &op, 1) == 0 ? QX_IPC_OK : QX_IPC_SYS_ERROR;
}

uint32_t QX_SetEventIfClear(int id)
{
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}};
    if (semop(id, ops, 2) == 0) return QX_IPC_OK;
    return errno == EAGAIN ? QX_IPC_EXISTS : QX_IPC_SYS_ERROR;
}

uint32_t QX_WaitForSingleObject(int id)
{
    sembuf op = {0, -1, 0};
    return semop(id, &op, 1) == 0 ? QX_IPC_OK : QX_IPC_SYS_ERROR;
}

uint32_t QX_WaitForSingleObjectTimeout(int id, uint32_t timeoutMs)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long deadlineNs = now.tv_sec * 1000000000LL + now.tv_nsec + timeoutMs * 1000000LL;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long leftNs = deadlineNs - (now.tv_sec * 1000000000LL + now.tv_nsec);
        if (leftNs < 0) leftNs = 0;
        timespec left{static_cast<time_t>(leftNs / 1000000000LL), static_cast<long>(leftNs % 1000000000LL)};
        sembuf op = {0, -1, 0};
        if (semtimedop(id, &op, 1, &left) == 0) return QX_IPC_OK;
        if (errno == EAGAIN) return QX_IPC_TIMEOUT;
        if (errno != EINTR) return QX_IPC_SYS_ERROR;
    }
}

uint32_t QX_TryWaitForSingleObject(int id)
{
    sembuf op = {0, -1, IPC_NOWAIT};
    if (semop(id, &op, 1) == 0) return QX_IPC_OK;
    return errno == EAGAIN ? QX_IPC_TIMEOUT : QX_IPC_SYS_ERROR;
}

uint32_t QX_WaitForMultipleObjects(const int* ids, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (QX_WaitForSingleObject(ids[i]) != QX_IPC_OK) return QX_IPC_SYS_ERROR;
    }
    return QX_IPC_OK;
}

int QX_Event_GetValue(int id) { return sysv::GetVal(id); }

}  // namespace qx
