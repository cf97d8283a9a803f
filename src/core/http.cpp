/*
 * Sends HTTP requests through libcurl and follows redirects itself, one hop at a time.
 * Client::send checks the address and headers, leases a Slot from the Pool and calls run_hop,
 * whose curl callbacks fill a Transfer. A redirect found in the head leads to next_hop and another
 * round; otherwise the Transfer's response is returned. A failed hop is described by an Outcome,
 * which error_kind and the flags in Transfer turn into an HttpError. A slot serves one request at
 * a time, while name lookups and TLS sessions are shared between slots under the Pool's
 * share_locks.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/curl_library.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"

namespace quillora::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kUnknownStatus = "<unknown status code>";
constexpr const char* kLoopbackHosts = "127.0.0.1,localhost,::1";
constexpr const char* kLogTarget = "quillora_lib::http";
// How long one wait on the sockets may last; bounds how late a limit is seen.
constexpr milliseconds kPollSlice{100};

std::string no_proxy_list() {
  std::string list = kLoopbackHosts;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

// Whether curl takes a proxy for the scheme from the environment.
bool proxy_in_environment(std::string_view scheme) {
  // HTTP_PROXY in capitals is absent because curl does not read it either.
  const std::vector<const char*> names = scheme == "https"
      ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
      : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  }
  return false;
}

// ---- texts -----------------------------------------------------------------

struct KindText {
  std::string_view phase;
  std::string_view detail;  // empty: none
};

// The two parts stay separate because HttpError places the address between them, while
// short_text_of joins them directly.
KindText kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidUrl: return {"builder error: invalid URL", {}};
    case ErrorKind::kInvalidHeader: return {"builder error: invalid header", {}};
    case ErrorKind::kConnect: return {"error sending request", {}};
    case ErrorKind::kTls: return {"error sending request", "TLS failure"};
    case ErrorKind::kSend: return {"error sending request", {}};
    case ErrorKind::kTimeout: return {"error sending request", "operation timed out"};
    case ErrorKind::kStalled: return {"error reading response body", "operation timed out"};
    case ErrorKind::kTruncated: return {"error reading response body", "body cut short"};
    case ErrorKind::kBody: return {"error reading response body", {}};
    case ErrorKind::kTooLarge: return {"response body too large", {}};
    case ErrorKind::kTooManyRedirects: return {"too many redirects", {}};
    case ErrorKind::kRedirectRefused: return {"redirect not allowed", {}};
    case ErrorKind::kRefused: return {"response refused", {}};
    case ErrorKind::kCancelled: return {"request cancelled", {}};
  }
  return {"error sending request", {}};
}

std::string short_text_of(ErrorKind kind) {
  const KindText t = kind_text(kind);
  return t.detail.empty() ? std::string(t.phase) : fmt::format("{}: {}", t.phase, t.detail);
}

// Removes what must never be shown from libcurl's text (it may quote parts of
// the address).
std::string scrub(std::string text, const std::optional<url::Url>& address) {
  if (!address) return text;
  const auto cut = [&](const std::string& secret, std::string_view shown) {
    // One or two characters would match ordinary words all over the message.
    if (secret.size() < 3) return;
    // Goes on after the inserted mark; a secret that is itself "***" would otherwise be found
    // again without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size())) {
      text.replace(at, secret.size(), shown);
    }
  };
  // The query goes first, while it is still intact: if it contained the password, cutting that
  // earlier would keep the whole query from matching.
  if (address->query) cut(*address->query, "\u2026");
  cut(address->password, "***");
  cut(address->username, "***");
  return text;
}

// ---- headers ---------------------------------------------------------------

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps ASCII capitals to lower case ('A' 0x41 becomes 0x61), so one range
  // covers both; bytes above 0x7F keep their high bit and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The fault of a header, or nullopt when it may be sent.
std::optional<std::string> header_fault(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) {
    return std::string("invalid header name");
  }
  // A line break would end the header and begin another, and a NUL would cut the C string given to
  // curl. The explicit length 3 keeps the NUL in the search set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fmt::format("invalid value for header {}", name);
  }
  return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::ascii_iequals(h.first, name); });
}

void drop_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return text::ascii_iequals(h.first, name); });
}

bool is_redirect_status(int status) {
  // Other 3xx answers, such as 304, go back to the caller as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- one transfer ----------------------------------------------------------

struct EasyFree {
  void operator()(CURL* c) const { curl_library::curl().easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_library::curl().slist_free_all(l); }
};

// One hop of a request: its address, method, body and headers.
struct Hop {
  // The text curl receives; parsed is the same address taken apart for origin checks and pinning.
  std::string url;
  url::Url parsed;
  std::string method;
  std::string body;
  Headers headers;
};

// What the curl callbacks and run_hop share about one hop. curl holds its address as user data, so
// it must stay in place while the hop runs; request and hop are borrowed. Each hop starts with a
// fresh one, so flags and byte counts do not carry over.
struct Transfer {
  const Request* request = nullptr;
  RedirectPolicy policy = RedirectPolicy::kAny;
  const Hop* hop = nullptr;
  Response response;
  bool got_status = false;
  bool head_complete = false;  // the head of a final (non-1xx) response is read
  std::optional<url::Url> redirect_to;  // this response is a hop to follow
  bool too_large = false;
  bool refused = false;
  bool stopped_by_callback = false;
  std::optional<std::string> refused_address;  // allow_address said no to it
  std::size_t received = 0;
  // Moved forward by headers, body bytes and upload progress; run_hop measures silence from here.
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
};

void read_status_line(Transfer& t, std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return;
  int status = 0;
  // Takes three characters after the first blank, so it works with or without a reason phrase. If
  // they are not digits, status stays 0.
  const auto code = line.substr(space + 1, 3);
  std::from_chars(code.data(), code.data() + code.size(), status);
  t.response.status = status;
  // An earlier 1xx head may have left headers behind; the final response must hold only its own.
  t.response.headers.clear();
  t.head_complete = false;
  t.got_status = true;
}

// The head is complete: decide whether it is a hop and whether it is wanted.
bool finish_head(Transfer& t) {
  // Leaves head_complete false, so the lines of the next head are still collected.
  if (t.response.status >= 100 && t.response.status < 200) return true;  // another head follows
  t.head_complete = true;
  t.response.reason = std::string(reason_phrase(t.response.status).value_or(kUnknownStatus));
  // Decided before the size and on_head checks, so neither applies to a hop that will be followed.
  // A redirect without a usable Location falls through and counts as the final response.
  if (t.policy != RedirectPolicy::kNone && is_redirect_status(t.response.status)) {
    if (const auto location = t.response.header("Location")) {
      // Location may be relative, so it is resolved against the address of this hop.
      if (auto next = url::join(t.hop->url, *location)) {
        t.redirect_to = std::move(*next);
        return true;
      }
    }
  }
  const auto& limit = t.request->max_body_bytes;
  // The answer to a HEAD announces the length of a body that is not sent, so it says nothing about
  // bytes to come.
  if (limit && t.hop->method != "HEAD") {
    if (const auto length = t.response.header("Content-Length")) {
      unsigned long long announced = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      // The number must fill the whole value: "12abc" or an overflowing figure is ignored here,
      // and on_body still counts what really arrives.
      if (ec == std::errc() && end == length->data() + length->size() && announced > *limit) {
        t.too_large = true;
        return false;
      }
    }
  }
  // on_head sees the status and headers before any body byte, and its refusal ends the transfer.
  if (t.request->on_head && !t.request->on_head(t.response)) {
    t.refused = true;
    return false;
  }
  return true;
}

// curl hands over one header line per call. Returning anything but size * n makes curl abort,
// which is how a refusal by finish_head stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = Clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    read_status_line(t, line);
  } else if (line.empty()) {
    // An empty line after the head belongs to trailers, and finish_head must not run a second time
    // for it.
    if (t.got_status && !t.head_complete && !finish_head(t)) return 0;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && !t.head_complete) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated headers are kept as separate entries in the order received; Response::header
    // returns the first.
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Receives body bytes as they arrive. Returning less than was offered makes curl stop with an
// error, and the flag set just before tells error_kind the reason.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  t.last_activity = Clock::now();
  // Reporting the bytes as taken lets the hop end normally, which send needs before it goes on to
  // redirect_to.
  if (t.redirect_to) return bytes;  // the body of a hop is not wanted
  t.received += bytes;
  // Covers bodies whose length was not announced. The chunk that crosses the limit is dropped
  // whole: with a limit of 10 and chunks of 6 and 6, the body keeps 6 bytes.
  if (t.request->max_body_bytes && t.received > *t.request->max_body_bytes) {
    t.too_large = true;
    return 0;
  }
  // With on_chunk set, the response's body stays empty and the callback is the only receiver.
  if (t.request->on_chunk) {
    if (!t.request->on_chunk(t.response, std::string_view(data, bytes))) {
      t.stopped_by_callback = true;
      return 0;
    }
  } else {
    t.response.body.append(data, bytes);
  }
  return bytes;
}

// Runs after name resolution, so allow_address judges the numeric address about to be contacted
// and not the name. After a refusal curl may try another address of the same host, which is why
// refused_address alone does not mean the hop failed.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  // A family other than IPv4 or IPv6 leaves the text empty and is refused without asking the
  // callback.
  if (text[0] == '\0' || !t.request->allow_address(text, port)) {
    t.refused_address = text[0] != '\0' ? text : "unknown family";
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  // curl calls this during silence too, so only a changed upload total counts as activity;
  // otherwise the idle limit would never be reached.
  if (ulnow != t.uploaded) {
    t.uploaded = ulnow;
    t.last_activity = Clock::now();
  }
  // A nonzero result makes curl abort; error_kind then sees the stop request and reports a
  // cancellation.
  return t.request->cancel.stop_requested() ? 1 : 0;
}

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// How a finished hop ended, before it is turned into an error or a result.
struct Outcome {
  // Stays CURLE_OK when run_hop itself ends the hop through cancelled or idle_expired, so send has
  // to test all three.
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  bool idle_expired = false;
  std::string cause;
};

// The program's own reasons come first, since curl reports a stop by a callback as a plain write
// or abort error. Only when no flag explains the end does the curl code decide.
ErrorKind error_kind(const Transfer& t, const Outcome& o) {
  if (o.cancelled || t.stopped_by_callback || t.request->cancel.stop_requested()) return ErrorKind::kCancelled;
  if (o.idle_expired) return t.head_complete ? ErrorKind::kStalled : ErrorKind::kTimeout;
  if (t.too_large) return ErrorKind::kTooLarge;
  if (t.refused) return ErrorKind::kRefused;
  switch (o.rc) {
    // Covers both the connect limit and the total limit, so running out of time in the middle of a
    // body is also kTimeout; kStalled comes only from the idle limit.
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::kTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::kInvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::kConnect;
    default: break;
  }
  // Asked before head_complete, so a TLS failure is not taken for a broken body.
  if (is_tls_failure(o.rc)) return ErrorKind::kTls;
  // Once the head is read, the failure belongs to the body: a lost connection or stream means it
  // was cut short, and any other code is a general body error.
  if (t.head_complete) {
    switch (o.rc) {
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_HTTP2_STREAM:
      case CURLE_HTTP2: return ErrorKind::kTruncated;
      default: return ErrorKind::kBody;
    }
  }
  return ErrorKind::kSend;
}

}  // namespace

// ---- the pool of transfer slots ------------------------------------------

namespace {

// One easy handle on its own multi handle; the multi handle's connection cache
// keeps the connections of the requests that ran on this slot.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};

  Slot() : multi(curl_library::curl().multi_init()), easy(curl_library::curl().easy_init()) {
    // A constructor that throws gets no destructor call, so a handle that was created must be
    // freed by hand.
    if (!multi || !easy) {
      cleanup();
      throw std::bad_alloc();
    }
    // The cap is per slot: with four slots a client can keep up to 32 connections.
    curl_library::curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 8L);
  }
  ~Slot() { cleanup(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void cleanup() {
    if (easy) curl_library::curl().easy_cleanup(easy);
    if (multi) curl_library::curl().multi_cleanup(multi);
    // Cleared so that a second call finds nothing to free.
    easy = nullptr;
    multi = nullptr;
  }
};

}  // namespace

// The state behind one Client. mutex guards idle and slots; share_locks are taken only through
// curl's callbacks. A slot is either in idle or owned by a SlotLease, and both kinds count in
// slots.
struct Client::Pool {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a name lookup does not wait for TLS session access.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  // The environment is read once, when the Pool is built; later changes to it have no effect on
  // this client.
  const std::string no_proxy = no_proxy_list();

  std::mutex mutex;
  std::condition_variable_any slot_freed;
  std::vector<std::unique_ptr<Slot>> idle;  // most recently used last
  std::size_t slots = 0;

  explicit Pool(ClientOptions opts) : options(std::move(opts)) {
    // With a cap of zero, acquire could never create a slot and would wait until cancelled.
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
    share = curl_library::curl().share_init();
    if (!share) throw std::bad_alloc();
    curl_library::curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_library::curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // curl keeps this raw pointer for the lock callbacks, so the Pool must not change its address.
    curl_library::curl().share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_library::curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_library::curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    idle.clear();  // every slot is back: no request outlives its Client
    // curl refuses to free a share that a handle still uses, hence the slots go first.
    curl_library::curl().share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // A free slot, a new one while under the cap, or null when cancelled first.
  std::unique_ptr<Slot> acquire(const std::stop_token& cancel) {
    std::unique_lock guard(mutex);
    // Gives false only when a stop was requested and there is still no room. If a slot is
    // available it may succeed despite a stop, so send checks the token again.
    if (!slot_freed.wait(guard, cancel, [&] { return !idle.empty() || slots < options.max_connections; })) {
      return nullptr;
    }
    if (!idle.empty()) {
      // The back holds the slot used last, whose cached connections are the most likely to be
      // still open.
      auto slot = std::move(idle.back());
      idle.pop_back();
      return slot;
    }
    // The place is reserved under the lock, so other threads cannot exceed the cap while the
    // handles are created without it.
    ++slots;
    guard.unlock();
    try {
      return std::make_unique<Slot>();
    } catch (...) {
      // Gives the reserved place back and wakes a waiter; otherwise the pool would stay one slot
      // smaller for good.
      release(nullptr);
      throw;
    }
  }

  // Takes back a slot for reuse. Null means that none was created for a reserved place, so the
  // count goes down instead.
  void release(std::unique_ptr<Slot> slot) {
    {
      std::lock_guard guard(mutex);
      if (slot) {
        idle.push_back(std::move(slot));
      } else {
        --slots;
      }
    }
    slot_freed.notify_one();
  }
};

namespace {

// Returns the slot on every way out of send, exceptions included. It must be given a real slot:
// release would take a null one for a failed creation and lower the count.
class SlotLease {
 public:
  SlotLease(Client::Pool& pool, std::unique_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}
  ~SlotLease() { pool_.release(std::move(slot_)); }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  Slot& operator*() const { return *slot_; }

 private:
  Client::Pool& pool_;
  std::unique_ptr<Slot> slot_;
};

// Expects a freshly reset handle, since it sets only what differs from curl's defaults and a
// method left from an earlier hop would remain.
void set_method(CURL* c, const Hop& hop) {
  if (hop.method == "HEAD") {
    // Tells curl that no body follows; with just the word HEAD as a custom method it would wait
    // for the announced bytes.
    curl_library::curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && hop.body.empty()) {
    curl_library::curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes only the word that is sent. POST needs none, because setting POSTFIELDS already
    // selects it.
    if (hop.method != "POST") curl_library::curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    // An empty POST or PUT also takes this path and so announces a length of 0, while a DELETE
    // without a body sends none.
    if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT") {
      curl_library::curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      // curl does not copy these bytes, so hop.body must stay unchanged until the transfer ends.
      // The explicit size lets the body contain NUL bytes.
      curl_library::curl().easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }
}

std::unique_ptr<curl_slist, ListFree> header_list(const Headers& headers) {
  // A name with a colon and nothing after it removes curl's own header. Here that keeps curl from
  // waiting for "100 Continue" before it sends a larger body.
  std::unique_ptr<curl_slist, ListFree> list(curl_library::curl().slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : headers) {
    // curl sends a header without a value only when it is written with a semicolon: an empty
    // X-Note becomes "X-Note;", whereas "X-Note:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist* more = curl_library::curl().slist_append(list.get(), line.c_str())) {
      // The returned head already includes the old chain, so ownership is released first; a plain
      // reset would free nodes that are still linked.
      list.release();
      list.reset(more);
    }
  }
  // Without a type of our own curl would claim form data for a body.
  if (!has_header(headers, "Content-Type")) {
    if (curl_slist* more = curl_library::curl().slist_append(list.get(), "Content-Type:")) {
      list.release();
      list.reset(more);
    }
  }
  return list;
}

// Runs one hop on the slot until it ends, is cancelled or goes idle too long.
Outcome run_hop(Client::Pool& pool, Slot& slot, Transfer& t, const Hop& hop, std::optional<Clock::time_point> deadline,
                milliseconds idle_limit) {
  const Request& request = *t.request;
  CURL* c = slot.easy;
  // Clears every option of the previous request or hop, while the connections cached in the multi
  // handle remain.
  curl_library::curl().easy_reset(c);
  slot.error[0] = '\0';
  curl_library::curl().easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_library::curl().easy_setopt(c, CURLOPT_SHARE, pool.share);
  // Keeps curl from using signals for its timeouts, which does not work with several threads.
  curl_library::curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_library::curl().easy_setopt(c, CURLOPT_ERRORBUFFER, slot.error.data());
  curl_library::curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_library::curl().easy_setopt(c, CURLOPT_NOPROXY, pool.no_proxy.c_str());
  // Otherwise a proxy's reply to CONNECT would reach on_header and be read as the head of the
  // response.
  curl_library::curl().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_library::curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_library::curl().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_library::curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_library::curl().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_library::curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_library::curl().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl calls on_progress only when this is switched to 0.
  curl_library::curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
    // The deadline covers all hops together, so each gets what is left: after 1800 ms of a 5000 ms
    // limit, the next hop has 3200. At least 1 is passed because curl takes 0 as no limit.
    curl_library::curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (request.connect_timeout.count() > 0) {
    curl_library::curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.http1_only) curl_library::curl().easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (request.ca_file) curl_library::curl().easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  // An empty string turns proxies off, including those named in the environment.
  if (request.no_proxy) curl_library::curl().easy_setopt(c, CURLOPT_PROXY, "");
  // Declared outside the block because curl uses the list during the transfer without copying it.
  std::unique_ptr<curl_slist, ListFree> pinned;
  if (!request.pinned_addresses.empty() && hop.parsed.host && !hop.parsed.host->starts_with('[')) {
    std::string entry = *hop.parsed.host + ":" + std::to_string(hop.parsed.port_or_default().value_or(0)) + ":";
    for (std::size_t i = 0; i < request.pinned_addresses.size(); ++i) {
      const std::string& ip = request.pinned_addresses[i];
      if (i != 0) entry += ",";
      entry += ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    }
    pinned.reset(curl_library::curl().slist_append(nullptr, entry.c_str()));
    curl_library::curl().easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  }
  // With a proxy in the environment the hook is left out, since the socket may then lead to the
  // proxy and its address would say nothing about the target.
  if (request.allow_address && (request.no_proxy || !proxy_in_environment(hop.parsed.scheme))) {
    curl_library::curl().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_library::curl().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
  set_method(c, hop);
  // Held in a local until the function returns, as curl reads the list while it sends.
  const auto headers = header_list(hop.headers);
  curl_library::curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  Outcome outcome;
  t.last_activity = Clock::now();
  // On failure the handle was never attached, so this returns without the removal at the end.
  if (const CURLMcode added = curl_library::curl().multi_add_handle(slot.multi, c); added != CURLM_OK) {
    outcome.rc = CURLE_FAILED_INIT;
    outcome.cause = curl_library::curl().multi_strerror(added);
    return outcome;
  }
  // multi_wakeup may be called from another thread and makes multi_poll return at once, so a
  // cancellation need not wait for the slice to pass. If the stop was requested earlier, the
  // callback runs right here.
  std::stop_callback wake(request.cancel, [multi = slot.multi] { curl_library::curl().multi_wakeup(multi); });
  bool done = false;
  while (!done) {
    int running = 0;
    // Does the work that is possible without blocking; the header, body and progress callbacks run
    // inside this call, on this thread.
    if (const CURLMcode mc = curl_library::curl().multi_perform(slot.multi, &running); mc != CURLM_OK) {
      outcome.rc = CURLE_FAILED_INIT;
      outcome.cause = curl_library::curl().multi_strerror(mc);
      break;
    }
    int left = 0;
    // Completion is read before the stop check, so a hop that has just succeeded counts as done
    // even if a stop arrives at the same moment.
    while (CURLMsg* msg = curl_library::curl().multi_info_read(slot.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        outcome.rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (request.cancel.stop_requested()) {
      outcome.cancelled = true;
      break;
    }
    milliseconds wait = kPollSlice;
    if (idle_limit.count() > 0) {
      const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - t.last_activity);
      if (quiet >= idle_limit) {
        outcome.idle_expired = true;
        outcome.cause = fmt::format("no data for {} ms", idle_limit.count());
        break;
      }
      // Wakes just after the limit would pass: with a limit of 1000 ms and 950 quiet, min(100, 51)
      // waits 51 ms. The extra millisecond makes up for the rounding down of quiet.
      wait = std::min(wait, idle_limit - quiet + milliseconds(1));
    }
    curl_library::curl().multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Needed on each way out of the loop: it breaks off an unfinished transfer and leaves the handle
  // free for the next hop.
  curl_library::curl().multi_remove_handle(slot.multi, c);
  if (outcome.rc != CURLE_OK && outcome.cause.empty()) {
    // The buffer holds curl's specific message when there is one; the generic text of the code is
    // the fallback.
    outcome.cause = slot.error[0] != '\0' ? std::string(slot.error.data()) : curl_library::curl().easy_strerror(outcome.rc);
  }
  if (outcome.cancelled) outcome.cause = "cancelled";
  // Replaces curl's general connection error with the real reason, but only if the hop failed,
  // since another address may have been accepted.
  if (t.refused_address && outcome.rc != CURLE_OK) outcome.cause = "address not allowed: " + *t.refused_address;
  return outcome;
}

// The hop after a redirect response, or an error when the policy refuses it.
Hop next_hop(const Hop& from, int status, url::Url to, const Request& request, RedirectPolicy policy,
             const std::string& shown) {
  // Even kAny stays within http and https. kSameOrigin compares with the hop before, not with the
  // first address.
  const bool allowed = (to.scheme == "http" || to.scheme == "https") &&
                       (policy == RedirectPolicy::kAny ||
                        (policy == RedirectPolicy::kSameOrigin && url::same_origin(from.parsed, to)) ||
                        (policy == RedirectPolicy::kHttpsOnly && to.scheme == "https"));
  if (!allowed) {
    throw HttpError(ErrorKind::kRedirectRefused, short_text_of(ErrorKind::kRedirectRefused), shown,
                    fmt::format("redirect to {}", to.redacted()));
  }
  Hop hop{.url = to.href(), .parsed = to, .method = from.method, .body = from.body, .headers = from.headers};
  // 303 turns everything but HEAD into GET, 301 and 302 only POST. A PUT answered with 302
  // therefore stays a PUT with its body, as does any method after 307 or 308.
  if ((status == 303 && from.method != "HEAD") || ((status == 301 || status == 302) && from.method == "POST")) {
    hop.method = "GET";
    hop.body.clear();
    drop_header(hop.headers, "Content-Type");
    drop_header(hop.headers, "Content-Length");
  }
  // Credentials must not reach another origin. Later hops copy their headers from this one, so a
  // redirect back to the first origin does not restore them.
  if (!url::same_origin(from.parsed, to)) {
    for (std::string_view name : {"Authorization", "Proxy-Authorization", "Cookie"}) drop_header(hop.headers, name);
    for (const auto& name : request.secret_headers) drop_header(hop.headers, name);
  }
  return hop;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// With the kind's standard text the address goes before the detail, as in "error sending request
// for url (...): operation timed out"; a text of the caller's own gets the address at its end. The
// base class is built first, so short_text is read before it is moved into its member.
HttpError::HttpError(ErrorKind kind, std::string short_text, const std::string& url, std::string cause)
    : Error([&] {
        const KindText t = kind_text(kind);
        if (short_text == short_text_of(kind)) {
          return t.detail.empty() ? fmt::format("{} for url ({})", t.phase, url)
                                  : fmt::format("{} for url ({}): {}", t.phase, url, t.detail);
        }
        return fmt::format("{} for url ({})", short_text, url);
      }()),
      kind_(kind),
      short_text_(std::move(short_text)),
      url_(url),
      cause_(std::move(cause)) {}

std::string shown_url(std::string_view raw) {
  auto parsed = url::parse(raw);
  // Text that does not parse cannot be redacted, so none of it is shown.
  return parsed ? parsed->redacted() : std::string("<invalid url>");
}

Client::Client(ClientOptions options) {
  curl_library::curl();  // loads libcurl, or throws before any handle exists
  pool_ = std::make_shared<Pool>(std::move(options));
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return pool_->options; }

// Blocks until the whole answer is read. An HTTP error status is no failure here: a 404 comes back
// as a Response, and HttpError is thrown when the exchange itself fails, is refused or is
// cancelled.
Response Client::send(const Request& request) {
  const std::string shown = shown_url(request.url);
  const auto parsed = url::parse(request.url);
  // Logs the failure and builds the error, leaving the throw to the caller. The address shown is
  // the one requested, even when a later hop failed.
  const auto fail = [&](ErrorKind kind, std::string cause) -> HttpError {
    log::get(kLogTarget)->debug("{} {} failed: {}", request.method, shown, cause);
    return HttpError(kind, short_text_of(kind), shown, std::move(cause));
  };
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    throw fail(ErrorKind::kInvalidUrl, parsed ? "not an http or https address" : parsed.error());
  }
  Hop hop{.url = request.url, .parsed = *parsed, .method = request.method, .body = request.body, .headers = {}};
  // A default header gives way to one of the same name in the request, compared without regard to
  // case.
  for (const auto& h : pool_->options.default_headers) {
    if (!has_header(request.headers, h.first)) hop.headers.push_back(h);
  }
  hop.headers.insert(hop.headers.end(), request.headers.begin(), request.headers.end());
  for (const auto& [name, value] : hop.headers) {
    if (auto fault = header_fault(name, value)) throw fail(ErrorKind::kInvalidHeader, std::move(*fault));
  }

  const RedirectPolicy policy = request.follow_redirects ? request.redirects : RedirectPolicy::kNone;
  std::optional<Clock::time_point> deadline;
  // Set before a slot is acquired, so time spent waiting for one counts too.
  if (request.timeout.count() > 0) deadline = Clock::now() + request.timeout;
  milliseconds idle_limit = request.idle_timeout;
  // A request with neither limit could hang forever on a silent server, so the default steps in
  // only then.
  if (idle_limit.count() <= 0 && !deadline) idle_limit = kDefaultIdleTimeout;

  auto slot = pool_->acquire(request.cancel);
  if (!slot) throw fail(ErrorKind::kCancelled, "cancelled");
  SlotLease lease(*pool_, std::move(slot));
  for (int hops = 0;; ++hops) {
    Transfer t;
    t.request = &request;
    t.policy = policy;
    t.hop = &hop;
    // Checked before each hop, because acquire can succeed after a stop and a stop can arrive
    // between two hops.
    if (request.cancel.stop_requested()) throw fail(ErrorKind::kCancelled, "cancelled");
    if (deadline && Clock::now() >= *deadline) throw fail(ErrorKind::kTimeout, "time limit reached");
    const Outcome outcome = run_hop(*pool_, *lease, t, hop, deadline, idle_limit);
    if (outcome.rc != CURLE_OK || outcome.cancelled || outcome.idle_expired) {
      // curl's message may quote the address of the current hop, so that hop's secrets are removed
      // and not those of the first.
      throw fail(error_kind(t, outcome), scrub(outcome.cause, hop.parsed));
    }
    if (t.redirect_to) {
      // hops counts the redirects already followed: with max_redirects at 2, two are followed and
      // a third redirect response fails.
      if (hops >= request.max_redirects) {
        throw fail(ErrorKind::kTooManyRedirects, fmt::format("more than {} redirects", request.max_redirects));
      }
      try {
        // next_hop returns a complete new Hop before the assignment overwrites the one it reads
        // from.
        hop = next_hop(hop, t.response.status, std::move(*t.redirect_to), request, policy, shown);
      } catch (const HttpError& e) {
        // next_hop throws its own error without passing through fail, so it is logged here.
        log::get(kLogTarget)->debug("{} {} failed: {}", request.method, shown, e.cause());
        throw;
      }
      continue;
    }
    long status = 0;
    curl_library::curl().easy_getinfo((*lease).easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    t.response.reason = std::string(reason_phrase(t.response.status).value_or(kUnknownStatus));
    t.response.final_url = hop.url;
    // The explicit move is needed because response is a member of t; a plain return would copy the
    // body.
    return std::move(t.response);
  }
}

Response send(const Request& request) {
  // Never destroyed: requests may still run while the process exits.
  static Client* const shared = new Client();
  return shared->send(request);
}

std::optional<std::string_view> reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

std::string status_text(int status) {
  // Gives "404 Not Found", or "599 <unknown status code>" for a status missing from the table.
  return fmt::format("{} {}", status, reason_phrase(status).value_or(kUnknownStatus));
}

std::string status_error(int status) { return "HTTP " + status_text(status); }

}  // namespace quillora::http
