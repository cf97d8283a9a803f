// DbCommandsFixture: a LibraryFixture (real database file and notes folder)
// plus an AppState whose DbState holds a writer and a reader on that file
// and whose path policy trusts the notes folder, so the note and tag
// commands can be driven through the dispatcher.
#pragma once

#include <atomic>
#include <string>

#include "core/json.h"
#include "bridge/app_state.h"
#include "bridge/command.h"
#include "support/library_fixture.h"

namespace quillora::testing {

class DbCommandsFixture : public LibraryFixture {
 protected:
  DbCommandsFixture();

  // Dispatches one command and returns its reply.
  bridge::Reply call(const std::string& name, Json payload = Json::object());
  // The success value; fails the test on an error reply.
  Json ok(const std::string& name, Json payload = Json::object());
  // The error text; fails the test on success.
  std::string err(const std::string& name, Json payload = Json::object());
  // Executes SQL on the fixture's own connection.
  void exec(const std::string& sql);

  bridge::AppState app;
  std::atomic<bool> unlocked{false};  // the command gate's flag: open
};

}  // namespace quillora::testing
