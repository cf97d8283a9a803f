/*
 * Keeps one process-wide settings value behind a mutex. Readers get a copy, so a later
 * set_settings does not change the values a caller already holds.
 */
#include "sync/outlook_notes/settings.h"

#include <mutex>

namespace quillora::sync::outlook_notes {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

OutlookSettings& stored() {
  static OutlookSettings s;
  return s;
}

}  // namespace

OutlookSettings current_settings() {
  std::lock_guard lock(settings_mutex());
  return stored();
}

void set_settings(OutlookSettings settings) {
  std::lock_guard lock(settings_mutex());
  stored() = std::move(settings);
}

void reset_settings() { set_settings(OutlookSettings{}); }

}  // namespace quillora::sync::outlook_notes
