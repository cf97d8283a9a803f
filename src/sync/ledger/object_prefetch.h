// Remote objects the file phase is going to take, fetched ahead of it.
//
// The file phase settles one path at a time; a path that takes the remote
// side waits for its object before the next path starts, so a library that
// arrives from the store costs one round trip per file, end to end. Objects
// are named by the hash of their content and checked against it when they
// arrive (fetch_object), so reading one early cannot change what a path
// decides: the decision is still made in order, on the round's thread, from
// what the notes folder holds at that moment. Only the bytes come earlier.
//
// ObjectPrefetch is given, in apply order, the paths expected to take a
// remote object and the object each expects. Up to kPrefetchThreads threads
// fetch them, at most kPrefetchWindow paths ahead of the file phase and
// while less than kPrefetchBytes are held. take() hands over the bytes of a
// listed path (waiting while they are in flight); a path that was not listed,
// asks for another object, or whose fetch failed is fetched on the spot, so
// every error a path reports is the one its own fetch met. passed() lets the
// window move on past paths that decided otherwise. The destructor stops the
// fetches in flight and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "sync/remote.h"
#include "sync/store_errors.h"

namespace quillora::sync::ledger {

inline constexpr std::size_t kPrefetchThreads = 8;
inline constexpr std::size_t kPrefetchWindow = 64;
inline constexpr std::size_t kPrefetchBytes = 32u << 20;

struct PrefetchItem {
  std::size_t position = 0;  // the path's place in the apply order
  std::string rel;
  std::string hash;
};

class ObjectPrefetch {
 public:
  // `stop` (the round's) ends the fetches as well as the destructor does.
  ObjectPrefetch(const remote::RemoteBackend& backend, std::vector<PrefetchItem> items, std::stop_token stop);
  ~ObjectPrefetch();
  ObjectPrefetch(const ObjectPrefetch&) = delete;
  ObjectPrefetch& operator=(const ObjectPrefetch&) = delete;

  // The verified bytes of `hash` for path `rel`.
  std::expected<std::string, StoreError> take(const std::string& rel, const std::string& hash, std::stop_token stop);
  // The file phase is done with every path up to `position`.
  void passed(std::size_t position);

  // Fetches started so far (tests).
  std::size_t started() const;

 private:
  enum class State { kQueued, kFetching, kReady, kFailed, kGone };
  struct Slot {
    PrefetchItem item;
    State state = State::kQueued;
    std::string bytes;
  };

  void work();
  bool may_start() const;  // under m_

  const remote::RemoteBackend& backend_;
  std::vector<Slot> slots_;
  std::map<std::string, std::size_t, std::less<>> by_rel_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::size_t next_ = 0;      // next slot to start
  std::size_t released_ = 0;  // slots before this one are done with
  std::size_t held_bytes_ = 0;
  std::size_t started_ = 0;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> link_;
  std::vector<std::jthread> threads_;
};

}  // namespace quillora::sync::ledger
