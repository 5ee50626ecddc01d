// Threads, the recursive in-process mutex and the thread event.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

using namespace qx;
using Clock = std::chrono::steady_clock;

namespace {

long Ms(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// True when another thread can take the mutex within a short while.
bool FreeForOthers(const ThreadMutex& mutex)
{
    std::atomic<bool> got(false);
    std::thread other([&] {
        mutex.Lock();
        got = true;
        mutex.Unlock();
    });
    for (int i = 0; i < 200 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool result = got;
    if (!result) {
        // Still blocked: the caller must unlock for the thread to finish.
        other.detach();
    } else {
        other.join();
    }
    return result;
}

int TaskCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

long OwnTid() { return static_cast<long>(syscall(SYS_gettid)); }

bool TaskAlive(long tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// An ended thread leaves the task list a moment after it returns (after a join
// too), so absence is waited for, within a bound.
bool TaskGone(long tid)
{
    for (int i = 0; i < 400 && TaskAlive(tid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !TaskAlive(tid);
}

// True once no more tasks run than `most` (threads of earlier tests may still be leaving).
bool TaskCountAtMost(int most)
{
    for (int i = 0; i < 400 && TaskCount() > most; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return TaskCount() <= most;
}

struct Worker {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::atomic<bool> done{false};
    std::atomic<long> tid{0};  // the kernel's id of the thread that ran last
    Thread* thread = nullptr;
    void WaitDone()
    {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = false;
    }
};

uint32_t PollingRun(void* data)
{
    auto* w = static_cast<Worker*>(data);
    w->tid = OwnTid();
    ++w->runs;
    while (!w->thread->IsStopping() && !w->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    w->done = true;
    return 42;
}

uint32_t DeafRun(void* data)
{  // never looks at IsStopping
    auto* w = static_cast<Worker*>(data);
    w->tid = OwnTid();
    while (!w->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    w->done = true;
    return 7;
}

uint32_t ThrowingRun(void* data)
{
    auto* w = static_cast<Worker*>(data);
    ++w->runs;
    if (w->release) throw 17;  // not even a std::exception
    throw std::bad_alloc();
}

bool Refuse(void*) { return false; }
bool Agree(void*) { return true; }

// Pauses for an hour: before the stop (release false) or once it was asked
// (release true). Returns 1 when the pause ended by the stop.
uint32_t PausingRun(void* data)
{
    auto* w = static_cast<Worker*>(data);
    w->tid = OwnTid();
    if (w->release) {
        while (!w->thread->IsStopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++w->runs;
    uint32_t result = w->thread->PauseUnlessStopped(3600 * 1000) ? 1 : 0;
    w->done = true;
    return result;
}

}  // namespace

TEST(ThreadMutex, RecursionCountsAndFourthUnlockIsIgnored)
{
    ThreadMutex mutex;
    for (int i = 0; i < 3; ++i) mutex.Lock();
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_TRUE(mutex.IsOwner());
    mutex.Unlock();
    EXPECT_FALSE(mutex.IsOwner());
    mutex.Unlock();  // nothing held: no effect, no error
    EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(ThreadMutex, UnlockFromAnotherThreadLeavesOwnerHolding)
{
    ThreadMutex mutex;
    mutex.Lock();
    std::thread([&] { mutex.Unlock(); }).join();
    EXPECT_TRUE(mutex.IsOwner());
    std::atomic<bool> got(false);
    std::thread other([&] {
        mutex.Lock();
        got = true;
        mutex.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got);
    mutex.Unlock();
    other.join();
    EXPECT_TRUE(got);
}

TEST(ThreadMutex, HoldersNestAndRelease)
{
    ThreadMutex mutex;
    {
        ThreadMutexHolder outer(&mutex);
        ThreadMutexHolder inner(&mutex);
        EXPECT_TRUE(mutex.IsOwner());
    }
    EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(Counters, InterlockedFromManyThreads)
{
    unsigned value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) InterlockedIncrement(&value);
            for (int i = 0; i < 500; ++i) InterlockedDecrement(&value);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(value, 4000u);
}

TEST(Thread, RunTwiceGivesOneAndStopReturnsTheResult)
{
    Thread thread;
    Worker w;
    w.thread = &thread;
    EXPECT_EQ(thread.GetResult(), -1);
    ASSERT_EQ(thread.Run(PollingRun, nullptr, &w), 0u);
    EXPECT_EQ(thread.Run(PollingRun, nullptr, &w), 1u);
    while (w.runs == 0) std::this_thread::yield();
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop(3000);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetResult(), 42);
    EXPECT_EQ(w.runs, 1);
    // The object can run again after its thread ended.
    ASSERT_EQ(thread.Run(PollingRun, nullptr, &w), 0u);
    thread.Stop(3000);
    EXPECT_EQ(w.runs, 2);
}

TEST(Thread, RefusingCancelCallbackStopsWithoutThePause)
{
    Thread thread;
    Worker w;
    w.thread = &thread;
    ASSERT_EQ(thread.Run(PollingRun, Refuse, &w), 0u);
    auto start = Clock::now();
    thread.Stop(3000);
    EXPECT_LT(Ms(start), 900);
    EXPECT_FALSE(thread.IsRunning());
    // Given up, not cancelled: it still sees stopping and ends by itself.
    w.WaitDone();
    EXPECT_TRUE(TaskGone(w.tid));
}

TEST(Thread, DeafThreadIsGivenUpAfterPauseAndTimeoutNotCancelled)
{
    auto* thread = new Thread;
    Worker w;
    w.thread = thread;
    int before = TaskCount();
    ASSERT_EQ(thread->Run(DeafRun, Agree, &w), 0u);
    auto start = Clock::now();
    thread->Stop(200);
    long elapsed = Ms(start);
    EXPECT_GE(elapsed, 1150);
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_EQ(thread->Run(DeafRun, Agree, &w), 1u);  // the given-up thread still runs
    delete thread;                                   // the given-up thread keeps its own state
    ASSERT_NE(w.tid, 0);
    EXPECT_TRUE(TaskAlive(w.tid));  // still alive: not cancelled
    w.release = true;
    w.WaitDone();
    EXPECT_TRUE(TaskGone(w.tid));
    EXPECT_TRUE(TaskCountAtMost(before));
}

TEST(Thread, RunThatThrowsEndsAsFailedAndTheOwnerCanRunAgain)
{
    Thread thread;
    Worker w;
    w.thread = &thread;
    for (bool nonStandard : {false, true}) {
        w.release = nonStandard;
        ASSERT_EQ(thread.Run(ThrowingRun, nullptr, &w), 0u);
        ASSERT_FALSE(thread.WaitStop(10000));
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_EQ(thread.GetResult(), static_cast<int32_t>(Thread::kRunFailed));
        thread.Stop(1000);
    }
    // The same object runs and stops a well-behaved function afterwards.
    w.release = false;
    ASSERT_EQ(thread.Run(PollingRun, nullptr, &w), 0u);
    while (w.runs < 3) std::this_thread::yield();
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop(3000);
    EXPECT_EQ(thread.GetResult(), 42);
}

TEST(Thread, GivenUpThreadIsAwaitedBeforeUnload)
{
    Thread thread;
    Worker w;
    w.thread = &thread;
    ASSERT_EQ(thread.Run(DeafRun, Agree, &w), 0u);
    thread.Stop(0);
    EXPECT_FALSE(thread.IsRunning());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        w.release = true;
    });
    Thread::AwaitGivenUp();
    // Only the end of the given-up run function lets the wait return.
    EXPECT_TRUE(w.done);
    releaser.join();
    EXPECT_TRUE(TaskGone(w.tid));
}

// A stop ends the run function's pause, also one asked before the pause began:
// Stop(0) gives a thread 1 s before giving up on it, far less than the pause.
TEST(Thread, StopEndsAPauseAtOnce)
{
    for (bool stopFirst : {false, true}) {
        Thread thread;
        Worker w;
        w.thread = &thread;
        w.release = stopFirst;
        ASSERT_EQ(thread.Run(PausingRun, nullptr, &w), 0u);
        if (!stopFirst) {
            while (w.runs == 0) std::this_thread::yield();
        }
        thread.Stop(0);
        EXPECT_EQ(thread.GetResult(), 1) << "stop first: " << stopFirst;
        EXPECT_TRUE(w.done);
    }
}

// A stop asked without waiting ends the pause while the asker goes on; the
// Stop() after it only collects the result.
TEST(Thread, RequestedStopEndsAPauseWithoutWaiting)
{
    Thread thread;
    Worker w;
    w.thread = &thread;
    ASSERT_EQ(thread.Run(PausingRun, nullptr, &w), 0u);
    while (w.runs == 0) std::this_thread::yield();
    thread.RequestStop();
    EXPECT_TRUE(thread.IsStopping());
    while (!w.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread.Stop(0);
    EXPECT_EQ(thread.GetResult(), 1);
}

TEST(Thread, StopOnIdleObjectDoesNothing)
{
    Thread thread;
    auto start = Clock::now();
    thread.Stop(5000);
    EXPECT_LT(Ms(start), 500);
    EXPECT_FALSE(thread.WaitStop(10));
}

TEST(Thread, HundredStartStopCyclesLeaveNoThreadBehind)
{
    int before = TaskCount();
    Thread thread;
    Worker w;
    w.thread = &thread;
    std::vector<long> tids;
    for (int i = 0; i < 100; ++i) {
        w.tid = 0;
        ASSERT_EQ(thread.Run(PollingRun, Agree, &w), 0u);
        thread.Stop(1000);
        tids.push_back(w.tid);
    }
    EXPECT_EQ(w.runs, 100);
    for (long tid : tids) {
        ASSERT_NE(tid, 0);
        EXPECT_TRUE(TaskGone(tid)) << tid;
    }
    EXPECT_TRUE(TaskCountAtMost(before));
}

TEST(ThreadEvent, SetsStayPendingThroughReset)
{
    qxCThreadEvent event;
    ASSERT_TRUE(event.Create());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(event.SetEvent());
    EXPECT_TRUE(event.ResetEvent());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(event.WaitForEvent(0));
    EXPECT_FALSE(event.WaitForEvent(20));
    EXPECT_TRUE(event.Close());
}

TEST(ThreadEvent, WakesAnotherThread)
{
    qxCThreadEvent event;
    ASSERT_TRUE(event.Create());
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.SetEvent();
    });
    EXPECT_TRUE(event.WaitForEvent());
    setter.join();
}
