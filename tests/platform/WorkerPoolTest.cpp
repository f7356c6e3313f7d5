/*
 * Tests a thread pool whose workers, once out of work, wait for a retire period (5000 ms by
 * default) and then exit. Work queued during that wait goes at once to the idle worker, new
 * workers start only up to a limit, and a task that throws is reported through SetOnError.
 * Destruction waits for the running task and discards queued ones. IdleCount and WorkerCount are
 * polled to see the workers' state from the test thread.
 */
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "TestUtil.h"

using namespace kva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a task and waits until its worker is back in its retire wait.
std::thread::id RunOneAndWaitIdle(TWorkerPool& APool) {
  // Atomic because the worker writes it and the test thread reads it.
  std::atomic<std::thread::id> Worker{};
  APool.Queue([&] { Worker = std::this_thread::get_id(); });
  // An IdleCount of 1 means the one worker has finished the task and is waiting, not just that the
  // task ran.
  EXPECT_TRUE(test::WaitUntil([&] { return APool.IdleCount() == 1; }));
  return Worker.load();
}

TEST(WorkerPoolTest, WorkQueuedDuringARetireWaitIsPickedUpAtOnceByThatWorker) {
  TWorkerPool Pool;
  const std::thread::id First = RunOneAndWaitIdle(Pool);

  // Queuing does not wait for the idle worker, and the worker takes the task at once.
  std::atomic<Clock::rep> RanAt = 0;
  std::atomic<std::thread::id> Second{};
  const auto QueuedAt = Clock::now();
  Pool.Queue([&] {
    Second = std::this_thread::get_id();
    RanAt = Clock::now().time_since_epoch().count();
  });
  // Measures only the Queue call, to show that it returns without waiting for the sleeping worker.
  const auto QueueTook = Clock::now() - QueuedAt;
  ASSERT_TRUE(test::WaitUntil([&] { return RanAt != 0; }, 1000ms));
  // RanAt holds a raw tick count so that it fits in an atomic; here it is turned back into a time
  // point.
  const auto Waited = Clock::time_point(Clock::duration(RanAt.load())) - QueuedAt;
  EXPECT_LT(QueueTook, 100ms);
  EXPECT_LT(Waited, 1000ms) << "not after the 5000 ms retire wait";
  EXPECT_EQ(Second.load(), First) << "the woken worker stays and does the work";
  EXPECT_EQ(Pool.WorkerCount(), 1u);
}

TEST(WorkerPoolTest, AnIdleWorkerRetiresAfterItsFirstRetireWait) {
  TWorkerPool Pool;  // the 5000 ms of the platform's pool
  RunOneAndWaitIdle(Pool);
  const auto IdleSince = Clock::now();
  ASSERT_TRUE(test::WaitUntil([&] { return Pool.WorkerCount() == 0; }, 8000ms));
  const auto Lived = Clock::now() - IdleSince;
  // The range 4500 to 7000 ms brackets the 5000 ms retire wait with slack for scheduling and
  // polling.
  EXPECT_GE(Lived, 4500ms);
  EXPECT_LT(Lived, 7000ms);

  // A pool whose workers retired starts a new one for new work.
  std::atomic<bool> Ran = false;
  Pool.Queue([&] { Ran = true; });
  EXPECT_TRUE(test::WaitUntil([&] { return Ran.load(); }));
}

TEST(WorkerPoolTest, BusyWorkersAreJoinedByNewOnesUpToTheLimit) {
  // A 5000 ms retire wait and at most 3 workers.
  TWorkerPool Pool(5000ms, 3);
  std::atomic<int> Running = 0, Done = 0;
  std::atomic<bool> Release = false;
  for (int I = 0; I < 5; ++I) {
    Pool.Queue([&] {
      ++Running;
      while (!Release) std::this_thread::sleep_for(1ms);
      ++Done;
    });
  }
  ASSERT_TRUE(test::WaitUntil([&] { return Running == 3; }));
  // The pause gives any extra worker time to start before the counts are checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Running, 3) << "no more than three workers";
  EXPECT_EQ(Pool.WorkerCount(), 3u);
  Release = true;
  EXPECT_TRUE(test::WaitUntil([&] { return Done == 5; }));
}

TEST(WorkerPoolTest, AFailingTaskIsReportedAndTheWorkerGoesOn) {
  TWorkerPool Pool(5000ms, 1);  // one worker: the task after the failing one runs on it too
  std::mutex Lock;
  std::string Error;
  std::atomic<bool> After = false;
  Pool.SetOnError([&](const char* AMessage) {
    std::lock_guard Guard(Lock);
    Error = AMessage;
  });
  // The error handler receives the exception's what() text.
  Pool.Queue([] { throw std::runtime_error("task failed"); });
  Pool.Queue([&] { After = true; });
  ASSERT_TRUE(test::WaitUntil([&] { return After.load(); }));
  std::lock_guard Guard(Lock);
  EXPECT_EQ(Error, "task failed");
}

TEST(WorkerPoolTest, DestructionDropsWaitingWorkAndWaitsForRunningWork) {
  std::atomic<bool> Finished = false, Dropped = true;
  {
    TWorkerPool Pool(5000ms, 1);
    Pool.Queue([&] {
      // The running task outlasts the scope, so destruction has to wait for it.
      std::this_thread::sleep_for(50ms);
      Finished = true;
    });
    Pool.Queue([&] { Dropped = false; });
    // Waiting for the worker and then 10 ms more lets it take the first task while the second
    // stays queued.
    ASSERT_TRUE(test::WaitUntil([&] { return Pool.WorkerCount() == 1; }));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Finished);
  // Dropped stays true only if the second task never ran.
  EXPECT_TRUE(Dropped);
}

}  // namespace
