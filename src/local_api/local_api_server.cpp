/*
 * Serves the local HTTP API on a loopback socket, with a poll loop on a background thread and a
 * second thread that saves clips. The loop accepts connections, gathers requests piece by piece
 * and routes the complete ones; quick answers are sent from the loop, while a checked clip moves
 * with its socket to the ClipLane. A connection carries one request and is closed after its
 * answer. Both threads use one ServeContext, which must outlive them and whose stop token ends the
 * loop and reaches the save in progress. LocalApiServer owns the loop's thread and joins it when
 * stopped.
 */
#include "local_api/local_api_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "local_api/api_clip.h"
#include "local_api/local_api_request.h"
#include "handover/markdown_walk.h"
#include "clip/requests.h"
#include "clip/storage.h"
#include "clip/library_clip.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/path_text.h"
#include "core/text.h"

namespace quillora::local_api {

using handover::is_internal_folder;
namespace {

namespace fs = std::filesystem;

// api_response_text compares with this very text to leave out the payload.
constexpr std::string_view kNoContent = "204 No Content";
// A refused connection is dropped after this time or after kMaxDrainBytes, whichever comes first.
constexpr std::chrono::milliseconds kDrainTime{250};
constexpr std::size_t kMaxDrainBytes = 2 * kMaxRequestBytes;

struct Answer {
  std::string status;
  Json body;
  // Whether finish passes the caller's origin on, and with it the CORS headers that let a browser
  // extension read the answer.
  bool cors = false;
};

Json failure(std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  body["ok"] = false;
  return body;
}

Answer fail(std::string_view status, std::string_view message, bool cors) {
  return Answer{std::string(status), failure(message), cors};
}

// Compares over the longer length without stopping at the first difference.
bool same_token(std::string_view given, std::string_view expected) {
  const std::size_t n = std::max(given.size(), expected.size());
  // The length difference is recorded apart from the bytes: a missing byte reads as 0 below, so a
  // key with an added NUL would otherwise compare equal.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

bool bearer_matches(const ApiHeaders& headers, std::string_view token) {
  const auto it = headers.find("authorization");
  if (it == headers.end()) return false;
  const std::string value = text::trim_white_space(it->second);
  const std::size_t space = value.find(' ');
  // In "Bearer abc" the first space is at index 6 and the key starts at 7. A value without a space
  // gives npos and fails here.
  if (space != 6 || !text::ascii_iequals(std::string_view(value).substr(0, 6), "bearer")) return false;
  return same_token(text::trim_white_space(std::string_view(value).substr(7)), token);
}

// Decides only which paths get a preflight answer. route() names the same paths again with their
// methods, so a new route has to be added in both places.
bool is_api_route(std::string_view path) {
  return path == "/v1/clips" || path == "/v1/health" || path == "/v1/folders";
}

// The checks of a clip request, made on the loop: a clip to save, or the
// answer that refuses it.
std::variant<clip::ApiClipRequest, Answer> check_clip(const ApiRequest& request, const ServeContext& context) {
  if (!require_json_content_type(request.headers))
    return fail("415 Unsupported Media Type", "application/json required", true);
  // save_clip dereferences notes_dir without a test of its own and relies on this refusal.
  if (!context.notes_dir) return fail("503 Service Unavailable", "notes directory is not configured", true);
  auto read = clip::read_api_clip_request(request.body);
  if (!read) return fail("400 Bad Request", "invalid clip request: " + read.error(), true);
  auto valid = validate_clip_request(std::move(*read));
  if (!valid) return fail("400 Bad Request", valid.error(), true);
  // The normalised request goes on to the lane, not the one read from the body.
  return std::move(*valid);
}

// The save, on the clip lane: it may wait on the web for up to a minute.
Answer save_clip(const clip::ApiClipRequest& clip, const ServeContext& context) {
  // This runs as part of the lane's thread function, where an escaping exception would end the
  // whole program, so failures become an answer.
  try {
    Json body = Json::object();
    body["clip"] = save_api_clip(fs::path(*context.notes_dir), clip, *clip::web_clip_settings(), context.stop);
    body["ok"] = true;
    return Answer{"201 Created", std::move(body), true};
  } catch (const std::exception& e) {
    return fail("400 Bad Request", e.what(), true);
  }
}

// A route's outcome: an answer now, or a checked clip for the clip lane.
using Routed = std::variant<Answer, clip::ApiClipRequest>;

// The order of the checks matters. Host and origin come first and are refused without CORS
// headers; the preflight comes before the key because browsers send it without Authorization; from
// there on each route needs the key, the health check too.
Routed route(const ApiRequest& request, const ServeContext& context, bool has_origin) {
  const auto host = request.headers.find("host");
  if (host == request.headers.end()) return fail("403 Forbidden", "invalid host", false);
  const std::string host_value = text::ascii_lower(text::trim_white_space(host->second));
  const std::string port = std::to_string(context.port);
  if (host_value != "127.0.0.1:" + port && host_value != "localhost:" + port)
    return fail("403 Forbidden", "invalid host", false);
  const auto origin = request.headers.find("origin");
  // A request without Origin goes on, since clients other than browsers send none; it still needs
  // the key.
  if (origin != request.headers.end() && !is_allowed_origin(origin->second))
    return fail("403 Forbidden", "origin is not allowed", false);
  if (request.method == "OPTIONS") {
    if (has_origin && is_api_route(request.path)) return Answer{std::string(kNoContent), Json::object(), true};
    Json body = Json::object();
    body["ok"] = false;
    return Answer{"404 Not Found", std::move(body), false};
  }
  if (!bearer_matches(request.headers, context.token))
    return fail("401 Unauthorized", "pairing key required", true);
  if (request.method == "GET" && request.path == "/v1/health") {
    Json body = Json::object();
    body["api_version"] = kApiVersion;
    body["ok"] = true;
    body["port"] = context.port;
    body["service"] = std::string(kApiService);
    return Answer{"200 OK", std::move(body), true};
  }
  if (request.method == "GET" && request.path == "/v1/folders") {
    if (!context.notes_dir) return fail("503 Service Unavailable", "notes directory is not configured", true);
    try {
      Json body = Json::object();
      body["default"] = std::string(clip::kDefaultClipFolder);
      body["folders"] = list_clip_folders(fs::path(*context.notes_dir));
      body["ok"] = true;
      return Answer{"200 OK", std::move(body), true};
    } catch (const std::exception& e) {
      return fail("400 Bad Request", e.what(), true);
    }
  }
  if (request.method == "POST" && request.path == "/v1/clips") {
    // Checked here on the loop, so a malformed clip is answered at once and takes no place in the
    // lane.
    auto checked = check_clip(request, context);
    if (auto* refused = std::get_if<Answer>(&checked)) return std::move(*refused);
    return std::get<clip::ApiClipRequest>(std::move(checked));
  }
  // A known path with the wrong method ends here too and gets 404.
  return fail("404 Not Found", "endpoint not found", true);
}

using Clock = std::chrono::steady_clock;

// Sends without blocking: waits for room at most until `deadline`, and looks
// at `stop` at least every kIdlePoll. A client that does not read its answer
// loses the rest of it.
void send_all(int fd, std::string_view bytes, Clock::time_point deadline, const std::stop_token& stop) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; by default the SIGPIPE signal
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    // Rounded up, so that a remaining 0.4 ms counts as 1 and not as already over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Reached only when the socket has no room, so an answer that fits at once still goes out
    // after a stop was requested.
    if (left <= 0 || stop.stop_requested()) return;
    pollfd room{fd, POLLOUT, 0};
    // A timeout needs no case of its own: the loop tries to send again and then looks at the
    // deadline and the token.
    if (::poll(&room, 1, static_cast<int>(std::min<std::int64_t>(left, kIdlePoll.count()))) < 0 && errno != EINTR)
      return;
  }
}

// The deadline starts anew with each answer. Most answers are sent from the loop, where it bounds
// how long one slow reader holds up the other connections.
void send_answer(int fd, std::string_view status, const Json& body, const std::optional<std::string>& origin,
                 const ServeContext& context, std::optional<int> retry_after = std::nullopt) {
  send_all(fd, api_response_text(status, body, origin, retry_after), Clock::now() + context.answer_deadline,
           context.stop);
}

// An accepted connection while its request arrives, or, once refused, while
// what the client goes on sending is read and dropped for a short while, so
// that closing does not reset the connection before the client has read the
// answer.
struct Connection {
  Socket socket;
  std::string buffer;
  // Both request deadlines count from here and not from the last byte, so a client that sends
  // slowly gains no time.
  Clock::time_point accepted;
  // Set once the connection is refused; its presence switches take_bytes and deadline_of from
  // gathering to draining.
  std::optional<Clock::time_point> drain_until{};
  std::size_t drained = 0;
  // Only marks the connection. The loop erases it after the pass, so that positions in the list
  // keep matching the poll entries.
  bool done = false;
};

struct ReadyRequest {
  Socket socket;
  ApiRequest request;
};

// Sends the 400, closes the sending side so that the client sees the end of the answer, and leaves
// the socket open for draining. No origin is passed, so these answers carry no CORS headers.
void refuse(Connection& c, const std::string& message, Clock::time_point now, const ServeContext& context) {
  send_answer(c.socket.fd(), "400 Bad Request", failure(message), std::nullopt, context);
  ::shutdown(c.socket.fd(), SHUT_WR);
  c.buffer.clear();
  c.drain_until = now + kDrainTime;
}

// The time by which the connection must have moved on.
Clock::time_point deadline_of(const Connection& c, const ServeContext& context) {
  if (c.drain_until) return *c.drain_until;
  const auto whole = c.accepted + context.request_deadline;
  // With kHeadDeadline and kRequestDeadline as the limits, a connection with half a header block
  // expires 2 s after it was accepted, and one with the whole block after 10 s.
  return has_whole_head(c.buffer) ? whole : std::min(whole, c.accepted + context.head_deadline);
}

// Milliseconds until the next deadline (rounded up), -1 for none.
int wait_ms(const std::vector<Connection>& open, const ServeContext& context) {
  if (open.empty()) return -1;
  auto next = Clock::time_point::max();
  for (const auto& c : open) next = std::min(next, deadline_of(c, context));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  // A deadline already past gives 0, so poll returns at once and check_deadlines can act on it.
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Reads what arrived: a complete request moves to `complete`.
void take_bytes(Connection& c, Clock::time_point now, std::vector<ReadyRequest>& complete,
                const ServeContext& context) {
  if (c.drain_until) {
    char buf[kReadChunk];
    const ssize_t n = ::recv(c.socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) c.drained += static_cast<std::size_t>(n);
    // Draining ends when the peer closes, on a lasting error or at the byte limit. Errors that
    // only mean "nothing now" have returned above.
    c.done = n <= 0 || c.drained >= kMaxDrainBytes;
    return;
  }
  auto frame = read_available(c.socket.fd(), c.buffer);
  if (!frame) return refuse(c, frame.error(), now, context);
  if (!*frame) return;
  auto request = parse_api_request(c.buffer, **frame);
  if (!request) return refuse(c, request.error(), now, context);
  // The socket leaves the connection here, so its descriptor must not be used again; done makes
  // check_deadlines pass over it until it is erased.
  complete.push_back(ReadyRequest{std::move(c.socket), std::move(*request)});
  c.done = true;
}

// Runs after take_bytes in the same pass, so a request that has just become complete is not timed
// out. The first expiry answers 400 and starts draining, the second closes the connection.
void check_deadlines(Connection& c, const ServeContext& context, Clock::time_point now) {
  if (c.done || now < deadline_of(c, context)) return;
  if (c.drain_until) {
    c.done = true;
  } else {
    refuse(c, error_text::io_errno(ETIMEDOUT), now, context);
  }
}

// Closes only the sending side; the socket itself goes when its owner lets go of it.
void finish(Socket& socket, const Answer& answer, const std::optional<std::string>& origin, const ServeContext& context,
            std::optional<int> retry_after = std::nullopt) {
  send_answer(socket.fd(), answer.status, answer.body, answer.cors ? origin : std::nullopt, context, retry_after);
  ::shutdown(socket.fd(), SHUT_WR);
}

// Clips are saved one at a time on a thread of their own, so the loop goes on
// answering the quick routes while a clip waits on the web. Up to
// kMaxWaitingClips more wait their turn; beyond that a clip is answered 503
// with Retry-After. The lane's thread ends with the loop, after the clip in
// progress (stopped by the loop's token) and the waiting ones are answered.
class ClipLane {
 public:
  explicit ClipLane(const ServeContext& context) : context_(context) {}
  ~ClipLane() {
    {
      // Set under the mutex, so the lane's thread cannot miss it between testing its condition and
      // going to sleep.
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ClipLane(const ClipLane&) = delete;
  ClipLane& operator=(const ClipLane&) = delete;

  // Takes the socket over in either case: it is queued with its clip or answered 503 here.
  void offer(Socket socket, clip::ApiClipRequest clip, std::optional<std::string> origin) {
    {
      std::lock_guard lock(mutex_);
      // With a limit of 4, one clip in progress and three waiting make 4, so one more is taken;
      // the next one counts 5 and is refused.
      if (busy_ + waiting_.size() <= kMaxWaitingClips) {
        waiting_.push_back({std::move(socket), std::move(clip), std::move(origin)});
        // The thread starts with the first clip, so a server that saves none never has it. It
        // blocks on the mutex until this block ends.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_one();
        return;
      }
    }
    // Sent after the mutex is released, so a slow client does not hold up the lane. The socket is
    // still here because only the accepted branch moves it.
    finish(socket, fail("503 Service Unavailable", kClipBusy, true), origin, context_, kClipRetrySeconds);
  }

 private:
  struct Waiting {
    Socket socket;
    clip::ApiClipRequest clip;
    std::optional<std::string> origin;
  };
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      // Nothing waiting after the wake-up means the lane is closing. Testing the queue and not
      // closing_ lets the remaining clips be answered first.
      if (waiting_.empty()) return;
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      // Changed under the same lock as the pop, so offer() counts this clip either as waiting or
      // as busy and never misses it.
      busy_ = 1;
      // Released for the save and its answer; otherwise offer(), and with it the loop, would wait
      // for the web.
      lock.unlock();
      // Tested for each clip, so after a stop the waiting ones are answered without starting their
      // saves.
      const Answer answer = context_.stop.stop_requested()
                                ? fail("503 Service Unavailable", "server is stopping", true)
                                : save_clip(w.clip, context_);
      finish(w.socket, answer, w.origin, context_);
      lock.lock();
      busy_ = 0;
    }
  }

  const ServeContext& context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  // 0 or 1, kept as a size so that offer() can add it to the queue's length.
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

void answer_request(Socket socket, const ApiRequest& request, const ServeContext& context, ClipLane& clips) {
  const auto origin_it = request.headers.find("origin");
  // Copied, because a clip is answered from the lane after this request may be gone.
  const std::optional<std::string> origin =
      origin_it == request.headers.end() ? std::nullopt : std::optional(origin_it->second);
  Routed routed;
  try {
    routed = route(request, context, origin.has_value());
  } catch (const std::exception& e) {
    // Without this an exception from one request would leave serve_local_api and end the server.
    routed = fail("400 Bad Request", e.what(), true);
  }
  if (auto* clip = std::get_if<clip::ApiClipRequest>(&routed)) return clips.offer(std::move(socket), std::move(*clip), origin);
  finish(socket, std::get<Answer>(routed), origin, context);
}

// Lists each folder before the ones inside it. The caller has already put the default folder into
// `out`, so that name counts towards kMaxClipFolders. A folder that cannot be opened stays listed
// without its contents.
void walk_folders(const fs::path& dir, const std::string& rel, int depth, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec || out.size() >= kMaxClipFolders) return;
    // Does not follow links, so a link to a folder is neither listed nor entered, and a link back
    // to a parent cannot make the walk circle.
    const auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (!fs::is_directory(status)) continue;
    const std::string name = path_text::path_to_text(it->path().filename());
    // Only components below the notes folder count: a notes folder that lies
    // under an "assets" folder still lists its own folders.
    if (is_internal_folder(name)) continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    // Gives names the form validate_clip_request produces. The walk itself goes on with the real
    // path, not with this text.
    for (char& c : child) {
      if (c == '\\') c = '/';
    }
    // The default folder is in the list from the start and would appear twice if it exists on
    // disk.
    if (std::find(out.begin(), out.end(), child) == out.end()) out.push_back(child);
    if (out.size() >= kMaxClipFolders) return;
    // Depth starts at 1, so folders at level kMaxFolderDepth are listed but not entered.
    if (depth < kMaxFolderDepth) walk_folders(it->path(), child, depth + 1, out);
  }
}

}  // namespace

std::expected<Socket, std::string> bind_loopback(std::uint16_t port) {
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return std::unexpected(error_text::io_errno(errno));
  // Lets a restarted server take its port again while connections of the previous run are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // With port 0 the system picks a free one, which bound_port then reads back.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.fd(), SOMAXCONN) != 0)
    return std::unexpected(error_text::io_errno(errno));
  return sock;
}

std::uint16_t bound_port(const Socket& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool is_allowed_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("chrome-extension://")) {
    // 19 and, below, 16 are the lengths of the two prefixes, "://" included.
    rest = origin.substr(19);
  } else if (origin.starts_with("moz-extension://")) {
    rest = origin.substr(16);
  } else {
    return false;
  }
  // What follows the prefix must be non-empty and may hold no "/", ":" or line break. The last
  // matters because the origin is copied into a response header.
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '{' ||
           c == '}';
  });
}

std::string api_response_text(std::string_view status, const Json& body, const std::optional<std::string>& origin,
                              std::optional<int> retry_after) {
  // A 204 answer has no body and announces length 0. Invalid UTF-8 in a message is replaced, where
  // the strict handler would throw while the answer is being built.
  const std::string payload =
      status == kNoContent ? std::string() : json::sort_members(body).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(256 + payload.size());
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(payload.size());
  out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  if (retry_after) out += "Retry-After: " + std::to_string(*retry_after) + "\r\n";
  if (origin) {
    const std::string trimmed = text::trim_white_space(*origin);
    // Tested again because some callers pass an origin that route() has not checked, as
    // write_api_response does. A refused one only leaves the headers out.
    if (is_allowed_origin(trimmed)) {
      out += "Access-Control-Allow-Origin: " + trimmed +
             "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
             "Access-Control-Allow-Headers: Authorization, Content-Type\r\n";
    }
  }
  out += "\r\n";
  out += payload;
  return out;
}

void write_api_response(int fd, std::string_view status, const Json& body, const std::optional<std::string>& origin) {
  // The empty token can never be stopped, so only the deadline ends the wait.
  send_all(fd, api_response_text(status, body, origin), Clock::now() + kAnswerDeadline, {});
}

void serve_local_api(Socket listener, const ServeContext& context) {
  ClipLane clips(context);  // ends after the connections below are closed
  std::vector<Connection> open;
  const bool stoppable = context.stop.stop_possible();
  while (!context.stop.stop_requested()) {
    // At the limit the listener is left out of the poll set, and new clients wait in the system's
    // backlog until a connection ends.
    const bool accepting = open.size() < kMaxOpenConnections;
    std::vector<pollfd> fds;
    if (accepting) fds.push_back({listener.fd(), POLLIN, 0});
    for (const auto& c : open) fds.push_back({c.socket.fd(), POLLIN, 0});
    int wait = wait_ms(open, context);
    // A stop request does not wake poll, so the wait is capped: both -1 and 5000 ms become
    // kIdlePoll if that is shorter, and the token is read again after it.
    if (stoppable && (wait < 0 || wait > kIdlePoll.count())) wait = static_cast<int>(kIdlePoll.count());
    const int ready = ::poll(fds.data(), fds.size(), wait);
    // An interrupted poll goes on with ready below 0, which skips the reads but still checks the
    // deadlines.
    if (ready < 0 && errno != EINTR) return;
    const auto now = Clock::now();
    std::vector<ReadyRequest> complete;
    for (std::size_t i = 0; ready > 0 && i < open.size(); ++i) {
      // While accepting, fds[0] is the listener and open[i] belongs to fds[i + 1]. Erasing or
      // adding connections has to wait until this loop is over.
      if (fds[i + (accepting ? 1 : 0)].revents != 0) take_bytes(open[i], now, complete, context);
    }
    for (auto& c : open) check_deadlines(c, context, now);
    std::erase_if(open, [](const Connection& c) { return c.done; });
    if (ready > 0 && accepting && fds[0].revents != 0) {
      // Takes one connection per pass; others keep the listener readable. The new socket does not
      // inherit O_NONBLOCK, hence MSG_DONTWAIT on the reads and sends.
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        open.push_back(Connection{Socket(fd), {}, now});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
    for (auto& r : complete) answer_request(std::move(r.socket), r.request, context, clips);
  }
}

std::vector<std::string> list_clip_folders(const fs::path& notes_dir) {
  std::error_code ec;
  if (!fs::is_directory(notes_dir, ec)) throw Error("notes directory is not available");
  std::vector<std::string> names{std::string(clip::kDefaultClipFolder)};
  walk_folders(notes_dir, "", 1, names);
  std::vector<std::pair<std::string, std::string>> keyed;
  // Starts at 1 so that the default folder stays first. The folders "b" and "A" come back as
  // default, "A", "b"; names that differ only in case keep the order of the walk.
  for (std::size_t i = 1; i < names.size(); ++i) keyed.emplace_back(text::to_lower_full(names[i]), names[i]);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) names[i + 1] = std::move(keyed[i].second);
  return names;
}

LocalApiServer::LocalApiServer(std::string notes_dir, std::uint16_t port, std::shared_ptr<std::atomic<bool>> running,
                               std::stop_source stop, std::thread thread)
    : notes_dir_(std::move(notes_dir)),
      port_(port),
      running_(std::move(running)),
      stop_(std::move(stop)),
      thread_(std::move(thread)) {}

LocalApiServer::~LocalApiServer() { stop(); }

// May be called again, as happens when the destructor follows an explicit stop: the thread is then
// no longer joinable. It waits for the loop and the clip lane to end, so it must not be called
// from the server's own thread.
void LocalApiServer::stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  running_->store(false);
}

std::unique_ptr<LocalApiServer> start_local_api_server(const std::string& notes_dir, const std::string& token,
                                                       std::uint16_t port) {
  // Bound before the thread starts, so that a port in use reaches the caller as an exception.
  auto listener = bind_loopback(port);
  if (!listener) throw Error(std::string(kStartFailed) + listener.error());
  const int flags = ::fcntl(listener->fd(), F_GETFL);
  // A client may vanish between poll and accept; on a blocking listener the accept would then hang
  // the loop.
  if (flags < 0 || ::fcntl(listener->fd(), F_SETFL, flags | O_NONBLOCK) != 0) throw Error(error_text::io_errno(errno));
  std::stop_source stop;
  // Holds the port really bound, which the Host check needs when 0 was asked for. The thread
  // captures a copy, so the context lives as long as the loop.
  ServeContext context{.port = bound_port(*listener), .notes_dir = notes_dir, .token = token, .stop = stop.get_token()};
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread thread;
  try {
    thread = std::thread([listener = std::move(*listener), context, running]() mutable {
      try {
        serve_local_api(std::move(listener), context);
      } catch (...) {
        // An abnormal end only ends this server.
      }
      // Also reached when the loop ends by itself after an error. The flag is shared, so both the
      // thread and the server object can set it whichever goes first.
      running->store(false);
    });
  } catch (const std::system_error& e) {
    throw Error(error_text::io(e));
  }
  return std::make_unique<LocalApiServer>(notes_dir, context.port, std::move(running), std::move(stop),
                                          std::move(thread));
}

void stop_local_api_server(LocalApiState& state) {
  // Held until the old server's thread has ended, so others that take this mutex wait for the
  // whole stop.
  std::lock_guard guard(state.mutex);
  if (auto old = std::move(state.server)) old->stop();
}

}  // namespace quillora::local_api
