/*
 * Turns link jobs into JSON and back and keeps them in ai_link_jobs, one row per job found by root
 * and id. The status is written twice, in its own column and inside the JSON value, and loading
 * takes the column's. Callers load a job, change their copy and save it whole, so a save
 * overwrites whatever was written since the load; holding the writer connection or reloading first
 * has to guard against that.
 */
#include "ai/links/job_store.h"

#include <array>

#include "ai/links/note_keys.h"
#include "ai/links/records.h"
#include "core/path_text.h"
#include "db/connection.h"

namespace quillora::ai::links {

namespace {
// job_from_json reads by position in this array, so a key's place must match its index there: 3 is
// cursor, 15 is auto_hash.
constexpr std::array<std::string_view, 16> kKeys = {
    "id",           "status",   "sources", "cursor",    "suggestions", "requests_used",
    "request_limit", "estimated_requests", "chars_sent", "warnings", "error", "automatic",
    "phase",        "profile",  "options", "auto_hash"};

std::vector<std::string> string_list(const Json& v) {
  if (!v.is_array()) throw json::invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(json::as_string(e));
  return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

void to_json(Json& j, const LinkJob& job) {
  j = Json::object();
  j["id"] = job.id;
  j["status"] = job.status;
  j["sources"] = job.sources;
  j["cursor"] = job.cursor;
  Json suggestions = Json::array();
  for (const auto& s : job.suggestions) suggestions.push_back(Json(s));
  j["suggestions"] = std::move(suggestions);
  j["requests_used"] = job.requests_used;
  j["request_limit"] = job.request_limit;
  j["estimated_requests"] = job.estimated_requests;
  j["chars_sent"] = job.chars_sent;
  j["warnings"] = job.warnings;
  j["error"] = optional_text(job.error);
  j["automatic"] = job.automatic;
  j["phase"] = job.phase;
  j["profile"] = job.profile;
  j["options"] = Json(job.options);
  j["auto_hash"] = optional_text(job.auto_hash);
}

// The stored record with the list of source paths replaced by its length: three sources give
// source_count 3. The values are moved out of a local JSON copy, so the job is untouched.
Json job_reply(const LinkJob& job) {
  Json out = Json::object();
  Json record(job);
  for (auto& [key, value] : record.items()) {
    if (key == "sources") out["source_count"] = job.sources.size();
    else out[key] = std::move(value);
  }
  return out;
}

LinkJob job_from_json(const Json& j) {
  RecordReader r(j, "LinkJob", std::span<const std::string_view>(kKeys), 15);
  LinkJob job;
  job.id = r.string(0);
  job.status = r.string(1);
  job.sources = string_list(r.required(2));
  job.cursor = r.u64(3);
  const Json& suggestions = r.required(4);
  if (!suggestions.is_array()) throw json::invalid_type(suggestions, "a sequence");
  for (const auto& s : suggestions) job.suggestions.push_back(suggestion_from_json(s));
  job.requests_used = r.u64(5);
  job.request_limit = r.u64(6);
  job.estimated_requests = r.u64(7);
  job.chars_sent = r.u64(8);
  job.warnings = string_list(r.required(9));
  job.error = r.nullable_string(10);
  job.automatic = r.boolean(11);
  job.phase = r.string(12);
  job.profile = r.string(13);
  job.options = options_from_json(r.required(14));
  job.auto_hash = r.nullable_string(15);
  return job;
}

LinkJob parse_link_job(std::string_view text) {
  const auto doc = json::parse_document(text);
  return doc.read([](const Json& v) { return job_from_json(v); });
}

std::string job_text(const LinkJob& job) { return Json(job).dump(); }

void insert_link_job(db::Connection& conn, const std::filesystem::path& root, const LinkJob& job) {
  const std::string value = job_text(job);
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached("INSERT INTO ai_link_jobs(id,root,status,value) VALUES(?1,?2,?3,?4)");
    stmt->bind(1, job.id);
    stmt->bind(2, path_text::path_to_text(root));
    stmt->bind(3, job.status);
    stmt->bind(4, value);
    stmt->exec();
  });
}

LinkJob load_link_job(db::Connection& conn, const std::filesystem::path& root, std::string_view job_id) {
  std::string status, value;
  // Every standard exception here, a database error as much as a missing row, is reported as
  // kJobGone. Parsing comes after the block, so a malformed record keeps its own error.
  try {
    db::translate_errors([&] {
      auto stmt = conn.prepare_cached("SELECT status,value FROM ai_link_jobs WHERE root=?1 AND id=?2");
      stmt->bind(1, path_text::path_to_text(root));
      stmt->bind(2, std::string(job_id));
      if (!stmt->executeStep()) throw Error(std::string(kJobGone));
      status = db::column_text(*stmt, 0);
      value = db::column_text(*stmt, 1);
    });
  } catch (const std::exception&) {
    throw Error(std::string(kJobGone));
  }
  LinkJob job = parse_link_job(value);
  job.status = std::move(status);
  // Suggestions whose pair is now ignored are dropped from the returned job only; the row keeps
  // them until a caller saves this job.
  if (!job.suggestions.empty()) {
    IgnoredPairs ignored(conn, root);
    std::erase_if(job.suggestions,
                  [&](const LinkSuggestion& s) { return ignored.ignored(s.source_path, s.target_path); });
  }
  return job;
}

void save_link_job(db::Connection& conn, const std::filesystem::path& root, const LinkJob& job) {
  const std::string value = job_text(job);
  // Status and value change in one statement, so the column and the JSON agree.
  const int changed = db::translate_errors([&] {
    auto stmt = conn.prepare_cached("UPDATE ai_link_jobs SET status=?3,value=?4 WHERE root=?1 AND id=?2");
    stmt->bind(1, path_text::path_to_text(root));
    stmt->bind(2, job.id);
    stmt->bind(3, job.status);
    stmt->bind(4, value);
    return stmt->exec();
  });
  // No matching row, such as a job deleted since the load, is an error; a save never creates a
  // row.
  if (changed != 1) throw Error(std::string(kJobStale));
}

}  // namespace quillora::ai::links
