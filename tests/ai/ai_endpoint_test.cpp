/*
 * Checks how the settings for an AI call are put together: which key wins, when a local address
 * may go without one, how base URL and model are filled in, and how the request URL grows out of
 * the base. The key tests depend on two outside sources, the credential directory and an
 * environment variable, so both are put into a known state before a key is resolved. The other
 * tests pass their values in directly.
 */
#include "ai/ai_endpoint.h"

#include <gtest/gtest.h>

#include "lock/secret.h"
#include "support/credential_dir.h"
#include "support/scoped_env.h"

namespace quillora::ai {
namespace {

using testing::ScopedEnv;

struct ResolveAiClientTest : testing::CredentialDirTest {};

TEST_F(ResolveAiClientTest, KeyComesFromArgumentEnvironmentStoreOrPlaceholder) {
  struct Case {
    const char* name;
    std::optional<std::string> arg;
    std::optional<std::string> env;  // nullopt: unset
    std::optional<std::string> stored;
    std::optional<std::string> base;
    std::optional<std::string> key;  // nullopt: refused
  };
  const std::string placeholder = local_placeholder_key();
  // Rows follow the order of precedence. Empty values differ by source: an empty argument is
  // skipped, while an empty environment value is taken as the key and hides the stored one. The
  // placeholder comes last and needs a base URL that names the local machine.
  const Case cases[] = {
      {"argument wins", "arg", "env", "stored", {}, "arg"},
      {"three spaces are a key", "   ", "env", "stored", {}, "   "},
      {"empty argument yields to the environment", "", "env", "stored", {}, "env"},
      {"empty environment value is a key", {}, "", "stored", {}, ""},
      {"non-UTF-8 environment counts as unset", {}, "\xff\xfe", "stored", {}, "stored"},
      {"stored key", {}, {}, "stored", {}, "stored"},
      {"stored key beats the placeholder", {}, {}, "stored", "http://localhost:8080", "stored"},
      {"mixed-case localhost", {}, {}, {}, "http://LocalHost:11434/v1", placeholder},
      {"loopback address in the path", {}, {}, {}, "https://proxy.example/127.0.0.1/", placeholder},
      {"IPv6 loopback", {}, {}, {}, "http://[::1]:1234", placeholder},
      {"no key, remote", {}, {}, {}, "https://api.example.com", std::nullopt},
      {"no key, no base", {}, {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again for each row, on top of the framework's own call, because rows that store a key
    // come before rows that expect none.
    SetUp();
    // Lasts for one row. With nullopt the variable is unset, so a value from the developer's shell
    // cannot decide the result.
    ScopedEnv env(std::string(kApiKeyVariable), c.env);
    if (c.stored) secret::write_secret(secret::kApiKey, *c.stored);
    if (c.key) {
      EXPECT_EQ(resolve_ai_client(c.arg, {}, c.base).api_key, *c.key);
    } else {
      // The inner handler checks the text and throws again, so that the outer check still sees the
      // type.
      EXPECT_THROW(
          {
            try {
              resolve_ai_client(c.arg, {}, c.base);
            } catch (const AiError& e) {
              EXPECT_STREQ(e.what(), "请先在设置中配置 API Key");
              throw;
            }
          },
          AiError);
    }
  }
  EXPECT_EQ(placeholder.size(), 14u);
}

TEST_F(ResolveAiClientTest, BrokenStoredKeyCountsAsNone) {
  ScopedEnv env(std::string(kApiKeyVariable), std::nullopt);
  // A stored value that cannot be opened is no error of its own: the search goes on to the
  // placeholder, or ends in the refusal for a missing key.
  testing::write_file(file(secret::kApiKey), "quillora-sealed-v1:!!");
  EXPECT_EQ(resolve_ai_client({}, {}, "http://127.0.0.1:1").api_key, local_placeholder_key());
  EXPECT_THROW(resolve_ai_client({}, {}, {}), AiError);
}

TEST(AiClientTest, BaseUrlModelAndStyle) {
  AiSettings settings;
  settings.default_base_url = "https://default.example";
  struct Case {
    std::optional<std::string> base;
    std::string expected_base;
    bool anthropic;
  };
  // White space around the base goes first, the wide space U+3000 included, then trailing slashes;
  // a base left empty gives way to the default. The style follows from the word anthropic in any
  // letter case, while the URL keeps its own spelling.
  const Case cases[] = {
      {{}, "https://default.example", false},
      {"  \u3000 ", "https://default.example", false},
      {" http://h:1/v1/// ", "http://h:1/v1", false},
      {"https://gw.example/AnThRoPiC/", "https://gw.example/AnThRoPiC", true},
      {"https://anthropic.example", "https://anthropic.example", true},
  };
  for (const auto& c : cases) {
    const AiClient client = make_client("k", {}, c.base, settings);
    EXPECT_EQ(client.base_url, c.expected_base);
    EXPECT_EQ(client.anthropic, c.anthropic) << c.expected_base;
    EXPECT_EQ(client.model, "deepseek-v4-flash");
  }
  // Only an absent model gets the default. Unlike the base URL, a given model is not trimmed.
  EXPECT_EQ(make_client("k", "", {}).model, "") << "an empty model is sent as it is";
  EXPECT_EQ(make_client("k", " m ", {}).model, " m ");
  EXPECT_EQ(make_client("k", {}, {}).base_url, kDefaultBaseUrl);
  EXPECT_EQ(make_client("k", {}, {}).http.request_timeout, std::chrono::seconds(120));
  EXPECT_EQ(make_client("k", {}, {}).http.connect_timeout, std::chrono::seconds(15));
}

TEST(EndpointUrlTest, AppendsThePathByTheVersionRule) {
  // A base ending in the full endpoint path stays as it is, one ending in /v1 gets just the
  // endpoint, and the others here get /v1 as well. So /api/v3 becomes /api/v3/v1/chat/completions.
  const std::pair<const char*, const char*> chat_cases[] = {
      {"http://h:1", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/api/v3", "http://h:1/api/v3/v1/chat/completions"},
      {"http://h:1/v1///", "http://h:1/v1/chat/completions"},
  };
  for (const auto& [base, url] : chat_cases) EXPECT_EQ(endpoint_url(make_client("k", {}, base), "chat/completions"), url);
  // A base ending in /openai takes the endpoint without a version part.
  EXPECT_EQ(endpoint_url(make_client("k", {}, "http://h/openai"), "embeddings"), "http://h/openai/embeddings");
  // The version is matched by exact case, so /V1 still gets /v1 after it.
  EXPECT_EQ(endpoint_url(make_client("k", {}, "http://h/V1"), "messages"), "http://h/V1/v1/messages");
  EXPECT_EQ(endpoint_url(make_client("k", {}, "http://h"), "messages"), "http://h/v1/messages");
}

}  // namespace
}  // namespace quillora::ai
