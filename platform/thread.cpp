// Threads, the recursive in-process mutex and the in-process thread event.
#include "platform/thread.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/process_id.h"
#include "platform/debug_line.h"

namespace qx {

// ---- ThreadMutex ----------------------------------------------------------

ThreadMutex::ThreadMutex() : owner_(0), count_(0) { pthread_mutex_init(&mutex_, nullptr); }

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&mutex_); }

bool ThreadMutex::IsOwner() const { return pthread_equal(owner_.load(), pthread_self()) != 0; }

void ThreadMutex::Lock() const
{
    if (IsOwner()) {
        ++count_;
        return;
    }
    if (pthread_mutex_lock(&mutex_) == 0) {
        owner_.store(pthread_self());
        count_ = 1;
    }
}

void ThreadMutex::Unlock() const
{
    // Only the owner may release; an unbalanced unlock from elsewhere is ignored.
    if (!IsOwner() || count_ == 0) return;
    if (--count_ == 0) {
        owner_.store(0);
        pthread_mutex_unlock(&mutex_);
    }
}

ThreadMutexHolder::ThreadMutexHolder(const ThreadMutex* mutex) : mutex_(mutex)
{
    if (mutex_ != nullptr) mutex_->Lock();
}

ThreadMutexHolder::~ThreadMutexHolder()
{
    if (mutex_ != nullptr) mutex_->Unlock();
}

namespace {
ThreadMutex& CounterMutex()
{
    static ThreadMutex mutex;
    return mutex;
}
}  // namespace

unsigned InterlockedIncrement(unsigned* value)
{
    ThreadMutexHolder hold(&CounterMutex());
    return ++*value;
}

unsigned InterlockedDecrement(unsigned* value)
{
    ThreadMutexHolder hold(&CounterMutex());
    return --*value;
}

// ---- Thread ----------------------------------------------------------------

// Shared between the object and its thread, so a thread that was given up on
// (Kill) never writes into an object that is gone.
struct Thread::State {
    std::mutex lock;
    std::condition_variable ended;
    std::condition_variable stopRequested;  // wakes a run function's pause
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> abandoned{false};  // given up by Kill, still ending by itself
    std::atomic<int32_t> result{-1};
    RunFunc run = nullptr;
    CancelFunc cancel = nullptr;
    void* data = nullptr;
};

// Threads given up by Kill: still joinable, so that the module can wait for
// them before its code goes away. Freed only by the unload's release, never by
// static destruction: threads are given up from destructors that may run
// after this file's statics are gone.
// A child made by fork starts an empty list: the parent's threads do not exist
// in it, and the list's lock may be held by a thread that did not come along.
struct GivenUpThreads {
    const pid_t owner = CurrentProcessId();
    GivenUpThreads* parent = nullptr;  // the parent's list in a forked child, kept reachable
    std::mutex lock;
    std::vector<std::pair<pthread_t, std::shared_ptr<Thread::State>>> threads;

    // Constant-initialised: no destructor, usable at any time.
    static std::atomic<GivenUpThreads*>& List()
    {
        static std::atomic<GivenUpThreads*> list{nullptr};
        return list;
    }

    static GivenUpThreads& Get()
    {
        std::atomic<GivenUpThreads*>& list = List();
        GivenUpThreads* current = list.load(std::memory_order_acquire);
        if (current != nullptr && current->owner == CurrentProcessId()) return *current;
        GivenUpThreads* fresh = new GivenUpThreads;
        fresh->parent = current;
        if (list.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
        return *current;
    }

    void Add(pthread_t handle, std::shared_ptr<Thread::State> state)
    {
        std::vector<pthread_t> ended;
        {
            std::lock_guard<std::mutex> hold(lock);
            // Reclaim those that have returned meanwhile.
            for (auto it = threads.begin(); it != threads.end();) {
                if (!it->second->running) {
                    ended.push_back(it->first);
                    it = threads.erase(it);
                } else {
                    ++it;
                }
            }
            threads.emplace_back(handle, std::move(state));
        }
        for (pthread_t t : ended) pthread_join(t, nullptr);
    }

    void JoinAll()
    {
        std::vector<std::pair<pthread_t, std::shared_ptr<Thread::State>>> all;
        {
            std::lock_guard<std::mutex> hold(lock);
            all.swap(threads);
        }
        for (auto& entry : all) pthread_join(entry.first, nullptr);
    }
};

Thread::Thread() : handle_(), hasHandle_(false), state_(std::make_shared<State>()) {}

Thread::~Thread() { Stop(0xFFFFFFFFu); }

// The host application must never see what a run function throws (a failed
// allocation is enough): the run simply ends as failed.
void* Thread::thread_func_wrap(void* arg)
{
    auto* holder = static_cast<std::shared_ptr<State>*>(arg);
    std::shared_ptr<State> state = *holder;
    delete holder;
    state->result = 0;
    state->running = true;
    uint32_t result = kRunFailed;
    try {
        result = state->run(state->data);
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind to its end
    } catch (const std::exception& e) {
        DebugLine("a module thread ended by an exception: %s", e.what());
    } catch (...) {
        DebugLine("a module thread ended by an exception");
    }
    state->result = static_cast<int32_t>(result);
    {
        std::lock_guard<std::mutex> hold(state->lock);
        state->running = false;
    }
    state->ended.notify_all();
    return nullptr;
}

uint32_t Thread::Run(RunFunc run, CancelFunc cancel, void* data)
{
    // Also refused while a given-up thread still runs: it polls this object.
    if (state_->running) return 1;
    Forget();  // reclaim a previous thread that has returned
    state_->abandoned = false;
    state_->stopping = false;
    state_->run = run;
    state_->cancel = cancel;
    state_->data = data;
    state_->running = true;
    auto* holder = new std::shared_ptr<State>(state_);
    if (pthread_create(&handle_, nullptr, thread_func_wrap, holder) != 0) {
        delete holder;
        state_->running = false;
        hasHandle_ = false;
        return 1;
    }
    hasHandle_ = true;
    return 0;
}

bool Thread::WaitStop(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> hold(state_->lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ended = state_->ended.wait_until(hold, deadline, [this] { return !state_->running || state_->abandoned; });
    return !ended;
}

void Thread::RequestStop()
{
    if (!IsRunning()) return;
    {
        // Under the lock, so a pause about to start cannot miss it.
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->stopping = true;
    }
    state_->stopRequested.notify_all();
}

void Thread::Stop(uint32_t timeoutMs)
{
    if (IsRunning()) {
        RequestStop();
        if (state_->cancel != nullptr && !state_->cancel(state_->data)) {
            Kill();
        } else if (WaitStop(timeoutMs + 1000u < timeoutMs ? 0xFFFFFFFFu : timeoutMs + 1000u)) {
            Kill();
        }
    }
    Forget();
}

void Thread::Kill()
{
    if (!IsRunning() || !hasHandle_) return;
    // Never cancelled: a cancelled thread could keep a cross-process lock
    // until its process ends. It still sees stopping and ends by itself.
    GivenUpThreads::Get().Add(handle_, state_);
    hasHandle_ = false;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->abandoned = true;
    }
    state_->ended.notify_all();
}

void Thread::AwaitGivenUp() { GivenUpThreads::Get().JoinAll(); }

void Thread::ReleaseGivenUp()
{
    GivenUpThreads* current = GivenUpThreads::List().load(std::memory_order_acquire);
    if (current == nullptr || current->owner != CurrentProcessId()) return;
    current->JoinAll();
    GivenUpThreads::List().store(current->parent, std::memory_order_release);
    delete current;
}

void Thread::Forget()
{
    if (!hasHandle_) return;
    if (pthread_equal(handle_, pthread_self())) {
        pthread_detach(handle_);
    } else {
        pthread_join(handle_, nullptr);
    }
    hasHandle_ = false;
}

bool Thread::IsRunning() const { return state_->running && !state_->abandoned; }
bool Thread::IsStopping() const { return state_->stopping; }
const std::atomic<bool>& Thread::StopRequest() const { return state_->stopping; }

bool Thread::PauseUnlessStopped(uint32_t timeoutMs) const
{
    std::unique_lock<std::mutex> hold(state_->lock);
    return state_->stopRequested.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                          [this] { return state_->stopping.load(); });
}

int32_t Thread::GetResult() const { return state_->result; }

// ---- qxCThreadEvent --------------------------------------------------------

qxCThreadEvent::qxCThreadEvent() : sem_(), created_(false) {}

qxCThreadEvent::~qxCThreadEvent() { Close(); }

bool qxCThreadEvent::Create()
{
    if (created_) return true;
    created_ = sem_init(&sem_, 0, 0) == 0;
    return created_;
}

bool qxCThreadEvent::Close()
{
    if (!created_) return true;
    if (sem_destroy(&sem_) != 0 && errno != EBUSY) return false;
    created_ = false;
    return true;
}

bool qxCThreadEvent::SetEvent() { return created_ && sem_post(&sem_) == 0; }

bool qxCThreadEvent::ResetEvent() { return true; }

bool qxCThreadEvent::WaitForEvent()
{
    if (!created_) return false;
    while (sem_wait(&sem_) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool qxCThreadEvent::WaitForEvent(uint32_t timeoutMs)
{
    if (!created_) return false;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace qx
