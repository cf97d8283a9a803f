/*
 * Sets glibc's trim threshold to 1 MiB, once per process however many threads call it.
 */
#include "core/arena_trim.h"

#include <malloc.h>

#include <mutex>

namespace quillora::arena_trim {

namespace {
constexpr int kTrimThreshold = 1 << 20;
}  // namespace

void limit_arena_tops() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_TRIM_THRESHOLD, kTrimThreshold); });
}

}  // namespace quillora::arena_trim
