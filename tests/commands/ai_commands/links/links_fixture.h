// LinksTest: a real notes folder and database (IndexFixture), an AppState
// with the path policy on that folder, no stored key, and the link peer on
// 127.0.0.1 with short time-outs. Notes are written through save_note so
// they are indexed as the program would index them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "access/path_policy.h"
#include "ai/ai_endpoint.h"
#include "ai/links/link_state.h"
#include "core/hash.h"
#include "core/uuid.h"
#include "library/note_repository.h"
#include "bridge/app_state.h"
#include "support/credential_dir.h"
#include "support/index_fixture.h"
#include "support/link_peer.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"

namespace quillora::ai::links {

// Gives link tests an application state wired to a temporary notes folder and a local peer. SetUp
// clears stored credentials, then hands the app the fixture's database, the path policy and short
// time-outs. Tests write notes, then call commands by name through ok or err, which record a
// failure and return a null or empty value instead of ending the test. A job goes from create_job
// through repeated steps; a plan goes from suggestion through store_plan to apply.
struct LinksTest : testing::IndexFixture {
  bridge::AppState app{dir_.path() / "data", dir_.path() / "quillora.db"};
  testing::GateFlag gate;
  testing::ScopedEnv env{std::string(ai::kApiKeyVariable), std::nullopt};
  testing::LinkPeer peer;
  // Shared with the app in SetUp, so a test that later moves the trusted root on this pointer
  // changes what the app sees.
  std::shared_ptr<path_policy::PathPolicy> policy =
      std::make_shared<path_policy::PathPolicy>(dir_.path() / "data");

  void SetUp() override {
    (void)testing::credential_dir();
    // Entries left by an earlier test would otherwise count as a stored key here.
    for (const auto& e : std::filesystem::directory_iterator(testing::credential_dir()))
      std::filesystem::remove_all(e.path());
    gate.install(app);
    app.db = db_;
    policy->set_trusted_root(root_);
    app.policy.store(policy);
    auto settings = std::make_shared<ai::AiSettings>();
    settings->connect_timeout = std::chrono::seconds(1);
    settings->request_timeout = std::chrono::seconds(3);
    app.ai_settings = settings;
  }

  // Works on a copy and overwrites these three keys, even if the caller had set them.
  Json with_peer(Json a) const {
    a["apiKey"] = "sk-test-key";
    a["baseUrl"] = peer.base_url();
    a["model"] = "m";
    return a;
  }

  // Writes and indexes a note; returns its path text.
  std::string note(const std::string& rel, const std::string& content) {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::lock_guard lock(db_->writer->mutex);
    note_repository::save_note(*db_->writer->connection, p, content);
    return p.string();
  }
  std::string read(const std::string& path) {
    // A file that cannot be opened reads as an empty string with no failure, so a missing note and
    // an empty one look alike.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Generous: a job over a large library under a sanitizer on a busy machine.
  bridge::Reply call(const std::string& name, const Json& args) {
    return testing::invoke(app, name, args, "main", std::chrono::seconds(60));
  }
  Json ok(const std::string& name, const Json& args) {
    auto reply = call(name, args);
    if (auto* e = std::get_if<std::string>(&reply)) {
      ADD_FAILURE() << name << ": " << *e;
      return Json();
    }
    return std::get<Json>(reply);
  }
  std::string err(const std::string& name, const Json& args) {
    auto reply = call(name, args);
    if (auto* e = std::get_if<std::string>(&reply)) return *e;
    ADD_FAILURE() << name << " succeeded: " << std::get<Json>(reply).dump();
    return "";
  }

  Json create_job(Json extra = Json::object()) {
    Json a = {{"automatic", false}, {"expectedRoot", root_.string()}, {"model", "m"}, {"baseUrl", peer.base_url()}};
    // Runs after the defaults, so a key in extra replaces one of them: {"model": "x"} wins over
    // "m".
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
    return ok("ai_link_create_job", a);
  }
  Json control(const std::string& id, const std::string& action, std::uint64_t extra = 0) {
    return ok("ai_link_control", {{"jobId", id}, {"action", action}, {"extraRequests", extra}});
  }
  Json step(const std::string& id) { return ok("ai_link_step", with_peer({{"jobId", id}})); }
  Json run_to_end(const std::string& id, int limit = 20) {
    Json job;
    // Stops at a null job, which ok returns after an error, or at a status other than running. At
    // the limit the job may still be running, so callers check the status.
    for (int i = 0; i < limit; ++i) {
      job = step(id);
      if (job.is_null() || job["status"] != "running") break;
    }
    return job;
  }

  // A suggestion between two notes as they stand now.
  LinkSuggestion suggestion(const std::string& source, const std::string& source_title, const std::string& target,
                            const std::string& target_title, std::string reason = "理由") {
    LinkSuggestion s;
    s.id = uuid::new_v4();
    s.source_path = source;
    s.source_title = source_title;
    s.target_path = target;
    s.target_title = target_title;
    s.reason = std::move(reason);
    s.source_evidence = "evidence";
    s.target_evidence = "evidence";
    // The hashes are of the files at this moment. Write both notes first, and edit one afterwards
    // to make the suggestion stale.
    s.source_hash = hash::sha256_hex(read(source));
    s.target_hash = hash::sha256_hex(read(target));
    return s;
  }
  std::string store_plan(std::vector<LinkSuggestion> suggestions) {
    LinkPlan plan{uuid::new_v4(), root_, std::move(suggestions)};
    // Copied before the plan is moved away on the next line.
    const std::string id = plan.plan_id;
    app.link_state->store_plan(std::move(plan));
    return id;
  }
  Json apply(const std::string& plan_id, const std::vector<std::string>& ids) {
    return ok("ai_apply_links", {{"planId", plan_id}, {"suggestionIds", ids}});
  }
};

// Shared content that gives two notes candidates of each other.
inline std::string topic(const std::string& extra) {
  return "苹果种植需要充足的阳光和水分，土壤肥料修剪采摘都很重要。apple orchard sunlight water soil " + extra;
}

}  // namespace quillora::ai::links
