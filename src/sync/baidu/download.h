// Ranged download: the file's fs_id from the cache or a listing of its
// folder, a fresh link from the file information, then plain GETs that
// resume with "Range" after an interruption, each resumed range checked and
// the final size compared. At most 3 attempts (each with fresh file
// information), 64 body requests per link, 3 requests in a row without new
// bytes. An authorization failure, and a file missing before any link was
// obtained, end the download at once. Nothing is written locally; a stop
// drops the partial buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/baidu/client.h"

namespace quillora::sync::baidu {

inline constexpr int kDownloadAttempts = 3;
inline constexpr int kMaxLinkRequests = 64;
inline constexpr int kMaxStalls = 3;

// The download's activity: the steady-clock time of the last non-empty
// chunk, published only while someone watches.
struct ActivitySignal {
  std::atomic<std::int64_t> last_chunk_ns{0};
  std::atomic<bool> watched{true};
};

// Fails with kNotFound only when the folder listing lacks the file before any
// link was obtained, kAuth when the credentials were refused, kOther else.
std::expected<std::string, StoreError> download(const BaiduClient& client, std::string_view rel_path,
                                                 ActivitySignal* activity = nullptr,
                                                 const std::stop_token& stop = {});

}  // namespace quillora::sync::baidu
