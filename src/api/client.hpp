// api/client.hpp: the backend client, through which the whole system talks to the backend and to
// the payment service.
//
// One `ApiClient` is built at start-up from the shared token store and kept in the application
// state. It owns two connection pools (the API pool, every request limited to 15 s in all, and
// the stream pool for long streamed answers, where only a 60 s gap between reads fails), the two
// base addresses, the lock that lets one token refresh run at a time, the session-expiry signal
// and the measured offset of the server's clock. A copy made with `with_surface` shares all of it
// and marks its requests as coming from another surface of the desktop client.
//
// Every request that carries the user's access token goes out through `send_with_refresh`: on a
// 498 answer the token is refreshed once (one refresh at a time in the whole process, first come
// first served) and the request built and sent again.
//
//   Result<HttpResponse> r = client.send_with_refresh(
//       [&](const ApiClient& c) { return c.post("/recording_session/stop").query("session_id", id);
//       });
//   if (!r.ok()) return r.error();           // Unauthorized, Network, RateLimited or Api
//   MK_TRY(auto user, json::read_record<UserProfile>(r->body));
//
// Every send blocks: call it from the blocking pool or a thread of its own, never the main thread
// or a runtime worker. The client itself never changes after construction and may be used from any
// number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dns.hpp"
#include "api/http.hpp"
#include "api/proxy.hpp"
#include "api/server_clock.hpp"
#include "core/error.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancel.hpp"
#include "rt/clock.hpp"

namespace mk::auth {
class TokenStore;
}

namespace mk::api {

inline constexpr std::string_view kUserAgent = "MirekodaRecorder/0.13.0";
inline constexpr std::string_view kClientType = "desktop";

// The environment variables of the two base addresses.
inline constexpr const char* kApiUrlEnv = "MIREKODA_API_URL";
inline constexpr const char* kPaymentApiUrlEnv = "MIREKODA_PAYMENT_API_URL";

// The built-in base addresses, used when the environment names none.
inline constexpr std::string_view kBuiltinApiUrl = "https://api.mirekoda.ru";
inline constexpr std::string_view kBuiltinPaymentApiUrl = "https://pay.mirekoda.ru/api/v1";

// The base address from environment variable `name`: `builtin` when unset or not valid UTF-8;
// its value, unchanged, when https or http on a loopback host (127.0.0.0/8, ::1, localhost); else
// (empty, another scheme, plain http elsewhere) the empty text after a warning, so every request
// fails as a network error instead of going elsewhere. `getenv` is replaceable for tests.
std::string base_url_from_env(const char* name, std::string_view builtin,
                              const std::function<const char*(const char*)>& getenv = nullptr);

// RequestBuilder: one request being built on one pool. The verbs of `ApiClient` start it; the
// caller adds a body, query parameters, a form or a time-out, then hands it to a send.
class RequestBuilder {
 public:
  // A JSON body, with "Content-Type: application/json".
  RequestBuilder& json(const nlohmann::json& body);
  RequestBuilder& json_text(std::string body);
  // A body of any type, sent as is with "Content-Type: `content_type`".
  RequestBuilder& body(std::string content_type, std::string body);
  // A body sent from `pieces` in turn without a joined copy; they must outlive the send.
  RequestBuilder& body_pieces(std::string content_type, std::vector<std::string_view> pieces);
  // A form body ("application/x-www-form-urlencoded"), fields percent-encoded.
  RequestBuilder& form(const std::vector<std::pair<std::string, std::string>>& fields);
  // Appends "key=value" to the query, both percent-encoded.
  RequestBuilder& query(std::string_view key, std::string_view value);
  // Appends "key=value" to the query in the form encoding (a space as "+", "*" kept).
  RequestBuilder& form_query(std::string_view key, std::string_view value);
  // Sets a header; a header of the same name set before is replaced.
  RequestBuilder& header(std::string name, std::string value);
  // Replaces the pool's total time-out for this request.
  RequestBuilder& timeout(std::chrono::milliseconds timeout);
  // Replaces the pool's stall limit for this request: it fails once no byte moved either way for
  // `stall` (0: no limit).
  RequestBuilder& stall_timeout(std::chrono::milliseconds stall);
  RequestBuilder& cancel(rt::CancellationToken token);
  // Streamed reads (stream pool): each piece of the body as it arrives; false stops the transfer.
  RequestBuilder& on_body(std::function<bool(std::string_view)> sink);
  // As `on_body` for a 2xx answer only; any other answer's body is kept for the status check, so
  // the backend's error reaches the caller. Works on either pool.
  RequestBuilder& on_success_body(std::function<bool(std::string_view)> sink);
  // Called once with the status and headers as soon as the final answer's head has ended (also
  // for an empty body); false stops the transfer.
  RequestBuilder& on_head(std::function<bool(long status, const HeaderList& headers)> check);
  // Replaces the pool's cap of a 2xx body read into memory (`kRecordBodyMaxBytes`).
  RequestBuilder& max_body(std::size_t bytes);
  // A 2xx answer is done at its head: its body is neither read nor waited for.
  RequestBuilder& head_only();

  const HttpRequest& request() const { return request_; }

 private:
  friend class ApiClient;
  RequestBuilder(std::shared_ptr<HttpPool> pool, HttpRequest request)
      : pool_(std::move(pool)), request_(std::move(request)) {}

  std::shared_ptr<HttpPool> pool_;
  HttpRequest request_;
  // Only the backend's replies set the server clock; the payment service's never do.
  bool measures_server_clock_ = true;
};

// Test and tool settings of a client; the defaults are the production ones.
struct ApiClientOptions {
  std::optional<std::string> base_url;          // else from MIREKODA_API_URL or built in
  std::optional<std::string> payment_base_url;  // else from MIREKODA_PAYMENT_API_URL or built in
  std::shared_ptr<CachingResolver> resolver;    // else the system resolver with its cache
  std::shared_ptr<SystemProxy> proxy;           // else the environment's proxy settings
  std::chrono::milliseconds total_timeout{15000};
  std::chrono::milliseconds stream_read_timeout{60000};
  std::chrono::milliseconds connect_timeout{10000};
  const rt::Clock* clock = nullptr;  // null: the system clock
  // The stall limit of one chunk upload request (no total limit applies to it).
  std::chrono::milliseconds chunk_stall_timeout{60000};
};

class RefreshLock;

class ApiClient {
 public:
  // A client with its own in-memory token store (no file, no secret service): tests and tools.
  ApiClient();
  // The client. Start-up stops ("Failed to create HTTP client" / "... stream client") when a
  // pool cannot be built. A null `token_store` gets an in-memory one.
  explicit ApiClient(std::shared_ptr<auth::TokenStore> token_store, ApiClientOptions options = {});

  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // A client sharing everything with this one (connections, tokens, refresh lock, signal, clock)
  // whose requests carry "X-Client-Type: desktop-<surface>" and the user agent
  // "MirekodaRecorder/0.13.0 <surface>". `surface` holds no control characters.
  std::shared_ptr<ApiClient> with_surface(std::string_view surface) const;

  // Verbs: a request for base address + `path` (paths begin with "/" and may carry a query), with
  // the extra headers and, when one is stored, the access token. Building never fails; a URL that
  // does not parse fails at the send.
  RequestBuilder get(std::string_view path) const;
  RequestBuilder post(std::string_view path) const;
  RequestBuilder put(std::string_view path) const;
  RequestBuilder patch(std::string_view path) const;
  RequestBuilder delete_(std::string_view path) const;
  // POST on the stream pool: no total time-out, 60 s at most between reads.
  RequestBuilder post_stream(std::string_view path) const;
  // POST to the payment service; never carries the access token.
  RequestBuilder payment_post(std::string_view path) const;
  // `method` on the API pool with the extra headers but never the access token: the sign-in's
  // own requests (login, one-time code, registration, health).
  RequestBuilder without_token(std::string_view method, std::string_view path) const;

  // Sends once and logs "http GET /path -> 200 in 12ms" (or the FAILED line). Measures the
  // server's clock from the Date header of a reply from the backend (never from the payment
  // service) and reports connection failures to the proxy choice.
  // A request that cannot be built fails at once, unlogged.
  HttpResult send_timed(const RequestBuilder& builder) const;
  // `send_timed`, then `check_response`; no refresh. Transport errors become Network.
  Result<HttpResponse> send_once(const RequestBuilder& builder) const;
  // Refreshes the access token unless it changed since `sent_token` was read. Serialized, first
  // come first served. A rejected refresh (4xx but 429) clears the tokens, signals
  // `session_expired` once and gives Unauthorized.
  Status refresh_token_after(const std::optional<std::string>& sent_token) const;
  // The send-with-refresh pattern: `build` is called once, and once more after a refresh on 498.
  Result<HttpResponse> send_with_refresh(
      const std::function<RequestBuilder(const ApiClient&)>& build) const;
  // The same pattern up to the status check: the outcome of the last send as it came (a response
  // of any status, or its transport error), or the error of a refresh that failed. For the calls
  // that tell a body cut after its head from a request that got no answer.
  Result<HttpResult> send_refreshing(
      const std::function<RequestBuilder(const ApiClient&)>& build) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& payment_base_url() const { return payment_base_url_; }
  const std::shared_ptr<auth::TokenStore>& token_store() const { return token_store_; }
  // Signalled once each time the backend rejects a token refresh; subscribe to listen.
  const std::shared_ptr<rt::Signal>& session_expired() const { return session_expired_; }
  // The process's server-clock cell; the same object for the client's whole life.
  const std::shared_ptr<ServerClock>& server_clock() const { return server_clock_; }
  const std::shared_ptr<SystemProxy>& proxy() const { return proxy_; }
  const std::shared_ptr<CachingResolver>& resolver() const { return resolver_; }
  // The clock of the client's own waits (retry pauses); the system clock unless a test gave one.
  const rt::Clock& clock() const { return clock_ != nullptr ? *clock_ : rt::system_clock(); }
  std::chrono::milliseconds chunk_stall_timeout() const { return chunk_stall_timeout_; }
  // The pools, for benchmarks and tests that look at connection reuse.
  const std::shared_ptr<HttpPool>& api_pool() const { return client_; }
  const std::shared_ptr<HttpPool>& stream_pool() const { return stream_client_; }

 private:
  struct Shared {};
  ApiClient(const ApiClient& from, HeaderList extra_headers, Shared);

  RequestBuilder build(const std::shared_ptr<HttpPool>& pool, std::string_view method,
                       const std::string& base, std::string_view path, bool with_token) const;
  void measure_server_clock(const HttpResponse& response) const;

  std::shared_ptr<HttpPool> client_;
  std::shared_ptr<HttpPool> stream_client_;
  std::string base_url_;
  std::string payment_base_url_;
  std::shared_ptr<auth::TokenStore> token_store_;
  std::shared_ptr<RefreshLock> refresh_lock_;
  HeaderList extra_headers_;
  std::shared_ptr<SystemProxy> proxy_;
  std::shared_ptr<rt::Signal> session_expired_;
  std::shared_ptr<ServerClock> server_clock_;
  std::shared_ptr<CachingResolver> resolver_;
  const rt::Clock* clock_;
  std::chrono::milliseconds chunk_stall_timeout_{60000};
};

// The settings both pools share: the proxy choice and the resolver, at most 8 idle connections per
// host kept 20 s, 10 s to connect, TCP keep-alive after 15 s, the user agent and
// "X-Client-Type: desktop" as defaults.
HttpPoolOptions http_builder(std::shared_ptr<CachingResolver> resolver,
                             std::shared_ptr<SystemProxy> proxy);

// The response itself for 200 to 299; else Unauthorized (401, 498), RateLimited (429, seconds of
// "retry-after" or 30), Api "conferences.access_expired" (403 with that business key) or Api
// "api.http_error" with "status" and "body".
Result<HttpResponse> check_response(HttpResponse response);

// The "retry-after" rule: the first value as an unsigned decimal (one leading "+" allowed),
// else 30.
std::uint64_t retry_after_secs(const HttpResponse& response);

// "conferences.access_expired" (with "until" and "days" when given) for a 403 whose body's
// "detail" list holds an item with the key "conference_access_expired"; else nothing.
std::optional<ApiErrorCode> map_access_expired(long status, std::string_view body);

// The "key" of the first item of the body's "detail" list that has a text key; else nothing.
std::optional<std::string> first_business_key(std::string_view body);

}  // namespace mk::api
