/*
 * Turns the bridge's callback-style dispatch into a blocking call and unpacks its reply, a variant
 * in which a string is an error and a Json is a success. invoke() produces the reply; error_of()
 * and value_of() each read it from one side.
 */
#include "support/shell_fixture.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "shell/dispatch.h"

namespace quillora::testing {

bridge::Reply invoke(bridge::AppState& app, std::string name, Json payload, std::string label,
                    std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bridge::Reply> reply;
    int answers = 0;
  };
  // Shared ownership lets a callback that comes after the time-out still find its slot.
  auto slot = std::make_shared<Slot>();
  shell::dispatch_command(app,
                          bridge::Invocation{std::move(name), std::move(payload), std::move(label), true},
                          [slot](bridge::Reply reply) {
                            std::lock_guard lock(slot->mutex);
                            // Counts every answer but keeps the first, so a repeat cannot replace
                            // the value being returned.
                            if (++slot->answers == 1) slot->reply = std::move(reply);
                            slot->cv.notify_all();
                          });
  std::unique_lock lock(slot->mutex);
  // The predicate also covers an answer given during the dispatch, before the wait began.
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->reply.has_value(); })) {
    ADD_FAILURE() << "no answer within the time-out";
    return std::string("<no answer>");
  }
  EXPECT_EQ(slot->answers, 1);
  return *slot->reply;
}

std::string error_of(const bridge::Reply& reply) {
  if (const auto* text = std::get_if<std::string>(&reply)) return *text;
  return "<ok: " + std::get<Json>(reply).dump() + ">";
}

Json value_of(const bridge::Reply& reply) {
  if (const auto* text = std::get_if<std::string>(&reply)) {
    ADD_FAILURE() << "command failed: " << *text;
    return nullptr;
  }
  return std::get<Json>(reply);
}

}  // namespace quillora::testing
