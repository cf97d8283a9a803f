// The machinery of the walk of a notes folder, shared by the walk's
// listings (markdown_walk.cpp) and the folder pass (folder_index.cpp); other
// code goes through handover/markdown_walk.h.
//
// Works on directory descriptors (openat and fstatat); a few threads read
// folders at once, and every descriptor is closed when the last job over its
// folder is done.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/stable_text.h"
#include "handover/markdown_walk.h"
#include "platform/fd.h"

namespace quillora::handover {

inline std::int64_t modified_ns_of(const struct stat& st) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return 0;
  if (sec > (kMax - nsec) / 1'000'000'000) return kMax;
  return sec * 1'000'000'000 + nsec;
}

// An open folder, closed when the last job over it is done.
struct OpenFolder {
  OpenFolder(platform::Fd fd_, std::string rel_, int level_) : fd(std::move(fd_)), rel(std::move(rel_)), level(level_) {}

  platform::Fd fd;
  std::string rel;
  int level;  // depth of its entries below the walk's start, counted from 1
};

// The names a folder gave, in one buffer, with the type the folder gives for
// each: one allocation per folder, none per entry.
struct Names {
  struct Ref {
    std::uint32_t at;
    std::uint32_t size;
    unsigned char type;
  };
  std::string bytes;  // each name followed by a NUL
  std::vector<Ref> refs;
  const char* c_str(std::size_t i) const { return bytes.data() + refs[i].at; }
  std::string_view name(std::size_t i) const { return {bytes.data() + refs[i].at, refs[i].size}; }
};

// A job of the walk: read a folder's names (no entries yet), or look at a
// run of names already read.
struct WalkJob {
  std::shared_ptr<OpenFolder> folder;
  std::shared_ptr<const Names> names;
  std::size_t first = 0, last = 0;
};

inline void sort_by_path(std::vector<WalkedFile>& files) {
  std::sort(files.begin(), files.end(), [](const WalkedFile& a, const WalkedFile& b) { return a.rel_path < b.rel_path; });
}

// Folders, and runs of entries of large folders, are handled by a few
// threads at once: nearly all of a walk is the kernel's path lookups of
// fstatat, which run side by side. Without stamps (a count, or names only),
// a file the folder types as regular is never looked at again.
enum class WalkFacts { count, names, stamps };

class FolderWalk {
 public:
  FolderWalk(std::shared_ptr<OpenFolder> start, WalkFacts facts, bool in_path_order = true)
      : facts_(facts), in_path_order_(in_path_order) {
    queue_.push_back(WalkJob{std::move(start), {}, 0, 0});
  }

  // The calling thread walks alone until the folder proves large; then the
  // other threads join in. A small library is walked sooner by one thread
  // than by several that must be started and scheduled.
  WalkedFiles run() {
    threads_ = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxWalkThreads);
    found_.reserve(threads_);  // never moves while the helpers fill their lists
    found_.emplace_back();
    work(found_[0], true);
    helpers_.clear();  // joins them
    WalkedFiles all;
    std::size_t count = 0;
    for (const Found& f : found_) count += f.files.size();
    all.files.reserve(count);
    for (Found& f : found_) {
      all.files.insert(all.files.end(), f.files.begin(), f.files.end());
      all.text.push_back(std::move(f.text));
      f.files = std::vector<WalkedFile>();
    }
    if (in_path_order_) sort_by_path(all.files);
    return all;
  }

  std::uint64_t count() {
    run();
    return counted_.load();
  }

 private:
  static constexpr unsigned kMaxWalkThreads = 8;
  static constexpr std::size_t kEntriesPerJob = 128;
  // Folders read plus entries looked at before a second thread starts (a
  // library of 1,000 notes in 450 folders is about 2,000 steps); each time
  // the count doubles, so does the number of threads.
  static constexpr std::size_t kAloneSteps = 512;

  // What one thread met. The room reserved up front is address space only:
  // pages nobody writes cost nothing, and the list never moves while it grows
  // to a large library's share.
  struct Found {
    Found() { files.reserve(kReservedFiles); }
    StableText text;
    std::vector<WalkedFile> files;
  };
  static constexpr std::size_t kReservedFiles = 1 << 16;

  void work(Found& out, bool lead = false) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) return;
      WalkJob job = std::move(queue_.back());
      queue_.pop_back();
      ++busy_;
      lock.unlock();
      std::size_t steps = 0;
      if (job.names) {
        visit_entries(*job.folder, *job.names, job.first, job.last, out);
        steps = job.last - job.first;
      } else {
        steps = 1 + read_names(std::move(job.folder), out);
      }
      job = {};
      steps = steps_.fetch_add(steps, std::memory_order_relaxed) + steps;
      if (lead && started_ < threads_ && steps >= next_start_) add_helpers();
      lock.lock();
      --busy_;
      if (busy_ == 0 && queue_.empty()) ready_.notify_all();
    }
  }

  // On the lead thread, outside the lock: doubles the threads at work.
  void add_helpers() {
    helpers_.reserve(threads_ - 1);
    const unsigned until = std::min(threads_, 2 * started_);
    for (; started_ < until; ++started_) {
      Found& out = found_.emplace_back();
      helpers_.emplace_back([this, &out] { work(out); });
    }
    next_start_ *= 2;
  }

  void push(WalkJob job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  static bool is_markdown_name(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

  // Reads the names of a folder straight from the descriptor (the entries'
  // types spare a stat of every subfolder); runs of them beyond the first go
  // to other threads. Gives the number of entries it looked at itself
  // (those a count settles from their names included).
  std::size_t read_names(std::shared_ptr<OpenFolder> folder, Found& out) {
    auto names = std::make_shared<Names>();
    std::uint64_t regular = 0;
    alignas(8) std::array<char, 32768> buffer;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, folder->fd.get(), buffer.data(), buffer.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        // glibc's dirent64 has the layout of the records getdents64 writes.
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const unsigned char type = entry->d_type;
        if (type != DT_UNKNOWN && type != DT_REG && type != DT_DIR) continue;
        if (type == DT_REG && !is_markdown_name(name)) continue;
        if (type == DT_DIR && is_internal_folder(name)) continue;
        if (type == DT_REG && facts_ == WalkFacts::count) {
          ++regular;
          continue;
        }
        names->refs.push_back({static_cast<std::uint32_t>(names->bytes.size()), static_cast<std::uint32_t>(name.size()), type});
        names->bytes.append(name);
        names->bytes.push_back('\0');
      }
    }
    if (regular != 0) counted_ += regular;
    const std::size_t total = names->refs.size();
    for (std::size_t first = kEntriesPerJob; first < total; first += kEntriesPerJob) {
      push(WalkJob{folder, names, first, std::min(total, first + kEntriesPerJob)});
    }
    visit_entries(*folder, *names, 0, std::min(total, kEntriesPerJob), out);
    return regular + std::min(total, kEntriesPerJob);
  }

  void visit_entries(const OpenFolder& folder, const Names& names, std::size_t first, std::size_t last,
                     Found& out) {
    for (std::size_t i = first; i < last; ++i) {
      const std::string_view name = names.name(i);
      struct stat st{};
      bool is_dir = names.refs[i].type == DT_DIR;
      if (names.refs[i].type == DT_REG && facts_ == WalkFacts::names) {
        st.st_mode = S_IFREG;  // named by its folder; no stamp wanted
      } else if (!is_dir) {
        if (::fstatat(folder.fd.get(), names.c_str(i), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
        if (is_dir && is_internal_folder(name)) continue;
      }
      if (is_dir) {
        if (folder.level >= kMaxWalkDepth) continue;
        std::string rel = folder.rel;
        if (!rel.empty()) rel += '/';
        rel += name;
        // O_NOFOLLOW: a link that took the folder's place in between is not entered.
        platform::Fd child = platform::open_folder_at(folder.fd.get(), names.c_str(i), O_NOFOLLOW);
        if (!child.ok()) continue;
        push(WalkJob{std::make_shared<OpenFolder>(std::move(child), std::move(rel), folder.level + 1), {}, 0, 0});
      } else if (S_ISREG(st.st_mode) && is_markdown_name(name)) {
        if (facts_ == WalkFacts::count) {
          ++counted_;
          continue;
        }
        const std::size_t length = folder.rel.size() + (folder.rel.empty() ? 0 : 1) + name.size();
        char* at = out.text.allocate(length);
        char* end = std::copy(folder.rel.begin(), folder.rel.end(), at);
        if (!folder.rel.empty()) *end++ = '/';
        std::copy(name.begin(), name.end(), end);
        out.files.push_back(
            {std::string_view(at, length), static_cast<std::int64_t>(st.st_size), modified_ns_of(st)});
      }
    }
  }

  const WalkFacts facts_;
  const bool in_path_order_;
  std::atomic<std::uint64_t> counted_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<WalkJob> queue_;
  int busy_ = 0;
  unsigned threads_ = 1;
  unsigned started_ = 1;            // threads at work, the lead's included
  std::size_t next_start_ = kAloneSteps;
  std::atomic<std::size_t> steps_{0};
  std::vector<Found> found_;        // the lead's list first
  std::vector<std::jthread> helpers_;
};

}  // namespace quillora::handover
