#include "api/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/logging.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::http";

using SteadyClock = std::chrono::steady_clock;

// A body of at least this many bytes is read into libcurl's upload buffer this much at a time
// instead of its default 64 KiB.
constexpr curl_off_t kLargeBodyBytes = curl_off_t{256} << 10;
constexpr std::size_t kLargeBodyBuffer = std::size_t{512} << 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// The state one transfer's callbacks share.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::chrono::milliseconds read_timeout{0};
  SteadyClock::time_point last_activity;
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  bool cancelled = false;
  bool read_gap = false;
  std::size_t max_body_bytes = 0;        // of a 2xx body collected
  std::size_t max_error_body_bytes = 0;  // of any other body collected
  // Set when the final response's head has ended; cleared by the head of another response.
  bool head_seen = false;
  long status = 0;        // of the response whose body is arriving
  bool collect = true;    // the body goes into `response.body`, not to `on_body`
  std::size_t limit = 0;  // the cap of a collected body
  bool too_large = false;
  std::uint64_t body_bytes = 0;  // seen or announced when `too_large`
  bool ended_at_head = false;    // a `head_only` request stopped at its 2xx head
};

// The head of a response has ended. An interim (1xx) one is passed over; the final one's status
// decides where its body goes and how much of it may be held, and is handed to `on_head`, so that
// a head followed by a stall or a cut counts as an answer. False stops the transfer.
bool end_of_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status <= 199) return true;
  t.head_seen = true;
  t.status = status;
  const bool success = status >= 200 && status <= 299;
  t.collect = !(t.request->on_body && (success || !t.request->stream_2xx_only));
  t.limit = success ? t.max_body_bytes : t.max_error_body_bytes;
  const bool unread = success && t.request->head_only;
  // A HEAD answer announces the length of a body it does not carry.
  if (t.collect && !unread && t.request->method != "HEAD") {
    const auto length = content_length(t.response.headers);
    if (length && *length > t.limit) {
      t.too_large = true;
      t.body_bytes = *length;
      return false;
    }
  }
  if (t.request->on_head && !t.request->on_head(status, t.response.headers)) {
    t.cancelled = true;
    return false;
  }
  // A body nobody reads is not waited for; one announced empty runs out at once and keeps the
  // connection.
  if (unread && t.request->method != "HEAD" && status != 204 && status != 304 &&
      content_length(t.response.headers) != std::optional<std::uint64_t>(0)) {
    t.ended_at_head = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = SteadyClock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue, for one)
    t->head_seen = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (!t->head_seen && !end_of_head(*t)) return 0;
    return n;
  }
  // Trailers after a chunked body are not part of the head the caller was given.
  if (t->head_seen) return n;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
      line.front() == '\t') {
    return n;
  }
  t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = SteadyClock::now();
  // The head ends before any body; a response without a head line (never over HTTP/1.1 or 2)
  // is taken as one here.
  if (!t->head_seen && !end_of_head(*t)) return 0;
  if (!t->collect) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->cancelled = true;
      return 0;
    }
    return n;
  }
  if (n > t->limit - t->response.body.size()) {
    t->too_large = true;
    t->body_bytes = t->response.body.size() + n;
    std::string().swap(t->response.body);
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->is_cancelled()) {
    t->cancelled = true;
    return 1;
  }
  const auto now = SteadyClock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  }
  if (t->read_timeout.count() > 0 && now - t->last_activity > t->read_timeout) {
    t->read_gap = true;
    return 1;
  }
  return 0;
}

// Where a body sent from pieces stands: libcurl reads it piece after piece, and rewinds it when
// it sends the request again (a kept connection that turned out to be closed).
struct PieceReader {
  const std::vector<std::string_view>* pieces = nullptr;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

size_t read_pieces(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<PieceReader*>(user);
  const size_t room = size * count;
  size_t filled = 0;
  while (filled < room && r->piece < r->pieces->size()) {
    const std::string_view piece = (*r->pieces)[r->piece];
    const size_t n = std::min(room - filled, piece.size() - r->offset);
    std::memcpy(buffer + filled, piece.data() + r->offset, n);
    filled += n;
    r->offset += n;
    if (r->offset == piece.size()) {
      ++r->piece;
      r->offset = 0;
    }
  }
  return filled;
}

int seek_pieces(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<PieceReader*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<std::uint64_t>(offset);
  r->piece = 0;
  r->offset = 0;
  while (r->piece < r->pieces->size() && left >= (*r->pieces)[r->piece].size()) {
    left -= (*r->pieces)[r->piece].size();
    ++r->piece;
  }
  if (r->piece == r->pieces->size() && left > 0) return CURL_SEEKFUNC_FAIL;
  r->offset = static_cast<std::size_t>(left);
  return CURL_SEEKFUNC_OK;
}

bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<SocketAddress>& addresses) {
  std::string line = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) line += ',';
    line += addresses[i].is_v6 ? "[" + addresses[i].ip + "]" : addresses[i].ip;
  }
  return line;
}

TransportError classify(CURLcode code, const char* errbuf, CURL* easy, const Transfer& t) {
  TransportError e;
  e.what = curl_easy_strerror(code);
  if (errbuf != nullptr && *errbuf != '\0' && e.what != errbuf) {
    e.causes.emplace_back(trim(errbuf));
  }
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  // Until libcurl reaches the point of sending, the connection (TCP, proxy tunnel, TLS) is not up.
  const bool before_sending = pretransfer_us == 0;
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      if (t.too_large) {
        e.what = "response too large";
        e.causes = {fmt::format("the body of a {} answer reached {} bytes, over the cap of {}",
                                t.status, t.body_bytes, t.limit)};
        e.too_large = true;
        e.body_bytes = t.body_bytes;
      } else if (t.read_gap) {
        e.what = "operation timed out";
        e.causes = {fmt::format("no data received for {} ms", t.read_timeout.count())};
        e.timed_out = true;
      } else if (t.cancelled) {
        e.cancelled = true;
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.timed_out = true;
      e.connecting = before_sending;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      e.connecting = true;
      break;
    default:
      e.connecting = before_sending;
      e.request = !e.connecting && (code == CURLE_SEND_ERROR || code == CURLE_READ_ERROR ||
                                    code == CURLE_UPLOAD_FAILED);
      break;
  }
  e.head_status = t.head_seen ? t.status : 0;
  return e;
}

std::once_flag g_curl_init_once;
CURLcode g_curl_init_code = CURLE_OK;

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(const HeaderList& headers) {
  const auto value = find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

std::string TransportError::chain() const {
  std::string out = what;
  for (const auto& cause : causes) out += " <- " + cause;
  return out;
}

AppError TransportError::to_app_error() const {
  if (cancelled) return AppError::cancelled();
  if (too_large) return AppError::internal("response too large");
  return AppError::http_transport(connecting, timed_out);
}

// One libcurl handle with (possibly) its one live connection.
struct HttpPool::Handle {
  CURL* easy = nullptr;
  std::string origin;           // the origin and route of its last transfer
  bool has_connection = false;  // libcurl kept the connection of its last transfer open
  SteadyClock::time_point idle_since;

  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// The share handle (TLS sessions) with the locks libcurl asks for.
struct HttpPool::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Share() {
    if (sh != nullptr) curl_share_cleanup(sh);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::shared_ptr<HttpPool> HttpPool::create(HttpPoolOptions options) {
  std::call_once(g_curl_init_once,
                 [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_code != CURLE_OK || !options.resolver || !options.proxy) return nullptr;
  auto share = std::make_unique<Share>();
  share->sh = curl_share_init();
  if (share->sh == nullptr) return nullptr;
  if (curl_share_setopt(share->sh, CURLSHOPT_LOCKFUNC, &Share::lock) != CURLSHE_OK ||
      curl_share_setopt(share->sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock) != CURLSHE_OK ||
      curl_share_setopt(share->sh, CURLSHOPT_USERDATA, share.get()) != CURLSHE_OK ||
      curl_share_setopt(share->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return nullptr;
  }
  // A handle must start for the pool to be usable at all (libcurl's TLS comes up here).
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return nullptr;
  curl_easy_cleanup(probe);
  return std::shared_ptr<HttpPool>(new HttpPool(std::move(options), std::move(share)));
}

HttpPool::HttpPool(HttpPoolOptions options, std::unique_ptr<Share> share)
    : options_(std::move(options)), share_(std::move(share)) {}

HttpPool::~HttpPool() {
  std::lock_guard lock(mu_);
  idle_.clear();  // handles go before the share they use
}

std::size_t HttpPool::idle_handles() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [origin, list] : idle_) n += list.size();
  return n;
}

std::unique_ptr<HttpPool::Handle> HttpPool::acquire(const std::string& origin) {
  std::unique_ptr<Handle> handle;
  std::vector<std::unique_ptr<Handle>> expired;
  {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    for (auto& [key, list] : idle_) {
      for (auto& h : list) {
        if (now - h->idle_since >= options_.idle_timeout) expired.push_back(std::move(h));
      }
      std::erase(list, nullptr);
    }
    auto it = idle_.find(origin);
    if (it != idle_.end() && !it->second.empty()) {
      handle = std::move(it->second.back());
      it->second.pop_back();
    }
    std::erase_if(idle_, [](const auto& entry) { return entry.second.empty(); });
  }
  // Expired handles close their connections here, outside the lock.
  expired.clear();
  if (!handle) {
    handle = std::make_unique<Handle>();
    handle->easy = curl_easy_init();
    if (handle->easy == nullptr) return nullptr;
  }
  return handle;
}

void HttpPool::release(std::unique_ptr<Handle> handle) {
  std::unique_ptr<Handle> evicted;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[handle->origin];
    handle->idle_since = SteadyClock::now();
    list.push_back(std::move(handle));
    if (list.size() > options_.max_idle_per_host) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
  }
}

HttpResult HttpPool::execute(const HttpRequest& request) {
  const auto target = parse_url(request.url);
  if (!target || (target->scheme != "http" && target->scheme != "https")) {
    TransportError e;
    e.what = "builder error";
    e.causes.push_back(
        fmt::format("relative URL without a base or unsupported URL: {:?}", request.url));
    e.build = true;
    return e;
  }

  const rt::Clock& clock = options_.clock != nullptr ? *options_.clock : rt::system_clock();
  const std::optional<ProxyUrl> proxy = options_.proxy->route(request.url, clock.steady_now());

  // The host libcurl opens a connection to: the proxy when there is one.
  std::string connect_host = target->host;
  std::uint16_t connect_port = target->port;
  if (proxy) {
    connect_host = proxy->host;
    connect_port = proxy->port;
  }
  const std::string origin = fmt::format("{}://{}:{}|{}", target->scheme, target->host,
                                         target->port, proxy ? proxy->text() : "");

  std::unique_ptr<Handle> handle = acquire(origin);
  if (!handle) {
    TransportError e;
    e.what = "failed to start a transfer";
    return e;
  }

  // A new connection needs the host's addresses; a kept one does not ask the resolver again.
  Slist resolve;
  const bool reuse = handle->origin == origin && handle->has_connection;
  if (!reuse && !is_ip_literal(connect_host)) {
    ResolveOutcome r = options_.resolver->resolve(connect_host);
    if (!r.ok()) {
      TransportError e;
      e.what = "error trying to connect";
      e.causes.push_back(fmt::format("dns error: {}", *r.error));
      e.connecting = true;
      return e;
    }
    // A fresh list replaces what libcurl remembers for host:port.
    if (!slist_append(resolve, resolve_entry(connect_host, connect_port, r.addresses))) {
      TransportError e;
      e.what = "out of memory";
      return e;
    }
  }

  Slist headers;
  bool ok = true;
  for (const auto& [k, v] : request.headers) ok = ok && slist_append(headers, k + ": " + v);
  auto add_default = [&](const std::string& name, const std::string& value) {
    if (!find_header(request.headers, name)) ok = ok && slist_append(headers, name + ": " + value);
  };
  if (!options_.user_agent.empty()) add_default("User-Agent", options_.user_agent);
  for (const auto& [k, v] : options_.default_headers) add_default(k, v);
  // libcurl would otherwise wait for "100 Continue" before larger bodies.
  if (!find_header(request.headers, "Expect")) ok = ok && slist_append(headers, "Expect:");
  // A POST without a body would otherwise go out as an empty form.
  if (!request.body && request.body_pieces.empty() &&
      !find_header(request.headers, "Content-Type")) {
    ok = ok && slist_append(headers, "Content-Type:");
  }
  if (!ok) {
    TransportError e;
    e.what = "out of memory";
    return e;
  }

  CURL* easy = handle->easy;
  curl_easy_reset(easy);
  Transfer t;
  t.easy = easy;
  t.request = &request;
  t.read_timeout = request.stall_timeout.value_or(options_.read_timeout);
  t.max_body_bytes = request.max_body_bytes.value_or(options_.max_body_bytes);
  t.max_error_body_bytes = options_.max_error_body_bytes;
  t.last_activity = SteadyClock::now();
  char errbuf[CURL_ERROR_SIZE] = {};
  PieceReader pieces{&request.body_pieces};

  curl_easy_setopt(easy, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // "." and ".." segments go out as they stand: removing them would send the request, with the
  // user's token, to another endpoint.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  const auto total = request.timeout.value_or(options_.total_timeout);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  // Each handle keeps the one connection of its origin; the pool bounds the handles.
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(
      easy, CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // The proxy is ours to choose: an empty proxy and no-proxy list stop libcurl reading the
  // environment's variables.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (proxy) {
    const std::string address = proxy->address();
    curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
    if (!proxy->user.empty() || !proxy->password.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // PUT and PATCH define a body, so a bodiless one still says "Content-Length: 0"; without
    // it a server may wait for a body that never comes.
    const bool says_length =
        request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (!request.body_pieces.empty()) {
      curl_off_t length = 0;
      for (const auto piece : request.body_pieces) length += static_cast<curl_off_t>(piece.size());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_pieces);
      curl_easy_setopt(easy, CURLOPT_READDATA, &pieces);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_pieces);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &pieces);
      // A big body in fewer, larger writes to the socket.
      if (length >= kLargeBodyBytes) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeBodyBuffer));
      }
    } else if (request.body || says_length) {
      static const std::string kNoBody;
      const std::string& body = request.body ? *request.body : kNoBody;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(easy);

  if (code != CURLE_OK && t.ended_at_head) {
    // The answer as its head gave it; the handle and its half-read connection are dropped.
    t.response.status = t.status;
    return std::move(t.response);
  }
  if (code != CURLE_OK) {
    TransportError e = classify(code, errbuf, easy, t);
    if (e.too_large) {
      // Logged here, whoever sent it: the size tells a runaway answer from a cap set too low.
      MK_LOG_WARN(kLog, "response too large: {} bytes or more of a {} answer to {} {}, cap {}",
                  e.body_bytes, t.status, request.method, target->path, t.limit);
    }
    MK_LOG_DEBUG(kLog, "transfer failed: {} ({})", e.chain(), static_cast<int>(code));
    return e;  // the handle and whatever connection it had are dropped
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  curl_socket_t socket = CURL_SOCKET_BAD;
  curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket);
  // Nothing may point into this request once the handle waits in the pool.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
  handle->origin = origin;
  handle->has_connection = socket != CURL_SOCKET_BAD;
  release(std::move(handle));
  return std::move(t.response);
}

}  // namespace mk::api
