// The guarded Baidu round: refresh the token, build the round's client, run
// the round while checking every 100 ms whether the sign-in changed (then
// the round is stopped and "授权已改变，已取消旧同步任务" is the result), and
// after a round that reports an authorization failure (an error of kind
// kAuth, whatever its text) renew the token once,
// forced, and run the round a second time. Never fails: a failure is the one
// entry of the result's errors with every count 0.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/baidu/client.h"
#include "sync/sync_result.h"

namespace quillora::sync::baidu {

inline constexpr std::string_view kRoundAuthChanged = "授权已改变，已取消旧同步任务";

// One round against the client, given the generation taken at entry; it
// stops when the token is set.
using BaiduRound = std::function<std::expected<SyncResult, std::string>(const BaiduClient& client,
                                                                        std::uint64_t generation,
                                                                        std::stop_token stop)>;

SyncResult run_baidu_round_guarded(const BaiduRound& round, std::string_view access_token,
                                   std::string_view client_id, std::string_view client_secret,
                                   std::string_view refresh_token, const std::stop_token& stop = {});

}  // namespace quillora::sync::baidu
