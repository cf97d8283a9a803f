/*
 * Answers device-code sign-in and token refresh calls with canned JSON over an HttpPeer. Each
 * request reaches handle() on a connection thread and meets the fault hook first, then the method
 * check, then the two endpoints. Device-code polls take their answer from PollScripts, which has
 * its own mutex; the fault hook and the counters behind issued codes and tokens share the peer's.
 */
#include "support/identity_peer.h"

#include "core/json.h"
#include "core/url.h"

namespace quillora::testing {
namespace {

constexpr std::string_view kAuthority = "/common/oauth2/v2.0";

ScriptedResponse json_reply(int status, const Json& body) {
  return ScriptedResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

ScriptedResponse oauth_error(std::string_view code, std::string_view description) {
  return json_reply(400, Json{{"error", code}, {"error_description", description}, {"error_codes", {70016}}});
}

}  // namespace

void PollScripts::script(const std::string& device_code, std::vector<PollStep> steps) {
  std::lock_guard lock(mutex_);
  scripts_[device_code] = std::move(steps);
  // A new script restarts its code at the first step.
  polls_[device_code] = 0;
}

PollStep PollScripts::next(const std::string& device_code) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(device_code);
  if (it == scripts_.end() || it->second.empty()) return PollStep::kPending;
  std::size_t& n = polls_[device_code];
  // For the steps pending, success the index runs 0, 1, 1 and so on: the minimum keeps it on the
  // last step. An empty script has returned above, so size() - 1 cannot wrap.
  const PollStep step = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  return step;
}

std::map<std::string, std::string> form_fields(std::string_view text) {
  std::map<std::string, std::string> out;
  // emplace() keeps the first value of a repeated key.
  for (auto& [k, v] : url::form_urldecode(text)) out.emplace(k, v);
  return out;
}

// http_ is declared last in the class: it starts after the members that handle() uses and,
// destroyed first, joins its threads while they still exist.
IdentityPeer::IdentityPeer() : http_([this](const RecordedRequest& r) { return handle(r); }) {}

std::string IdentityPeer::base() const {
  std::string url = http_.url("/");
  url.pop_back();
  return url;
}

void IdentityPeer::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

ScriptedResponse IdentityPeer::handle(const RecordedRequest& request) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied so that it runs unlocked: it may stall, or call set_fault(), without
    // blocking other requests. An empty optional lets the normal answer through.
    fault = fault_;
  }
  if (fault) {
    if (auto answer = fault(request)) return *answer;
  }
  if (request.method != "POST") return ScriptedResponse{.status = 405};
  const auto fields = form_fields(request.body);
  auto field = [&](const std::string& key) { return fields.count(key) ? fields.at(key) : std::string(); };
  if (request.target == std::string(kAuthority) + "/devicecode") {
    std::lock_guard lock(mutex_);
    const std::string code = "dc-" + std::to_string(++issued_codes_);
    return json_reply(200, Json{{"user_code", "UC" + std::to_string(issued_codes_)},
                                {"device_code", code},
                                {"verification_uri", "https://login.example/device"},
                                {"expires_in", 900},
                                {"interval", 5},
                                {"message", "Enter the code."}});
  }
  if (request.target != std::string(kAuthority) + "/token") return ScriptedResponse{.status = 404};
  auto tokens = [&](bool refresh, bool expiry) {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      // One counter serves both grants, so after a device-code success with at-1 the next refresh
      // gives at-2 and rt-2.
      n = ++issued_tokens_;
    }
    Json body{{"token_type", "Bearer"}, {"scope", "Files.ReadWrite"}, {"access_token", "at-" + std::to_string(n)}};
    if (expiry) body["expires_in"] = 3599;
    if (refresh) body["refresh_token"] = "rt-" + std::to_string(n);
    return json_reply(200, body);
  };
  if (field("grant_type") == "refresh_token") {
    // Refreshing leaves accepted_refresh_token as it is, so an issued rt-1 is refused until the
    // test stores it there.
    if (field("refresh_token") != accepted_refresh_token) return oauth_error("invalid_grant", "AADSTS70000: bad grant");
    return tokens(true, true);
  }
  if (field("grant_type") != "urn:ietf:params:oauth:grant-type:device_code") {
    return oauth_error("unsupported_grant_type", "grant");
  }
  switch (scripts_.next(field("device_code"))) {
    case PollStep::kPending:
      return oauth_error("authorization_pending", "AADSTS70016: the user has not signed in yet");
    case PollStep::kSlowDown:
      return oauth_error("slow_down", "poll less often");
    case PollStep::kExpired:
      return oauth_error("expired_token", "AADSTS70020: the code timed out");
    case PollStep::kDenied:
      return oauth_error("access_denied", "AADSTS70000: the user declined");
    case PollStep::kSuccess:
      return tokens(true, true);
    case PollStep::kSuccessNoRefresh:
      return tokens(false, true);
    case PollStep::kSuccessNoExpiry:
      return tokens(true, false);
  }
  return ScriptedResponse{.status = 500};
}

}  // namespace quillora::testing
