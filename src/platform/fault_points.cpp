/*
 * Wraps the system calls for writing, flushing and renaming so that a chosen call can fail on
 * purpose. Each wrapper asks fail_step first and, on a nonzero answer, sets errno and returns -1
 * without touching the file. With QUILLORA_FAULT_POINTS defined the answer comes from shared
 * atomics that arm sets; otherwise it is 0.
 */
#include "platform/fault_points.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace quillora::platform::fault_points {

#ifdef QUILLORA_FAULT_POINTS

namespace {

// One slot per Step value, which is used as the index: a fifth step needs a fifth slot.
constexpr std::size_t kSteps = 4;
std::array<std::atomic<long>, kSteps> counts{};
std::atomic<int> armed_step{-1};
std::atomic<long> armed_at{0};
std::atomic<int> armed_error{0};

}  // namespace

int fail_step(Step step) noexcept {
  const auto i = static_cast<std::size_t>(step);
  // fetch_add gives the old value, so the first step after reset is number 1 and arm with k = 1
  // hits it.
  const long n = counts[i].fetch_add(1) + 1;
  if (armed_step.load() != static_cast<int>(i) || n != armed_at.load()) return 0;
  int expected = static_cast<int>(i);
  // Once: a second thread at the same count cannot fail too.
  if (!armed_step.compare_exchange_strong(expected, -1)) return 0;
  return armed_error.load();
}

void arm(Step step, long k, int error) noexcept {
  reset();
  armed_error.store(error);
  armed_at.store(k);
  // Stored last: a step that sees itself armed finds the error and the count already set.
  armed_step.store(static_cast<int>(step));
}

void reset() noexcept {
  // Disarmed before the counts drop, so restarted counts cannot meet an old target.
  armed_step.store(-1);
  for (auto& c : counts) c.store(0);
}

long count(Step step) noexcept { return counts[static_cast<std::size_t>(step)].load(); }

bool failable() noexcept { return true; }

#else

int fail_step(Step) noexcept { return 0; }

bool failable() noexcept { return false; }

#endif

ssize_t write(int fd, const void* data, std::size_t size) noexcept {
  if (const int err = fail_step(Step::write)) {
    errno = err;
    return -1;
  }
  return ::write(fd, data, size);
}

int fsync(int fd) noexcept {
  if (const int err = fail_step(Step::flush)) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}

int rename(const char* from, const char* to) noexcept {
  if (const int err = fail_step(Step::rename)) {
    errno = err;
    return -1;
  }
  return ::rename(from, to);
}

int rename_no_replace(const char* from, const char* to) noexcept {
  if (const int err = fail_step(Step::rename)) {
    errno = err;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (const int err = fail_step(Step::rename)) {
    errno = err;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

int syncfs(int fd) noexcept {
  if (const int err = fail_step(Step::flush)) {
    errno = err;
    return -1;
  }
  return ::syncfs(fd);
}

}  // namespace quillora::platform::fault_points
