/*
 * Turns the progress of a round into one compact JSON text and back, and keeps that text in one
 * database row per target. Saving stamps the time, builds the text and upserts it; loading selects
 * the text and parses it strictly; marking a round interrupted is a load, a check of the state and
 * a save. The reader finds fields by name or by position through one key table. A text that cannot
 * be stored or loaded surfaces as a conversion DbError, while the parser called directly throws
 * ParseError.
 */
#include "sync/round_progress.h"

#include <array>

#include "core/time.h"
#include "db/connection.h"
#include "sync/engine/record_keys.h"

namespace quillora::sync {

namespace {

// The index of a key here is also its slot in the array form and the number the reader uses below,
// so inserting or moving a key means renumbering those calls, kTotal and kCurrentPath.
constexpr std::array<std::string_view, 17> kKeys = {
    "state",          "phase",     "processed", "total",     "uploaded_notes", "uploaded_resources",
    "downloaded_notes", "downloaded_resources", "unchanged", "deferred", "conflicts", "failed",
    "recovered",      "deleted",   "current_path", "started_at", "updated_at"};

constexpr std::size_t kTotal = 3;
constexpr std::size_t kCurrentPath = 14;

}  // namespace

void to_json(Json& json, const RoundProgress& p) {
  json = Json{{"state", p.state},
              {"phase", p.phase},
              {"processed", p.processed},
              {"total", p.total ? Json(*p.total) : Json(nullptr)},
              {"uploaded_notes", p.uploaded_notes},
              {"uploaded_resources", p.uploaded_resources},
              {"downloaded_notes", p.downloaded_notes},
              {"downloaded_resources", p.downloaded_resources},
              {"unchanged", p.unchanged},
              {"deferred", p.deferred},
              {"conflicts", p.conflicts},
              {"failed", p.failed},
              {"recovered", p.recovered},
              {"deleted", p.deleted},
              {"current_path", p.current_path ? Json(*p.current_path) : Json(nullptr)},
              {"started_at", p.started_at},
              {"updated_at", p.updated_at}};
}

std::string round_progress_payload(const RoundProgress& progress) {
  Json json = progress;
  try {
    // Strict handling makes dump throw on a string that is not valid UTF-8 instead of replacing
    // bytes, so such a path is not stored.
    return json.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw db::DbError("Conversion error from type Text at index: 2, " + std::string(e.what()), 0,
                      db::DbErrorKind::conversion);
  }
}

RoundProgress parse_round_progress(std::string_view payload) {
  json::StrictOptions options;
  options.reject_duplicates = false;  // checked below, at record level only
  const json::Document doc = json::parse_document(payload, options);
  // The predicate accepts only the empty path, the record itself: a second "state" at the top is
  // refused, while repeats inside the value of an unknown key pass.
  if (const auto repeated = engine::repeated_record_member(payload, [](const engine::JsonPath& path) {
        return path.empty();
      }))
    throw json::ParseError("duplicate field `" + *repeated + "`");
  return doc.read([](const Json& record) {
    json::require_record(record, "RoundProgress", kKeys.size(), kKeys.size());
    auto field = [&](std::size_t index) -> const Json* { return json::record_field(record, index, kKeys[index]); };
    auto required = [&](std::size_t index) -> const Json& {
      const Json* value = field(index);
      // Only an absent key fails here; a key present as null goes on to the typed reader.
      if (value == nullptr)
        throw json::ParseError("missing field `" + std::string(kKeys[index]) + "`", &record, json::Anchor::kValueEnd);
      return *value;
    };
    auto text = [&](std::size_t index) { return json::as_string(required(index)); };
    auto counter = [&](std::size_t index) { return json::as_u32(required(index)); };
    RoundProgress p;
    p.state = text(0);
    p.phase = text(1);
    p.processed = counter(2);
    // Absent and null both leave total empty; another value must read as a u32.
    if (const Json* total = field(kTotal); total != nullptr && !total->is_null()) p.total = json::as_u32(*total);
    p.uploaded_notes = counter(4);
    p.uploaded_resources = counter(5);
    p.downloaded_notes = counter(6);
    p.downloaded_resources = counter(7);
    p.unchanged = counter(8);
    p.deferred = counter(9);
    p.conflicts = counter(10);
    p.failed = counter(11);
    p.recovered = counter(12);
    p.deleted = counter(13);
    if (const Json* path = field(kCurrentPath); path != nullptr && !path->is_null())
      p.current_path = json::as_string(*path);
    p.started_at = text(15);
    p.updated_at = text(16);
    return p;
  });
}

void save_round_progress(db::Connection& conn, std::string_view target_id, RoundProgress& progress) {
  // Stamped before the text is built so that the payload carries the new time; the caller's object
  // keeps it even if the save then fails.
  progress.updated_at = time::sqlite_utc_now();
  const std::string payload = round_progress_payload(progress);
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached(
        "INSERT INTO sync_round_progress(target_id,payload) VALUES (?1,?2) "
        "ON CONFLICT(target_id) DO UPDATE SET payload=excluded.payload");
    stmt->bind(1, std::string(target_id));
    stmt->bind(2, payload);
    stmt->exec();
  });
}

std::optional<RoundProgress> load_round_progress(db::Connection& conn, std::string_view target_id) {
  std::optional<std::string> payload = db::translate_errors([&]() -> std::optional<std::string> {
    auto stmt = conn.prepare_cached("SELECT payload FROM sync_round_progress WHERE target_id=?1");
    stmt->bind(1, std::string(target_id));
    if (!stmt->executeStep()) return std::nullopt;
    return db::column_text(*stmt, 0);
  });
  if (!payload) return std::nullopt;
  try {
    return parse_round_progress(*payload);
  } catch (const json::ParseError& e) {
    throw db::DbError("Conversion error from type Text at index: 0, " + std::string(e.what()), 0,
                      db::DbErrorKind::conversion);
  }
}

void mark_round_interrupted(db::Connection& conn, std::string_view target_id) {
  auto progress = load_round_progress(conn, target_id);
  // Leaving early also keeps the old updated_at, so a round in another state does not look freshly
  // touched.
  if (!progress || progress->state != kRoundRunning) return;
  progress->state = std::string(kRoundInterrupted);
  save_round_progress(conn, target_id, *progress);
}

}  // namespace quillora::sync
