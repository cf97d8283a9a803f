/*
 * Pins down how a sync round shares one operation lock with local commands. A round runs under the
 * lock and gives it up only inside frame.wait, where slow store calls belong. A command that runs
 * in that gap advances a generation counter, and when the wait takes the lock back and sees the
 * change it throws, so the round ends with kRoundYielded. Jobs run without preemption use the gap
 * but leave the round alive. The tests start threads inside waits to fix these orders.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "sync/local_operation.h"
#include "support/temp_dir.h"

namespace quillora::sync::local_operation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A store operation that stalls until its token is requested (or 5 s pass).
bool stall_until_cancelled(std::stop_token token) {
  // Nothing notifies the condition variable and the predicate is always false, so the wait ends on
  // a stop request or after 5 s; the return value tells which. condition_variable_any is needed
  // because it has a wait that accepts a stop token.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, token, 5s, [] { return false; });
  return token.stop_requested();
}

TEST(RoundFrame, APreemptingCommandDuringAWaitEndsTheRoundBeforeItTouchesAnotherFile) {
  testing::TempDir dir;
  std::atomic<Clock::time_point> advanced_at{};
  std::atomic<bool> cancelled{false};
  std::thread command;
  const auto outcome = run_preemptible([&](RoundFrame& frame) -> int {
    // The thread starts while the round still holds the lock, so its job can run only after the
    // wait below has released it.
    command = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      run_local_operation([&] { advanced_at = Clock::now(); });
    });
    frame.wait([&](std::stop_token token) { cancelled = stall_until_cancelled(token); });
    // This line must not be reached: the wait throws once the command has run, and the missing
    // file proves it.
    std::ofstream(dir / "later.md") << "written after the wait";
    return 1;
  });
  // Taken before the join, so the time the command thread needs to finish does not count towards
  // the round's end.
  const auto ended_at = Clock::now();
  command.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kRoundYielded);
  EXPECT_TRUE(cancelled.load()) << "the stalled operation saw its token";
  EXPECT_LT(ended_at - advanced_at.load(), 100ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "later.md"));
}

TEST(RoundFrame, AJobThatDoesNotPreemptRunsDuringTheWaitAndTheRoundFinishes) {
  std::atomic<bool> job_ran{false};
  std::thread command;
  const auto outcome = run_preemptible([&](RoundFrame& frame) {
    command = std::thread([&] { run_local_operation_without_preemption([&] { job_ran = true; }); });
    // The job can only run while the round waits, since the round holds the lock otherwise.
    const bool seen = frame.wait([&](std::stop_token token) {
      // Polls for at most 500 * 2 ms = 1 s, so a job that never gets the lock fails the test
      // instead of hanging it.
      for (int i = 0; i < 500 && !job_ran; ++i) std::this_thread::sleep_for(2ms);
      // The job having run is not enough: the token must also be untouched, since this kind of job
      // may not cancel the wait.
      return job_ran.load() && !token.stop_requested();
    });
    return seen ? 7 : -1;
  });
  command.join();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, 7);
}

TEST(RoundFrame, ACommandThatFinishedBeforeTheStartDoesNotPreempt) {
  // This command moves the generation before the round starts. The round compares with the value
  // at its own start, so an older change does not end it.
  run_local_operation([] {});
  const auto outcome = run_preemptible([](RoundFrame& frame) {
    return frame.wait([](std::stop_token token) { return token.stop_requested() ? 0 : 2; });
  });
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, 2);
}

TEST(RoundFrame, TheNoticeBeatsASuccessfulWait) {
  int after_wait = 0;
  const auto outcome = run_preemptible([&](RoundFrame& frame) {
    const int got = frame.wait([](std::stop_token) {
      // The join makes sure the command has finished before the wait's function returns. The
      // change is therefore already there when the lock is taken back.
      std::thread([] { run_local_operation([] {}); }).join();
      return 5;  // succeeded, but the generation moved meanwhile
    });
    after_wait = got;
    return got;
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kRoundYielded);
  // Still 0: wait threw instead of returning the 5, so the assignment never ran.
  EXPECT_EQ(after_wait, 0);
}

TEST(RoundFrame, ACommandHoldingTheLockWhenTheWaitEndsStillPreempts) {
  // The command takes the lock during the wait but advances only after the
  // wait has ended: the retake waits for it and then sees the moved value.
  std::atomic<bool> holding{false};
  std::thread command;
  const auto outcome = run_preemptible([&](RoundFrame& frame) {
    frame.wait([&](std::stop_token) {
      command = std::thread([&] {
        // The lock is taken and the generation advanced by hand, which puts 50 ms between the two.
        // The wait's function returns as soon as holding is set, so the retake has to block on the
        // lock and compare afterwards.
        OperationLockHold hold;
        holding = true;
        std::this_thread::sleep_for(50ms);
        generation().advance();
      });
      while (!holding) std::this_thread::sleep_for(1ms);
    });
    return 1;
  });
  command.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kRoundYielded);
}

TEST(RoundFrame, AnOwnerStopAbandonsWithTheOwnersText) {
  std::stop_source owner;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    owner.request_stop();
  });
  // An owner's stop ends the round as a command would, but the error is the text passed along with
  // the token.
  const auto outcome = run_preemptible(
      [](RoundFrame& frame) {
        frame.wait(stall_until_cancelled);
        return 1;
      },
      RoundOwner{owner.get_token(), "授权已改变，已取消旧同步任务"});
  stopper.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "授权已改变，已取消旧同步任务");

  std::stop_source already;
  already.request_stop();
  // With a token stopped beforehand the wait's function must not run at all. No text was given
  // with this owner, so the error is the usual yield text.
  bool ran_wait = false;
  const auto refused = run_preemptible(
      [&](RoundFrame& frame) {
        frame.wait([&](std::stop_token) { ran_wait = true; });
        return 1;
      },
      RoundOwner{already.get_token()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRoundYielded);
  EXPECT_FALSE(ran_wait);
}

TEST(RoundFrame, ErrorsOfTheWaitAndTheRoundPassAsTextsAndUnwindWithoutTheLock) {
  // A wait's failure is rethrown with the lock held again; the round may go on.
  const auto caught = run_preemptible([](RoundFrame& frame) {
    try {
      frame.wait([](std::stop_token) -> int { throw Error("HTTP 500 Internal Server Error"); });
    } catch (const Error& e) {
      return std::string("recovered from ") + e.what();
    }
    return std::string("no error");
  });
  ASSERT_TRUE(caught);
  EXPECT_EQ(*caught, "recovered from HTTP 500 Internal Server Error");

  // An Error leaves the round with its text unchanged, which is why it can be compared with
  // kRoundBusy. Other exceptions get a prefix and poison the lock.
  const auto failed = run_preemptible([](RoundFrame&) -> int { throw Error("已有同步任务正在运行，请稍后重试"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kRoundBusy);

  // Destructors of the round run without the lock after an abandon: another
  // thread can take it from inside them.
  struct Probe {
    bool* free_during_unwind;
    // The attempt is made from another thread because the question is whether others can get in
    // while the round unwinds. The join keeps the Probe and the flag alive until the answer is
    // stored.
    ~Probe() {
      std::thread([this] {
        std::unique_lock lock(operation_lock().mutex, std::try_to_lock);
        *free_during_unwind = lock.owns_lock();
      }).join();
    }
  };
  bool free_during_unwind = false;
  const auto yielded = run_preemptible([&](RoundFrame& frame) {
    Probe probe{&free_during_unwind};
    frame.wait([](std::stop_token) { std::thread([] { run_local_operation([] {}); }).join(); });
    return 0;
  });
  ASSERT_FALSE(yielded);
  EXPECT_TRUE(free_during_unwind);

  // A round that swallows the abandon still ends with the yield text.
  const auto swallowed = run_preemptible([](RoundFrame& frame) {
    // The first wait is abandoned and the exception is dropped here. The round then waits again
    // and returns 3, but that value is discarded because the abandon is remembered outside the
    // exception.
    try {
      frame.wait([](std::stop_token) { std::thread([] { run_local_operation([] {}); }).join(); });
    } catch (...) {
    }
    try {
      frame.wait([](std::stop_token) {});
    } catch (...) {
    }
    return 3;
  });
  ASSERT_FALSE(swallowed);
  EXPECT_EQ(swallowed.error(), kRoundYielded);

  // A wait inside a wait is part of the outer one.
  const auto nested = run_preemptible([](RoundFrame& frame) {
    // The inner wait finds the lock already released and must neither release it nor take it back;
    // only the outer one does. The result is 4 + 1 = 5.
    return frame.wait([&](std::stop_token) { return frame.wait([](std::stop_token) { return 4; }) + 1; });
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, 5);

  // The lock is sound after all of these.
  EXPECT_TRUE(run_preemptible([](RoundFrame&) { return 1; }));
}

// Poisoning lasts for the rest of the process, so each case runs in the child process that
// EXPECT_EXIT starts and reports through its exit code. The other tests keep a usable lock.
TEST(RoundFrame, AnUnexpectedFailureUnderTheLockPoisonsIt) {
  EXPECT_EXIT(
      {
        const auto first = run_preemptible([](RoundFrame&) -> int { throw std::runtime_error("bad state"); });
        const auto later = run_preemptible([](RoundFrame&) { return 1; });
        bool job_refused = false;
        try {
          run_local_operation([] {});
        } catch (const Error& e) {
          // Converting to std::string compares the characters; two char pointers would compare
          // addresses.
          job_refused = e.what() == std::string(kLockUnavailable);
        }
        const bool ok = !first && first.error() == std::string(kOperationFailedPrefix) + "bad state" && !later &&
                        later.error() == kLockUnavailable && job_refused;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A poison set by a job while a round waits ends the round at its retake.
  EXPECT_EXIT(
      {
        const auto outcome = run_preemptible([](RoundFrame& frame) {
          // The round started with a sound lock, so it learns of the damage only when it takes the
          // lock back after the wait.
          frame.wait([](std::stop_token) {
            std::thread([] {
              try {
                // A runtime_error, unlike an Error, counts as unexpected and poisons the lock. It
                // also reaches this thread, where it has to be caught, since an exception leaving
                // a std::thread ends the process.
                run_local_operation_without_preemption([]() -> int { throw std::runtime_error("x"); });
              } catch (...) {
              }
            }).join();
          });
          return 1;
        });
        std::exit(!outcome && outcome.error() == kLockUnavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillora::sync::local_operation
