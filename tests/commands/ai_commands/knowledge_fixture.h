// KnowledgeCommandsTest: a real notes folder and database (IndexFixture), an
// AppState with the path policy on that folder, no stored key, and the AI
// peer on 127.0.0.1 with short time-outs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "access/path_policy.h"
#include "ai/ai_endpoint.h"
#include "bridge/app_state.h"
#include "support/ai_peer.h"
#include "support/credential_dir.h"
#include "support/index_fixture.h"
#include "support/scoped_env.h"
#include "support/shell_fixture.h"

namespace quillora::commands::ai_commands {

struct KnowledgeCommandsTest : testing::IndexFixture {
  bridge::AppState app{dir_.path() / "data", dir_.path() / "quillora.db"};
  testing::GateFlag gate;
  // Keeps a key set in the developer's own environment from changing what the tests see.
  testing::ScopedEnv env{std::string(ai::kApiKeyVariable), std::nullopt};
  testing::AiPeer peer;
  std::shared_ptr<path_policy::PathPolicy> policy =
      std::make_shared<path_policy::PathPolicy>(dir_.path() / "data");

  void SetUp() override {
    (void)testing::credential_dir();
    // Clears entries left by earlier tests but keeps the folder itself, so no stored key carries
    // over.
    for (const auto& e : std::filesystem::directory_iterator(testing::credential_dir()))
      std::filesystem::remove_all(e.path());
    gate.install(app);
    app.db = db_;
    // canonical() resolves symlinks and throws if the folder is missing, so root_ must exist by
    // now. The root is set before the policy is handed to the app.
    policy->set_trusted_root(std::filesystem::canonical(root_));
    app.policy.store(policy);
    auto settings = std::make_shared<ai::AiSettings>();
    settings->connect_timeout = std::chrono::seconds(1);
    settings->request_timeout = std::chrono::seconds(2);
    app.ai_settings = settings;
  }
  // Takes its own copy of the arguments, so the caller's object stays unchanged.
  Json with_peer(Json a) const {
    a["apiKey"] = "sk-1";
    a["baseUrl"] = peer.base_url();
    return a;
  }
  // Adds no apiKey, which leaves the command without a usable endpoint. The .invalid domain is
  // reserved and never resolves, so no real host can be reached.
  Json without_endpoint(Json a) const {
    a["baseUrl"] = "https://ai.invalid";
    return a;
  }
  // The path is relative to the temporary folder, not to root_, so rel must name a folder beside
  // the notes.
  void write_outside(const std::string& rel, const std::string& bytes) {
    const auto p = dir_.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  bridge::Reply call(const std::string& name, const Json& args) { return testing::invoke(app, name, args); }
};

}  // namespace quillora::commands::ai_commands
