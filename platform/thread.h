// The module's own threads, the recursive in-process mutex every in-process
// lock is made of, and the thread event that lets one thread wake another.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx {

// Recursive for its owning thread; an unlock from any other thread is ignored.
class ThreadMutex {
public:
    ThreadMutex();
    virtual ~ThreadMutex();
    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

    void Lock() const;
    void Unlock() const;
    // True when the calling thread owns the mutex.
    bool IsOwner() const;

private:
    mutable pthread_mutex_t mutex_;
    mutable std::atomic<pthread_t> owner_;
    mutable uint32_t count_;
};

// Locks for the life of a scope; holders nest and release in reverse order.
class ThreadMutexHolder {
public:
    explicit ThreadMutexHolder(const ThreadMutex* mutex);
    virtual ~ThreadMutexHolder();
    ThreadMutexHolder(const ThreadMutexHolder&) = delete;
    ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

private:
    const ThreadMutex* mutex_;
};

// Counter helpers serialised on one process-wide mutex; return the new value.
unsigned InterlockedIncrement(unsigned* value);
unsigned InterlockedDecrement(unsigned* value);

// A thread that runs one function until it returns. Stopping is polite only:
// the run function polls IsStopping(); a thread is always joined, never
// cancelled, so it cannot die holding a cross-process lock. Nothing the run
// function throws leaves the thread: the run ends with kRunFailed.
class Thread {
public:
    using RunFunc = uint32_t (*)(void* data);
    using CancelFunc = bool (*)(void* data);

    // The result of a run whose function let an exception out.
    static constexpr uint32_t kRunFailed = 0xFFFFFFFEu;

    Thread();
    virtual ~Thread();  // Stop(0xFFFFFFFF)
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 when a thread was started; 1 when one still runs (also one given up
    // by Kill that has not ended yet) or the platform refused.
    uint32_t Run(RunFunc run, CancelFunc cancel, void* data);
    // Raises stopping, calls the cancel callback, waits up to 1 s + timeoutMs
    // for the run function to return, then joins (or, on time-out, Kill()).
    void Stop(uint32_t timeoutMs);
    // Raises stopping and wakes a pause without waiting, so that the thread
    // ends while the caller stops others; Stop() then finds it ending.
    void RequestStop();
    // True when the time-out passed with the thread still running.
    bool WaitStop(uint32_t timeoutMs);
    // Gives up on a running thread without cancelling it: IsRunning() turns
    // false and the thread ends by itself; AwaitGivenUp() joins it.
    void Kill();
    bool IsRunning() const;
    bool IsStopping() const;
    // The stop request itself, for waits deep inside a run function (valid
    // while this object lives).
    const std::atomic<bool>& StopRequest() const;
    // For the run function: pauses up to timeoutMs, ending at once when a stop
    // is requested (also one requested before the call). True when stopping.
    bool PauseUnlessStopped(uint32_t timeoutMs) const;
    // -1 before any run, 0 while running, then the run function's result.
    int32_t GetResult() const;

    // Waits until every thread given up by Kill in this process has ended.
    // The module's code must stay mapped until then: called before unload.
    static void AwaitGivenUp();
    // At unload, when no thread of the module is left to give up: joins what
    // remains and frees this process's list (a later Kill starts a new one).
    static void ReleaseGivenUp();

private:
    struct State;
    friend struct GivenUpThreads;
    static void* thread_func_wrap(void* arg);
    void Forget();

    pthread_t handle_;
    bool hasHandle_;
    std::shared_ptr<State> state_;
};

// In-process event on an unnamed counting semaphore: every set releases one wait.
class qxCThreadEvent {
public:
    qxCThreadEvent();
    ~qxCThreadEvent();
    qxCThreadEvent(const qxCThreadEvent&) = delete;
    qxCThreadEvent& operator=(const qxCThreadEvent&) = delete;

    bool Create();
    bool Close();
    bool SetEvent();
    bool ResetEvent();    // does nothing: pending sets stay pending
    bool WaitForEvent();  // retries after a signal
    // False when no set arrived within timeoutMs.
    bool WaitForEvent(uint32_t timeoutMs);

private:
    sem_t sem_;
    bool created_;
};

}  // namespace qx
