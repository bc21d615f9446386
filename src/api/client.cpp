/*
 * Builds and sends the app's backend requests. `ApiClient` takes its base addresses from options
 * or the environment and creates two HTTP pools that share one resolver and proxy. It hands out
 * `RequestBuilder`s that carry the surface headers and, when asked, the stored access token. Every
 * send passes through `send_timed`, which logs timing, updates the shared server-clock offset and
 * reports connect failures to the proxy. `send_with_refresh` answers a 498 with one token refresh,
 * serialized by a FIFO lock that all `with_surface` copies share. `check_response` and its helpers
 * turn non-2xx replies into `AppError`s.
 */
#include "api/client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "api/models/auth.hpp"
#include "auth/token_store.hpp"
#include "core/crash.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"

namespace mk::api {

// The refresh lock: one holder at a time, waiters served in the order they came.
class RefreshLock {
 public:
  // A scoped hold that takes the lock in its constructor and releases it in its destructor, so
  // every return path of refresh_token_after lets the next waiter in; copying is deleted because a
  // copy would release twice.
  class Guard {
   public:
    explicit Guard(RefreshLock& lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RefreshLock& lock_;
  };

  // Takes a ticket under mu_ and sleeps until serving_ reaches it, so holders run in arrival
  // order: tickets 0, 1 and 2 are served in that order whichever thread wakes first.
  void lock() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
  }
  // Moves serving_ to the next ticket. notify_all is needed because each waiter waits for its own
  // ticket, and only the thread whose ticket now matches may go on.
  void unlock() {
    {
      std::lock_guard lock(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Next ticket to hand out, while serving_ is the ticket allowed to hold; when the two are equal
  // nobody holds or waits.
  std::uint64_t next_ticket_ = 0;  // guarded by mu_
  std::uint64_t serving_ = 0;      // guarded by mu_
};

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::client";
// Seconds returned by retry_after_secs when Retry-After is missing, is not plain decimal, or would
// overflow.
constexpr std::uint64_t kDefaultRetryAfterSecs = 30;

// True when every byte is a tab or printable ASCII (32..126), and true for an empty text; header
// values are checked with it before they are parsed.
bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 9 || (u >= 32 && u <= 126);
  });
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "localhost.") return true;
  std::array<unsigned char, 16> buf{};
  if (::inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
    return buf == kLoopback6;
  }
  return false;
}

// Byte-wise upper-casing with the C toupper; within this file it is applied only to the logged
// method name.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Replaces rather than appends: every header whose name matches without regard to ASCII case is
// erased, and the new pair goes to the end, so a header named content-type set earlier is dropped
// by a later "Content-Type".
void set_header(HeaderList& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Base addresses and builders.

std::string base_url_from_env(const char* name, std::string_view builtin,
                              const std::function<const char*(const char*)>& getenv_fn) {
  // A supplied getenv_fn is consulted instead of the process environment; an unset variable, or
  // one that is not UTF-8, falls back to the built-in address.
  const char* raw = getenv_fn ? getenv_fn(name) : std::getenv(name);
  if (raw == nullptr || !utf8::is_valid(raw)) return std::string(builtin);
  const std::string value(raw);
  // A value that was given never falls back to the built-in address: a password typed against a
  // test or company backend must not go to production. With no base every send fails at once.
  if (value.empty()) {
    MK_LOG_WARN(kLog, "{} is empty — no backend request will be sent", name);
    return {};
  }
  // Only an https URL, or http whose host is loopback, comes back unchanged; anything parse_url
  // rejects falls through to the refusal below.
  if (const auto parts = parse_url(value)) {
    if (parts->scheme == "https") return value;
    if (parts->scheme == "http" && is_loopback_host(parts->host)) return value;
  }
  // Tokens would travel in the clear, or to a host we cannot vouch for.
  MK_LOG_WARN(kLog,
              "{} refused: {} is neither https nor http on a loopback host — no backend request "
              "will be sent",
              name, debug_quote(value));
  return {};
}

// Dumps compactly (indent -1) with non-ASCII left unescaped, and replaces invalid UTF-8 in strings
// instead of throwing, then sets the JSON content type through json_text.
RequestBuilder& RequestBuilder::json(const nlohmann::json& body) {
  return json_text(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

RequestBuilder& RequestBuilder::json_text(std::string body) {
  set_header(request_.headers, "Content-Type", "application/json");
  request_.body = std::move(body);
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string content_type, std::string body) {
  set_header(request_.headers, "Content-Type", std::move(content_type));
  request_.body = std::move(body);
  return *this;
}

// Stores views, not copies, so the texts they point into must live until the send is over;
// request_.body is left as it was.
RequestBuilder& RequestBuilder::body_pieces(std::string content_type,
                                            std::vector<std::string_view> pieces) {
  set_header(request_.headers, "Content-Type", std::move(content_type));
  request_.body_pieces = std::move(pieces);
  return *this;
}

// Joins the fields in order as key=value pairs separated by '&', each side percent-encoded; an
// empty list gives an empty body but still sets the form content type.
RequestBuilder& RequestBuilder::form(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += percent::encode(k) + "=" + percent::encode(v);
  }
  set_header(request_.headers, "Content-Type", "application/x-www-form-urlencoded");
  request_.body = std::move(body);
  return *this;
}

namespace {

// Adds an encoded pair to the query of `url`, before any fragment.
void append_query(std::string& url, std::string_view pair) {
  // Cuts off the fragment, adds '?' for the first pair or '&' after an existing query, then puts
  // the fragment back: "/a#top" with "k=v" becomes "/a?k=v#top".
  const auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += pair;
  url += fragment;
}

}  // namespace

RequestBuilder& RequestBuilder::query(std::string_view key, std::string_view value) {
  append_query(request_.url, percent::encode(key) + "=" + percent::encode(value));
  return *this;
}

// Same as query, except that the key and the value go through percent::form_encode instead of
// percent::encode.
RequestBuilder& RequestBuilder::form_query(std::string_view key, std::string_view value) {
  append_query(request_.url, percent::form_encode(key) + "=" + percent::form_encode(value));
  return *this;
}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  set_header(request_.headers, std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds timeout) {
  request_.timeout = timeout;
  return *this;
}

RequestBuilder& RequestBuilder::stall_timeout(std::chrono::milliseconds stall) {
  request_.stall_timeout = stall;
  return *this;
}

RequestBuilder& RequestBuilder::cancel(rt::CancellationToken token) {
  request_.cancel = std::move(token);
  return *this;
}

RequestBuilder& RequestBuilder::on_body(std::function<bool(std::string_view)> sink) {
  request_.on_body = std::move(sink);
  return *this;
}

// Uses the same sink slot as on_body, so either call replaces the other's sink; on_body does not
// reset stream_2xx_only, so calling it after this one keeps the flag set.
RequestBuilder& RequestBuilder::on_success_body(std::function<bool(std::string_view)> sink) {
  request_.on_body = std::move(sink);
  request_.stream_2xx_only = true;
  return *this;
}

RequestBuilder& RequestBuilder::on_head(
    std::function<bool(long status, const HeaderList& headers)> check) {
  request_.on_head = std::move(check);
  return *this;
}

RequestBuilder& RequestBuilder::max_body(std::size_t bytes) {
  request_.max_body_bytes = bytes;
  return *this;
}

RequestBuilder& RequestBuilder::head_only() {
  request_.head_only = true;
  return *this;
}

// Settings shared by both pools: at most 8 idle connections per host kept for 20 s, a 10 s connect
// limit, 15 s TCP keepalive, and the client-type header by default; the constructor overrides the
// timeouts afterwards.
HttpPoolOptions http_builder(std::shared_ptr<CachingResolver> resolver,
                             std::shared_ptr<SystemProxy> proxy) {
  HttpPoolOptions o;
  o.max_idle_per_host = 8;
  o.idle_timeout = std::chrono::seconds(20);
  o.connect_timeout = std::chrono::seconds(10);
  o.tcp_keepalive = std::chrono::seconds(15);
  o.user_agent = std::string(kUserAgent);
  o.default_headers = {{"X-Client-Type", std::string(kClientType)}};
  o.resolver = std::move(resolver);
  o.proxy = std::move(proxy);
  return o;
}

// ------------------------------------------------------------------------------------------------
// Construction.

ApiClient::ApiClient() : ApiClient(nullptr) {}

// A null clock means the system clock. A base URL given in options skips the environment check,
// while base_url_from_env may leave an empty base. The API pool gets the total timeout from the
// options, the stream pool gets a read timeout instead.
ApiClient::ApiClient(std::shared_ptr<auth::TokenStore> token_store, ApiClientOptions options)
    : clock_(options.clock != nullptr ? options.clock : &rt::system_clock()),
      chunk_stall_timeout_(options.chunk_stall_timeout) {
  base_url_ = options.base_url ? *options.base_url : base_url_from_env(kApiUrlEnv, kBuiltinApiUrl);
  MK_LOG_INFO(kLog, "API base URL: {}", base_url_);
  payment_base_url_ = options.payment_base_url
                          ? *options.payment_base_url
                          : base_url_from_env(kPaymentApiUrlEnv, kBuiltinPaymentApiUrl);
  MK_LOG_INFO(kLog, "Payment API base URL: {}", payment_base_url_);

  resolver_ = options.resolver ? options.resolver : std::make_shared<CachingResolver>();
  proxy_ = options.proxy ? options.proxy : std::make_shared<SystemProxy>();

  HttpPoolOptions api = http_builder(resolver_, proxy_);
  api.total_timeout = options.total_timeout;
  api.connect_timeout = options.connect_timeout;
  api.clock = clock_;
  client_ = HttpPool::create(std::move(api));
  if (!client_) crash::panic("Failed to create HTTP client");

  HttpPoolOptions stream = http_builder(resolver_, proxy_);
  stream.read_timeout = options.stream_read_timeout;
  stream.connect_timeout = options.connect_timeout;
  stream.clock = clock_;
  stream_client_ = HttpPool::create(std::move(stream));
  if (!stream_client_) crash::panic("Failed to create HTTP stream client");

  // Without a store, a fresh TokenStore is made; the refresh lock, the session-expired signal and
  // the server clock are created only here, and every with_surface copy shares them.
  token_store_ = token_store ? std::move(token_store) : std::make_shared<auth::TokenStore>();
  refresh_lock_ = std::make_shared<RefreshLock>();
  session_expired_ = std::make_shared<rt::Signal>(4);
  server_clock_ = std::make_shared<ServerClock>();
}

// Shares every pointer with `from`, so a surface client sees the same tokens, pools, refresh lock
// and clock offset; only extra_headers_ are its own and not copied.
ApiClient::ApiClient(const ApiClient& from, HeaderList extra_headers, Shared)
    : client_(from.client_),
      stream_client_(from.stream_client_),
      base_url_(from.base_url_),
      payment_base_url_(from.payment_base_url_),
      token_store_(from.token_store_),
      refresh_lock_(from.refresh_lock_),
      extra_headers_(std::move(extra_headers)),
      proxy_(from.proxy_),
      session_expired_(from.session_expired_),
      server_clock_(from.server_clock_),
      resolver_(from.resolver_),
      clock_(from.clock_),
      chunk_stall_timeout_(from.chunk_stall_timeout_) {}

// Names the surface twice: X-Client-Type becomes "<client type>-<surface>" and User-Agent gets "
// <surface>" appended. build copies these into every request this copy makes.
std::shared_ptr<ApiClient> ApiClient::with_surface(std::string_view surface) const {
  HeaderList headers{{"X-Client-Type", fmt::format("{}-{}", kClientType, surface)},
                     {"User-Agent", fmt::format("{} {}", kUserAgent, surface)}};
  return std::shared_ptr<ApiClient>(new ApiClient(*this, std::move(headers), Shared{}));
}

// ------------------------------------------------------------------------------------------------
// Verbs.

RequestBuilder ApiClient::build(const std::shared_ptr<HttpPool>& pool, std::string_view method,
                                const std::string& base, std::string_view path,
                                bool with_token) const {
  // Starts from this client's surface headers. The URL is base plus path with no separator added,
  // so a path must start with '/'; with an empty base the URL is just the path.
  HttpRequest request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  request.headers = extra_headers_;
  if (with_token) {
    // Never logged: neither this client nor libcurl (never verbose) prints request headers.
    if (auto token = token_store_->get_access_token()) {
      set_header(request.headers, "Authorization", "Bearer " + *token);
    }
  }
  return RequestBuilder(pool, std::move(request));
}

RequestBuilder ApiClient::get(std::string_view path) const {
  return build(client_, "GET", base_url_, path, true);
}
RequestBuilder ApiClient::post(std::string_view path) const {
  return build(client_, "POST", base_url_, path, true);
}
RequestBuilder ApiClient::put(std::string_view path) const {
  return build(client_, "PUT", base_url_, path, true);
}
RequestBuilder ApiClient::patch(std::string_view path) const {
  return build(client_, "PATCH", base_url_, path, true);
}
RequestBuilder ApiClient::delete_(std::string_view path) const {
  return build(client_, "DELETE", base_url_, path, true);
}
// Same pool and base as the verbs above, but the method is given as text and no Authorization
// header is ever added.
RequestBuilder ApiClient::without_token(std::string_view method, std::string_view path) const {
  return build(client_, method, base_url_, path, false);
}
// Like post, but on the stream pool, which has a read timeout instead of the total one.
RequestBuilder ApiClient::post_stream(std::string_view path) const {
  return build(stream_client_, "POST", base_url_, path, true);
}
// Uses the payment base and never adds the token.
RequestBuilder ApiClient::payment_post(std::string_view path) const {
  RequestBuilder builder = build(client_, "POST", payment_base_url_, path, false);
  // Another operator's clock: the backend's time is what the server-clock cell stands for.
  builder.measures_server_clock_ = false;
  return builder;
}

// ------------------------------------------------------------------------------------------------
// Sending.

void ApiClient::measure_server_clock(const HttpResponse& response) const {
  // The offset is the server's Date minus local wall time in ms: a Date 2 s ahead of the local
  // clock stores 2000. A missing or non-printable header is ignored, and spaces and tabs are
  // trimmed before RFC 2822 parsing.
  const auto date = response.header("Date");
  if (!date || !is_visible_ascii(*date)) return;
  std::string_view text = *date;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto server_ms = dates::parse_rfc2822_ms(text);
  if (!server_ms) return;
  const auto local_ms = static_cast<std::int64_t>(rt::unix_millis_or_zero(*clock_));
  server_clock_->offset_ms.store(*server_ms - local_ms);
  server_clock_->source.store(ServerClock::kSourceMeasured);
}

// Any URL that parse_url accepts is timed on the steady clock, and its method, path and status are
// logged. Any received reply, whatever its status, updates the server clock unless the builder
// opted out. A transport failure is logged with its error chain.
HttpResult ApiClient::send_timed(const RequestBuilder& builder) const {
  const HttpRequest& request = builder.request();
  const auto parts = parse_url(request.url);
  if (!parts) {
    // Fails at once: nothing is timed, measured or logged.
    return builder.pool_->execute(request);
  }
  const std::string method = upper(request.method);
  const auto started = std::chrono::steady_clock::now();
  HttpResult result = builder.pool_->execute(request);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  if (result.ok()) {
    if (builder.measures_server_clock_) measure_server_clock(result.response());
    MK_LOG_INFO(kLog, "http {} {} -> {} in {}ms", method, parts->path, result.response().status,
                elapsed_ms);
    return result;
  }
  const TransportError& e = result.error();
  // A build error means nothing went out, so it is neither logged nor reported to the proxy.
  if (e.build) return result;
  MK_LOG_WARN(kLog, "http {} {} -> FAILED in {}ms (timeout={} connect={} request={}): {}", method,
              parts->path, elapsed_ms, e.timed_out, e.connecting, e.request, e.chain());
  // Only failures while connecting reach the proxy, stamped with the clock's steady time.
  if (e.connecting) proxy_->on_connect_error(request.url, clock_->steady_now());
  return result;
}

// One attempt with no refresh: a transport failure becomes its AppError and a reply goes through
// check_response, so a 498 here becomes unauthorized.
Result<HttpResponse> ApiClient::send_once(const RequestBuilder& builder) const {
  HttpResult result = send_timed(builder);
  if (!result.ok()) return result.error().to_app_error();
  return check_response(std::move(result).response());
}

// Runs under the FIFO lock. If the stored access token no longer equals the one the failed request
// carried, an earlier holder already refreshed, so this returns ok and the caller resends with the
// new token. With no sent token the check is skipped and a refresh is tried. A missing refresh
// token gives unauthorized without sending.
Status ApiClient::refresh_token_after(const std::optional<std::string>& sent_token) const {
  RefreshLock::Guard guard(*refresh_lock_);
  if (sent_token && token_store_->get_access_token() != sent_token) {
    MK_LOG_DEBUG(kLog, "token already refreshed by a concurrent request");
    return ok_status();
  }
  const auto refresh_token = token_store_->get_refresh_token();
  if (!refresh_token) return AppError::unauthorized();

  // Only the pool's defaults: neither a surface's headers nor the access token.
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/oauth/refresh_token";
  RequestBuilder builder(client_, std::move(request));
  builder.json(nlohmann::json{{"refresh_token", *refresh_token}});

  HttpResult result = send_timed(builder);
  if (!result.ok()) return result.error().to_app_error();
  HttpResponse& response = result.response();
  const long status = response.status;
  // A 400 or 403 here ends the session: the tokens are cleared and session_expired_ fires. A 429
  // and other statuses keep the tokens, so a later attempt can refresh again.
  if (status >= 400 && status <= 499 && status != 429) {
    token_store_->clear();
    session_expired_->notify();
    return AppError::unauthorized();
  }
  // No status that reaches here is 2xx, so check_response can only fail; a 429, for example,
  // becomes rate_limited with its Retry-After.
  if (status < 200 || status > 299) return check_response(std::move(response)).error();

  auto reply = json::read_value<models::AuthResponse>(response.body);
  if (!reply.ok()) {
    return AppError::internal(
        fmt::format("Failed to parse refresh response: error decoding response body <- {}",
                    reply.error().text()));
  }
  // Both tokens are replaced while the lock is held, so the next waiter, comparing its sent token,
  // finds the new access token and skips its own refresh.
  token_store_->set_tokens(std::move(reply.value().access_token),
                           std::move(reply.value().refresh_token));
  return ok_status();
}

// Reads the token before the first send so refresh_token_after can tell whether someone else
// already refreshed. Only a 498 reply triggers one refresh and one resend, and the builder is
// called again so the new token goes in. The second reply is returned whatever it is. A 401 is
// never retried here.
Result<HttpResult> ApiClient::send_refreshing(
    const std::function<RequestBuilder(const ApiClient&)>& build_request) const {
  const std::optional<std::string> sent_token = token_store_->get_access_token();
  HttpResult first = send_timed(build_request(*this));
  if (!first.ok() || first.response().status != 498) return first;
  MK_TRY_STATUS(refresh_token_after(sent_token));
  return send_timed(build_request(*this));
}

// Like send_once, but with the 498 refresh; a second 498 becomes unauthorized in check_response.
Result<HttpResponse> ApiClient::send_with_refresh(
    const std::function<RequestBuilder(const ApiClient&)>& build_request) const {
  MK_TRY(HttpResult result, send_refreshing(build_request));
  if (!result.ok()) return result.error().to_app_error();
  return check_response(std::move(result).response());
}

// ------------------------------------------------------------------------------------------------
// Status mapping.

std::uint64_t retry_after_secs(const HttpResponse& response) {
  // Only delta-seconds is read: an optional '+' and then decimal digits, so "120" gives 120. An
  // HTTP date, a lone '+', any other byte, or a value past uint64 gives the 30 s default.
  const auto value = response.header("retry-after");
  if (!value || value->empty() || !is_visible_ascii(*value)) return kDefaultRetryAfterSecs;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultRetryAfterSecs;
  std::uint64_t secs = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultRetryAfterSecs;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so that secs * 10 + d cannot exceed UINT64_MAX.
    if (secs > (UINT64_MAX - d) / 10) return kDefaultRetryAfterSecs;
    secs = secs * 10 + d;
  }
  return secs;
}

// The order matters. A 2xx passes through, and 401 and 498 both mean unauthorized. A 429 carries
// its Retry-After, and a 403 whose body reports expired conference access gets its own code. Every
// other status becomes api.http_error with the status and the body as text.
Result<HttpResponse> check_response(HttpResponse response) {
  const long status = response.status;
  if (status >= 200 && status <= 299) return response;
  if (status == 401 || status == 498) return AppError::unauthorized();
  if (status == 429) return AppError::rate_limited(retry_after_secs(response));
  if (auto code = map_access_expired(status, response.body)) return AppError::api(std::move(*code));
  // The body goes to the page as text: bytes that are not UTF-8 become U+FFFD.
  std::string body = utf8::decode_lossy(response.body);
  return AppError::api(ApiErrorCode("api.http_error")
                           .with_param("status", std::to_string(status))
                           .with_param("body", std::move(body)));
}

namespace {

// The "detail" array of a business-error body ({"detail": [{"key": ...}, ...]}); nothing for any
// other body.
std::optional<nlohmann::json> error_details(std::string_view body) {
  // Parses without exceptions; a malformed body, a non-object, or a "detail" that is missing or
  // not an array gives nothing.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto detail = doc.find("detail");
  if (detail == doc.end() || !detail->is_array()) return std::nullopt;
  return std::move(*detail);
}

}  // namespace

// Looks only at a 403, and the first object in detail whose key is "conference_access_expired"
// wins. Its props add "until" when it is a string and "days" when it is a non-negative integer:
// days 3 gives "3", while -1 or 2.5 add nothing. The code is returned even without props.
std::optional<ApiErrorCode> map_access_expired(long status, std::string_view body) {
  if (status != 403) return std::nullopt;
  const auto detail = error_details(body);
  if (!detail) return std::nullopt;
  for (const auto& item : *detail) {
    if (!item.is_object()) continue;
    const auto key = item.find("key");
    if (key == item.end() || !key->is_string() ||
        key->get_ref<const std::string&>() != "conference_access_expired") {
      continue;
    }
    ApiErrorCode code("conferences.access_expired");
    const auto props = item.find("props");
    if (props != item.end() && props->is_object()) {
      const auto until = props->find("until");
      if (until != props->end() && until->is_string()) {
        code.with_param("until", until->get<std::string>());
      }
      const auto days = props->find("days");
      if (days != props->end()) {
        // Checked as unsigned first, since nlohmann stores a parsed non-negative integer as
        // unsigned; the signed branch takes a signed value that is still at least 0.
        if (days->is_number_unsigned()) {
          code.with_param("days", std::to_string(days->get<std::uint64_t>()));
        } else if (days->is_number_integer() && days->get<std::int64_t>() >= 0) {
          code.with_param("days", std::to_string(days->get<std::int64_t>()));
        }
      }
    }
    return code;
  }
  return std::nullopt;
}

// Skips items that are not objects and items without a string "key", so [1, {"key": 2}, {"key":
// "a"}] gives "a"; a body with no such item gives nothing.
std::optional<std::string> first_business_key(std::string_view body) {
  const auto detail = error_details(body);
  if (!detail) return std::nullopt;
  for (const auto& item : *detail) {
    if (!item.is_object()) continue;
    const auto key = item.find("key");
    if (key != item.end() && key->is_string()) return key->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace mk::api
