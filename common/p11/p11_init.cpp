// C_Initialize, C_Finalize and C_GetInfo.
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/p11/call_gate.h"
#include "common/p11/p11_bodies.h"
#include "common/p11/result_map.h"
#include "common/p11/p11_frame.h"
#include "common/p11/session_manager.h"
#include "platform/oem_config.h"
#include "platform/process_mutex.h"

namespace qx {
namespace {

// Created by another program on the machine, never by the module: while that
// program holds it, C_Initialize waits.
constexpr char kMonitorRunCompleteMutex[] = "qx_monitor_run_complete_mtx";
constexpr int kMutexOpenRetries = 10;
constexpr long kMutexOpenPauseNs = 20000000;
constexpr unsigned long kInfoTextWidth = 32;

// Pauses end on a fixed 20 ms schedule from the first attempt, so that the
// late wake-ups of ten pauses do not add up.
class PauseSchedule {
public:
    PauseSchedule() { clock_gettime(CLOCK_MONOTONIC, &next_); }
    void Pause()
    {
        next_.tv_nsec += kMutexOpenPauseNs;
        if (next_.tv_nsec >= 1000000000L) {
            next_.tv_nsec -= 1000000000L;
            next_.tv_sec += 1;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) == EINTR) {}
    }

private:
    timespec next_{};
};

// 0, or CKR_GENERAL_ERROR when the mutex exists and cannot be locked.
CK_RV WaitForMonitorRun()
{
    CProcessMutex mutex;
    PauseSchedule pauses;
    uint32_t rv = mutex.Open(kMonitorRunCompleteMutex);
    for (int retries = 0; rv == QX_IPC_MISSING && retries < kMutexOpenRetries; ++retries) {
        rv = mutex.Open(kMonitorRunCompleteMutex);
        pauses.Pause();
    }
    if (rv != QX_IPC_OK) return CKR_OK;
    if (mutex.Lock() != 0) return CKR_GENERAL_ERROR;
    mutex.Unlock();
    return CKR_OK;
}

std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

CK_RV _C_Initialize(CK_VOID_PTR pInitArgs)
{
    // Not after the process's exit closed the module to calls.
    CallPass pass;
    if (!pass.Enter()) return CKR_GENERAL_ERROR;
    ThreadMutexHolder hold(p11::QXEnv::InitializeMutex());
    std::shared_ptr<CP11Env> env = p11::QXEnv::GetCP11Env();
    if (!env) return CKR_HOST_MEMORY;
    // Checked on every call, not only until the first success.
    CK_RV rv = CP11Env::InitArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
    if (rv != CKR_OK) return rv;
    std::shared_ptr<SlotManager> slots = p11::QXEnv::GetSlotManager();
    if (!IsP11Initialized()) {
        if (!slots || !p11::QXEnv::GetCP11SessionManager()) return CKR_HOST_MEMORY;
        p11::QXEnv::MarkInitialized();
    }
    rv = WaitForMonitorRun();
    if (rv != CKR_OK) return ToCkr(rv);
    LockP11EnvHolder lock(*env);
    rv = env->AddRef();
    // Threads whose waits an earlier C_Finalize cancelled may wait again.
    if (slots) slots->ResumeWait4SlotEvent();
    return ToCkr(rv);
}

CK_RV _C_Finalize(CK_VOID_PTR pReserved)
{
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv;
    if ((rv = frame.Env()) != CKR_OK || (rv = frame.Slots()) != CKR_OK) return rv;
    frame.slots->CancelWait4SlotEvent();
    LockP11EnvHolder lock(*frame.env);
    return ToCkr(frame.env->ReleaseRef());
}

CK_RV _C_GetInfo(CK_INFO_PTR pInfo)
{
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11Frame frame;
    CK_RV rv = frame.Env();
    if (rv != CKR_OK) return rv;
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 40;
    pInfo->flags = 0;
    pInfo->libraryVersion.major = 1;
    pInfo->libraryVersion.minor = 20;
    P11_StrToArray(pInfo->libraryDescription, FieldText(g_Config->libraryDescription, 32).c_str(), kInfoTextWidth);
    P11_StrToArray(pInfo->manufacturerID, FieldText(g_Config->manufacturer, 33).c_str(), kInfoTextWidth);
    return CKR_OK;
}

}  // namespace qx
