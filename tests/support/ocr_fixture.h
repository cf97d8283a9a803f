// OcrFixture: an IndexFixture wired into an AppState (database, a path policy
// trusting the notes folder, an unlocked gate) so the attachment text
// commands can be driven through the bridge, with helpers for note rows and
// attachment text rows.
#pragma once

#include <memory>
#include <string>

#include "access/path_policy.h"
#include "core/json.h"
#include "bridge/app_state.h"
#include "support/index_fixture.h"
#include "support/shell_fixture.h"

namespace quillora::testing {

class OcrFixture : public IndexFixture {
 protected:
  OcrFixture();

  // Writes the note file under the notes folder and upserts its row with
  // this id; returns the note's path text.
  std::string add_note(const std::string& id, const std::string& rel, const std::string& content);
  // Inserts one attachment text row as stored, with the given columns.
  void add_row(const std::string& note_id, const std::string& note_path, const std::string& resource_path,
               const std::string& hash, const std::string& type, int page, const std::string& text,
               const std::string& status, const std::string& engine = "engine",
               const std::string& indexed_at = "2026-01-01 00:00:00");
  // Invokes a command and returns its value, failing the test on an error.
  Json call(const std::string& name, Json args = Json::object());
  // Invokes a command and returns its error text.
  std::string refusal(const std::string& name, Json args = Json::object());

  bridge::AppState app_;
  GateFlag gate_;
  std::shared_ptr<path_policy::PathPolicy> policy_;
};

}  // namespace quillora::testing
