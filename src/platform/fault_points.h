// The durable steps of the program (a write, a flush, a rename, a database
// commit), counted and failable in test builds.
//
// Built with QUILLORA_FAULT_POINTS (test builds only, never the release
// programs; the definition is on this layer's source alone), every step
// asks fail_step() first: a test arms the k-th step of
// a kind to fail with a real error (ENOSPC, EIO for the file steps;
// SQLITE_FULL, SQLITE_BUSY for a commit) and counts the steps of a clean run
// to know how far to go. Without it fail_step() is 0 and the wrappers are the
// system calls themselves. Counts are shared by every thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quillora::platform::fault_points {

enum class Step { write, flush, rename, commit };

// The error to fail this step with (0: go on); counts the step.
int fail_step(Step step) noexcept;
// True in the builds whose steps can be failed: a caller installs a hook
// that asks fail_step() only there.
bool failable() noexcept;

// ::write, ::fsync and ::rename with the step's failure first (-1 with errno
// set, as the call would).
ssize_t write(int fd, const void* data, std::size_t size) noexcept;
int fsync(int fd) noexcept;
int rename(const char* from, const char* to) noexcept;
// renameat2(RENAME_NOREPLACE) in the current folder; a rename step.
int rename_no_replace(const char* from, const char* to) noexcept;
// ::renameat; a rename step.
int rename_at(int from_dir, const char* from, int to_dir, const char* to) noexcept;
// ::syncfs; a flush step.
int syncfs(int fd) noexcept;

// Test builds only (other builds do not define them):
// Fails the `k`-th step of this kind from now (1: the next one) with
// `error`, once; clears the counts.
void arm(Step step, long k, int error) noexcept;
// Clears the counts and any armed failure.
void reset() noexcept;
// Steps of this kind since the last arm() or reset().
long count(Step step) noexcept;

}  // namespace quillora::platform::fault_points
