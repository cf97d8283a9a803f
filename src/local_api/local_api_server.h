// The local HTTP API the browser extension clips through: a small HTTP/1.1
// server on 127.0.0.1 with the routes GET /v1/health, GET /v1/folders and
// POST /v1/clips.
//
// One thread accepts connections, reads the requests of all of them side by
// side (poll), and serves complete requests strictly one after another, in
// the order they completed: one request, one response with "Connection:
// close", then the connection is closed. A checked clip is the exception: it
// is saved on a clip thread of its own, one clip at a time with at most
// kMaxWaitingClips waiting (beyond them "503 Service Unavailable" with
// Retry-After), so health, folders and refusals are answered while a clip
// waits on the web. A connection that has not sent its
// header block within head_deadline, or its whole request within
// request_deadline, is answered "400 Bad Request" with the time-out's text,
// so an idle or trickling client holds up no other. At most
// kMaxOpenConnections are read at once; later ones wait in the backlog.
// Every route but the CORS preflight needs the pairing token as a bearer
// credential (compared in constant time); the Host must be the
// loopback name with the serving port (against DNS rebinding); an Origin must
// be a browser-extension origin, which alone gets CORS headers. Bodies are
// compact JSON objects with sorted members. Writes use MSG_NOSIGNAL, never
// block and their failures are ignored: an answer the client has not taken
// within answer_deadline (or when a stop comes) is cut off, so a client that
// leaves early or stops reading ends nothing but its own connection.
// Neither the token nor the authorization header is logged.
//
// LocalApiServer is the desktop program's handle: start_local_api_server
// binds the port, starts the accept thread and gives the handle; stop()
// ends the loop (within kIdlePoll when idle), cancels a clip in progress
// (its requests end within the HTTP client's 100 ms; the clip then ends as a
// stopped clip does) and joins the thread. Dropping a handle stops it.
// LocalApiState is the program's one slot for a running server, under a
// mutex held for every look at or change of the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "local_api/local_api_request.h"
#include "core/json.h"
#include "platform/fd.h"

namespace quillora::local_api {

inline constexpr std::uint16_t kDesktopApiPort = 8765;
inline constexpr std::uint16_t kDefaultApiPort = 8765;
inline constexpr std::chrono::milliseconds kIdlePoll{25};
inline constexpr std::size_t kMaxOpenConnections = 64;
inline constexpr std::size_t kMaxClipFolders = 500;
inline constexpr int kMaxFolderDepth = 16;
inline constexpr std::string_view kApiService = "quillora-local-api";
inline constexpr int kApiVersion = 2;
// How long one answer may wait for the client to take it.
inline constexpr std::chrono::milliseconds kAnswerDeadline{2'000};
inline constexpr std::string_view kStartFailed = "无法启动浏览器剪藏服务: ";
inline constexpr std::size_t kMaxWaitingClips = 2;
inline constexpr int kClipRetrySeconds = 5;
inline constexpr std::string_view kClipBusy = "another clip is being saved, retry shortly";

// What the accept loop serves with; copies owned by the serving thread.
struct ServeContext {
  std::uint16_t port = kDefaultApiPort;
  std::optional<std::string> notes_dir;
  std::string token;
  // For the whole of one request, and for its header block; tests shorten them.
  std::chrono::milliseconds request_deadline = kRequestDeadline;
  std::chrono::milliseconds head_deadline = kHeadDeadline;
  std::chrono::milliseconds answer_deadline = kAnswerDeadline;
  // Ends the loop and the clip in progress; a token that cannot stop serves
  // until accepting fails.
  std::stop_token stop{};
};

// An owned socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  platform::Fd fd_;
};

// A listener on 127.0.0.1:port with SO_REUSEADDR (so a restart rebinds while
// old connections sit in TIME_WAIT; a second live listener is still
// refused). Port 0 takes a free port. The error is the system's text.
std::expected<Socket, std::string> bind_loopback(std::uint16_t port);
// The port a listener is bound to.
std::uint16_t bound_port(const Socket& listener);

// The accept loop: serves until context.stop is requested (looked at least
// every kIdlePoll) or accepting fails; closes the listener and every open
// connection.
void serve_local_api(Socket listener, const ServeContext& context);

// One complete response, given up after kAnswerDeadline; write failures are ignored.
void write_api_response(int fd, std::string_view status, const Json& body,
                        const std::optional<std::string>& origin);
// The bytes write_api_response sends; retry_after adds a Retry-After header (seconds).
std::string api_response_text(std::string_view status, const Json& body, const std::optional<std::string>& origin,
                              std::optional<int> retry_after = std::nullopt);

bool is_allowed_origin(std::string_view origin);

// "网页采集" first, then the folders below the notes folder that a clip may be
// filed into, at most 500; throws quillora::Error
// "notes directory is not available" when the folder is not a directory.
std::vector<std::string> list_clip_folders(const std::filesystem::path& notes_dir);

class LocalApiServer {
 public:
  LocalApiServer(std::string notes_dir, std::uint16_t port, std::shared_ptr<std::atomic<bool>> running,
                 std::stop_source stop, std::thread thread);
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  const std::string& notes_dir() const { return notes_dir_; }
  std::uint16_t port() const { return port_; }
  bool running() const { return running_->load(); }
  // Idempotent; blocks until the request in progress is answered (a clip
  // is cancelled first).
  void stop();

 private:
  std::string notes_dir_;
  std::uint16_t port_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::stop_source stop_;
  std::thread thread_;
};

// Binds 127.0.0.1:port (kDesktopApiPort in the program; tests pass another)
// and starts the accept thread. Throws quillora::Error: kStartFailed and the
// system's text when the port cannot be bound.
std::unique_ptr<LocalApiServer> start_local_api_server(const std::string& notes_dir, const std::string& token,
                                                       std::uint16_t port = kDesktopApiPort);

struct LocalApiState {
  std::mutex mutex;
  std::unique_ptr<LocalApiServer> server;
  // The port servers bind; tests use a free one.
  std::uint16_t port = kDesktopApiPort;
};

// Stops and removes the server, if any. Safe from any thread.
void stop_local_api_server(LocalApiState& state);

}  // namespace quillora::local_api
