/*
 * Holds one process-wide set of hosts and time-outs behind a mutex and hands out whole copies, so
 * a reader never sees a half-replaced set and later changes leave its copy alone.
 */
#include "cloud_office/endpoints.h"

#include <mutex>

namespace quillora::cloud_office::endpoints {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

Endpoints& settings() {
  static Endpoints e;
  return e;
}

}  // namespace

Endpoints current() {
  std::lock_guard lock(settings_mutex());
  return settings();
}

void set(Endpoints endpoints) {
  std::lock_guard lock(settings_mutex());
  settings() = std::move(endpoints);
}

void reset() { set(Endpoints{}); }

std::string graph_base(const Endpoints& e, bool china) { return china ? e.graph_china : e.graph_global; }

}  // namespace quillora::cloud_office::endpoints
