// The backend client against the backend test server over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "connect_proxy.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/clock.hpp"
#include "support/fake_keyring.hpp"
#include "support/log_capture.hpp"

namespace mk::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeBackend;

class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientOptions options() {
    ApiClientOptions o;
    o.base_url = backend_.url();
    o.payment_base_url = backend_.url();
    // No proxy from the test machine's environment.
    o.proxy =
        std::make_shared<SystemProxy>([] { return ProxySettings{}; }, seconds(3), seconds(30));
    return o;
  }
  std::shared_ptr<ApiClient> client(ApiClientOptions o) {
    return std::make_shared<ApiClient>(tokens_, std::move(o));
  }
  std::shared_ptr<ApiClient> client() { return client(options()); }

  // Signs the store in as a new user of the backend.
  testing::TokenPair sign_in() {
    auto pair = backend_.issue_tokens(backend_.add_user("anna@example.com", "Anna"));
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
    return pair;
  }

  json echo(const Result<HttpResponse>& r) { return json::parse(r->body); }

  FakeBackend backend_;
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();
  testing::LogCapture log_;
};

TEST_F(ApiClientTest, RequestsCarryTheClientHeaders) {
  auto base = client();
  auto mcp = base->with_surface("mcp");
  const auto pair = sign_in();
  struct Row {
    const char* name;
    std::function<RequestBuilder()> build;
    std::string user_agent;
    std::string client_type;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type = std::nullopt;
  };
  const std::string bearer = "Bearer " + pair.access_token;
  const Row rows[] = {
      {"get", [&] { return base->get("/_test/echo"); }, "MirekodaRecorder/0.13.0", "desktop",
       bearer},
      {"post",
       [&] {
         return base->post("/_test/echo").json({{"a", 1}});
       },
       "MirekodaRecorder/0.13.0", "desktop", bearer, "application/json"},
      {"post without a body names no content type", [&] { return base->post("/_test/echo"); },
       "MirekodaRecorder/0.13.0", "desktop", bearer},
      {"payment never carries the token", [&] { return base->payment_post("/_test/echo"); },
       "MirekodaRecorder/0.13.0", "desktop", std::nullopt},
      {"surface copy", [&] { return mcp->get("/_test/echo"); }, "MirekodaRecorder/0.13.0 mcp",
       "desktop-mcp", bearer},
      {"a request's own header wins",
       [&] { return base->get("/_test/echo").header("User-Agent", "probe/1"); }, "probe/1",
       "desktop", bearer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = base->send_once(row.build());
    ASSERT_TRUE(r.ok()) << r.error().message();
    const json headers = echo(r)["headers"];
    EXPECT_EQ(headers.value("user-agent", ""), row.user_agent);
    EXPECT_EQ(headers.value("x-client-type", ""), row.client_type);
    EXPECT_EQ(headers.contains("authorization")
                  ? std::optional(headers["authorization"].get<std::string>())
                  : std::nullopt,
              row.authorization);
    EXPECT_EQ(headers.contains("content-type")
                  ? std::optional(headers["content-type"].get<std::string>())
                  : std::nullopt,
              row.content_type);
  }
  tokens_->clear();
  auto anonymous = base->send_once(base->get("/_test/echo"));
  ASSERT_TRUE(anonymous.ok());
  EXPECT_FALSE(echo(anonymous)["headers"].contains("authorization"));
  // Tokens never reach a log line.
  for (const auto& rec : log_.records()) {
    EXPECT_EQ(rec.message.find(pair.access_token), std::string::npos) << rec.message;
  }
}

TEST_F(ApiClientTest, BuildsUrlsAndBodies) {
  auto c = client();
  auto r = c->send_once(c->post("/_test/echo")
                            .query("session_id", "a b&c")
                            .form({{"email", "a+b@example.com"}, {"x", "ü"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(echo(r)["body"], "email=a%2Bb%40example.com&x=%C3%BC");
  EXPECT_EQ(echo(r)["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(backend_.requests().back().path, "/_test/echo");
  // A body sent from pieces arrives joined: an empty piece, and one past the large-body buffer.
  const std::string big(600 * 1024, 'b');
  auto pieces =
      c->send_once(c->post("/_test/echo").body_pieces("text/plain", {"head-", "", big, "-tail"}));
  ASSERT_TRUE(pieces.ok()) << pieces.error().message();
  EXPECT_EQ(echo(pieces)["body"], "head-" + big + "-tail");
  EXPECT_EQ(echo(pieces)["headers"]["content-type"], "text/plain");
}

TEST_F(ApiClientTest, StatusesBecomeErrors) {
  auto c = client();
  sign_in();
  struct Row {
    int status;
    std::optional<AppError> error;
  };
  const Row rows[] = {
      {200, std::nullopt},
      {201, std::nullopt},
      {401, AppError::unauthorized()},
      {429, AppError::rate_limited(30)},
      {404,
       AppError::api(
           ApiErrorCode("api.http_error").with_param("status", "404").with_param("body", "{}"))},
      {500,
       AppError::api(
           ApiErrorCode("api.http_error").with_param("status", "500").with_param("body", "{}"))},
      {503,
       AppError::api(
           ApiErrorCode("api.http_error").with_param("status", "503").with_param("body", "{}"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    auto r = c->send_with_refresh([&](const ApiClient& api) {
      return api.get("/_test/status/" + std::to_string(row.status));
    });
    if (!row.error) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *row.error);
    }
  }
  // 401 is never refreshed.
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 0u);
  EXPECT_EQ(log_.count_containing("http GET /_test/status/503 -> 503 in "), 1u);
}

TEST_F(ApiClientTest, RateLimitReadsRetryAfter) {
  auto c = client();
  auto with = c->send_once(c->get("/_test/status/429?retry_after=120"));
  auto plus = c->send_once(c->get("/_test/status/429?retry_after=%2B5"));
  auto date = c->send_once(c->get("/_test/status/429?retry_after=Wed%2C%2021%20Oct%202015"));
  auto without = c->send_once(c->get("/_test/status/429"));
  EXPECT_EQ(with.error(), AppError::rate_limited(120));
  EXPECT_EQ(plus.error(), AppError::rate_limited(5));
  EXPECT_EQ(date.error(), AppError::rate_limited(30));
  EXPECT_EQ(without.error(), AppError::rate_limited(30));
  // The log shows the path without its query.
  EXPECT_EQ(log_.count_containing("http GET /_test/status/429 -> 429 in "), 4u);
}

TEST_F(ApiClientTest, ExpiredTokenIsRefreshedOnceAndTheRequestResent) {
  auto c = client();
  const auto old = sign_in();
  backend_.expire_access_token(old.access_token);
  auto r = c->send_with_refresh([](const ApiClient& api) { return api.get("/_test/auth"); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_NE(tokens_->get_access_token(), old.access_token);
  EXPECT_NE(tokens_->get_refresh_token(), old.refresh_token);
  EXPECT_EQ(log_.count_containing("http GET /_test/auth -> 498 in "), 1u);
  EXPECT_EQ(log_.count_containing("http POST /oauth/refresh_token -> 200 in "), 1u);
  EXPECT_EQ(log_.count_containing("http GET /_test/auth -> 200 in "), 1u);
}

TEST_F(ApiClientTest, TwentyConcurrentExpiriesShareOneRefresh) {
  constexpr int kRequests = 20;
  auto c = client();
  const auto old = sign_in();
  backend_.expire_access_token(old.access_token);
  // Every first attempt reaches the server before any is answered: all carry the old token.
  backend_.set_barrier("/_test/auth", kRequests);
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) {
    callers.emplace_back([&] {
      auto r = c->send_with_refresh([](const ApiClient& api) { return api.get("/_test/auth"); });
      ok += r.ok() ? 1 : 0;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  const std::string old_bearer = "Bearer " + old.access_token;
  const std::string new_bearer = "Bearer " + *tokens_->get_access_token();
  int with_old = 0;
  int with_new = 0;
  for (const auto& seen : backend_.requests()) {
    if (seen.path != "/_test/auth") continue;
    const auto auth = seen.headers.find("Authorization")->second;
    with_old += auth == old_bearer ? 1 : 0;
    with_new += auth == new_bearer ? 1 : 0;
  }
  EXPECT_EQ(with_old, kRequests);
  EXPECT_EQ(with_new, kRequests);
}

TEST_F(ApiClientTest, SecondExpiryAfterARefreshIsUnauthorized) {
  auto c = client();
  sign_in();
  auto r = c->send_with_refresh([](const ApiClient& api) { return api.get("/_test/status/498"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::unauthorized());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(backend_.count("/_test/status/498"), 2u);
}

TEST_F(ApiClientTest, NoRefreshTokenMeansNoRefresh) {
  auto c = client();
  tokens_->set_tokens("at-unknown", std::nullopt);
  auto r = c->send_with_refresh([](const ApiClient& api) { return api.get("/_test/status/498"); });
  EXPECT_EQ(r.error(), AppError::unauthorized());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 0u);
  EXPECT_EQ(tokens_->get_access_token(), "at-unknown");
}

TEST_F(ApiClientTest, SurfaceRefreshCarriesOnlyThePoolDefaults) {
  auto mcp = client()->with_surface("mcp");
  const auto old = sign_in();
  backend_.expire_access_token(old.access_token);
  ASSERT_TRUE(
      mcp->send_with_refresh([](const ApiClient& api) { return api.get("/_test/auth"); }).ok());
  for (const auto& seen : backend_.requests()) {
    SCOPED_TRACE(seen.path);
    const auto type = seen.headers.find("X-Client-Type")->second;
    if (seen.path == "/oauth/refresh_token") {
      EXPECT_EQ(type, "desktop");
      EXPECT_EQ(seen.headers.count("Authorization"), 0u);
      EXPECT_EQ(json::parse(seen.body), json({{"refresh_token", old.refresh_token}}));
    } else {
      EXPECT_EQ(type, "desktop-mcp");
    }
  }
}

TEST_F(ApiClientTest, RejectedRefreshSignsOutAndSignalsOnce) {
  for (int status : {401, 403, 404, 498}) {
    SCOPED_TRACE(status);
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("mk-api-rejected-" + std::to_string(::getpid()) + "-" + std::to_string(status));
    std::filesystem::create_directories(dir);
    auto keyring = std::make_shared<testing::FakeKeyring>();
    tokens_ = std::make_shared<auth::TokenStore>(
        dir / "tokens.enc", auth::TokenStoreOptions{keyring, milliseconds(2000)});
    auto c = client();
    auto expired = c->session_expired()->subscribe();
    sign_in();
    ASSERT_TRUE(tokens_->flush(seconds(10)));
    ASSERT_TRUE(std::filesystem::exists(dir / "tokens.enc"));
    backend_.fail_refresh(status, R"({"detail":"no"})");

    auto r =
        c->send_with_refresh([](const ApiClient& api) { return api.get("/_test/status/498"); });
    EXPECT_EQ(r.error(), AppError::unauthorized());
    EXPECT_FALSE(tokens_->get_access_token());
    EXPECT_FALSE(tokens_->get_refresh_token());
    EXPECT_FALSE(std::filesystem::exists(dir / "tokens.enc"));
    EXPECT_TRUE(expired.try_recv().has_value());
    EXPECT_FALSE(expired.try_recv().has_value());
    tokens_.reset();
    std::filesystem::remove_all(dir);
  }
}

TEST_F(ApiClientTest, FailedRefreshKeepsTheTokens) {
  struct Row {
    int status;
    std::string body;
    AppError error;
  };
  const Row rows[] = {
      {429, "{}", AppError::rate_limited(30)},
      {500, "boom",
       AppError::api(
           ApiErrorCode("api.http_error").with_param("status", "500").with_param("body", "boom"))},
      {200, R"({"token_type":"bearer"})",
       AppError::internal("Failed to parse refresh response: error decoding response body <- "
                          "missing field `access_token` at line 1 column 23")},
  };
  auto c = client();
  auto expired = c->session_expired()->subscribe();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const auto pair = sign_in();
    backend_.fail_refresh(row.status, row.body);
    auto r =
        c->send_with_refresh([](const ApiClient& api) { return api.get("/_test/status/498"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
    EXPECT_EQ(tokens_->get_access_token(), pair.access_token);
    EXPECT_EQ(tokens_->get_refresh_token(), pair.refresh_token);
  }
  EXPECT_FALSE(expired.try_recv().has_value());
}

TEST_F(ApiClientTest, MeasuresTheServerClock) {
  auto c = client();
  EXPECT_EQ(c->server_clock()->source.load(), ServerClock::kSourceNone);
  backend_.set_clock_offset(seconds(90));
  ASSERT_TRUE(c->send_once(c->get("/health")).ok());
  EXPECT_EQ(c->server_clock()->source.load(), ServerClock::kSourceMeasured);
  const auto offset = c->server_clock()->offset_ms.load();
  EXPECT_GT(offset, 88000);
  EXPECT_LT(offset, 92000);
  // Without a Date header the cell stays as it was.
  backend_.set_send_date(false);
  backend_.set_clock_offset(seconds(0));
  ASSERT_TRUE(c->send_once(c->get("/health")).ok());
  EXPECT_EQ(c->server_clock()->offset_ms.load(), offset);
  // The surface copy writes the same cell.
  EXPECT_EQ(c->with_surface("mcp")->server_clock(), c->server_clock());
}

TEST_F(ApiClientTest, ConnectionsAreReused) {
  auto c = client();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->send_once(c->get("/health")).ok());
  EXPECT_EQ(backend_.connections_seen(), 1u);
}

// A port that refuses connections: bound, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A listener whose accept queue is full: further connection attempts get no answer at all.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST_F(ApiClientTest, TransportFailuresAreClassified) {
  FullListener full;
  struct Row {
    const char* name;
    std::string base_url;
    std::function<void()> arrange;
    std::function<RequestBuilder(const ApiClient&)> build;
    NetworkErrorKind kind;
    const char* log_flags;  // nullptr: no log line at all
  };
  const Row rows[] = {
      {"connection refused", fmt::format("http://127.0.0.1:{}", closed_port()), [] {},
       [](const ApiClient& c) { return c.get("/health"); }, NetworkErrorKind::NoConnection,
       "(timeout=false connect=true request=false)"},
      {"connect time-out", fmt::format("http://127.0.0.1:{}", full.port()), [] {},
       [](const ApiClient& c) { return c.get("/health"); }, NetworkErrorKind::ConnectTimeout,
       "(timeout=true connect=true request=false)"},
      {"body stalls past the total time-out", backend_.url(), [&] { backend_.stall_next(1); },
       [](const ApiClient& c) { return c.get("/health"); }, NetworkErrorKind::Timeout,
       "(timeout=true connect=false request=false)"},
      {"stream read gap", backend_.url(), [&] { backend_.stall_next(1); },
       [](const ApiClient& c) { return c.post_stream("/_test/echo"); }, NetworkErrorKind::Timeout,
       "(timeout=true connect=false request=false)"},
      {"connection dropped mid-answer", backend_.url(), [&] { backend_.drop_next(1); },
       [](const ApiClient& c) { return c.get("/health"); }, NetworkErrorKind::Other,
       "(timeout=false connect=false request=false)"},
      {"empty base address", "", [] {}, [](const ApiClient& c) { return c.get("/health"); },
       NetworkErrorKind::Other, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    auto o = options();
    o.base_url = row.base_url;
    o.total_timeout = milliseconds(400);
    o.connect_timeout = milliseconds(300);
    o.stream_read_timeout = milliseconds(400);
    auto c = client(o);
    row.arrange();
    auto r = c->send_with_refresh(row.build);
    backend_.release_stalls();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::network(row.kind));
    if (row.log_flags == nullptr) {
      EXPECT_EQ(log_.count_containing("http "), 0u);
    } else {
      EXPECT_EQ(log_.count_containing(row.log_flags), 1u);
    }
  }
}

TEST_F(ApiClientTest, TheHeadCountsOnceItEnds) {
  // The head of an answer whose body stalls: the caller hears of it before any byte of the body.
  auto c = client();
  backend_.stall_next(1, /*head_only=*/true);
  std::promise<long> head;
  std::thread release([&] {
    head.get_future().wait();
    backend_.release_stalls();
  });
  HttpResult r = c->send_timed(c->get("/health").on_head([&](long status, const HeaderList&) {
    head.set_value(status);
    return true;
  }));
  release.join();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r.response().body, R"({"stalled":"yes","rest":"0123456789"})");

  // An answer without a body has a head all the same.
  int heads = 0;
  HttpResult empty =
      c->send_timed(c->without_token("HEAD", "/health").on_head([&](long, const HeaderList&) {
        ++heads;
        return true;
      }));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(heads, 1);
}

TEST_F(ApiClientTest, BodiesOverTheirCapFailAndKeepNothing) {
  auto c = client();
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<RequestBuilder()> build;
    long head_status;
  };
  const Row rows[] = {
      {"a 2xx body without end", [&] { backend_.endless_next(200, 1); },
       [&] { return c->get("/health"); }, 200},
      {"a 2xx body announced past the cap", [&] { backend_.endless_next(200, 1, "", true); },
       [&] { return c->get("/health"); }, 200},
      {"an error body without end", [&] { backend_.endless_next(500, 1); },
       [&] { return c->get("/health"); }, 500},
      {"a request's own cap", [] {}, [&] { return c->post("/_test/echo").max_body(16); }, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    HttpResult r = c->send_timed(row.build());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().too_large);
    EXPECT_EQ(r.error().head_status, row.head_status);
    EXPECT_FALSE(r.error().timed_out);
    EXPECT_EQ(r.error().to_app_error(), AppError::internal("response too large"));
    // The connection is not reused for what follows.
    EXPECT_TRUE(c->send_once(c->get("/health")).ok());
  }
  // An error body within its cap is read as usual.
  backend_.fail_next(500, 1, "/health", std::string(kErrorBodyMaxBytes - 100, 'x'));
  auto under = c->send_once(c->get("/health"));
  ASSERT_FALSE(under.ok());
  EXPECT_EQ(under.error().api_code().params().at("status"), "500");
}

TEST_F(ApiClientTest, StreamPoolHasNoTotalTimeOut) {
  auto o = options();
  o.total_timeout = milliseconds(200);
  o.stream_read_timeout = milliseconds(5000);
  auto c = client(o);
  backend_.set_latency(milliseconds(400));
  std::string streamed;
  auto stream = c->send_once(c->post_stream("/_test/echo").on_body([&](std::string_view piece) {
    streamed += piece;
    return true;
  }));
  EXPECT_TRUE(stream.ok());
  EXPECT_NE(streamed.find("\"path\":\"/_test/echo\""), std::string::npos);
  auto api = c->send_once(c->post("/_test/echo"));
  EXPECT_EQ(api.error(), AppError::network(NetworkErrorKind::Timeout));
}

TEST_F(ApiClientTest, CancelledRequestStops) {
  auto c = client();
  backend_.stall_next(1);
  rt::CancellationToken token;
  std::thread canceller([&] {
    while (backend_.count("/health") == 0) std::this_thread::sleep_for(milliseconds(5));
    token.cancel();
  });
  auto r = c->send_once(c->get("/health").cancel(token));
  canceller.join();
  backend_.release_stalls();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_cancelled(r.error()));
}

TEST_F(ApiClientTest, RefusingProxyIsBypassedForThirtySeconds) {
  testing::ConnectProxy proxy;
  ASSERT_TRUE(proxy.start());
  const int proxy_port = proxy.port();
  rt::ManualClock clock;
  auto o = options();
  // The backend by address goes through the proxy; by name ("localhost", the payment address)
  // it is on the no-proxy list and goes direct.
  o.payment_base_url = fmt::format("http://localhost:{}", backend_.port());
  o.proxy = std::make_shared<SystemProxy>(
      [proxy_port] {
        ProxySettings s;
        s.all = fmt::format("http://anna:s3cret@127.0.0.1:{}", proxy_port);
        s.no_proxy = NoProxy::parse("localhost");
        return s;
      },
      seconds(3), seconds(30));
  o.clock = &clock;
  auto c = client(o);

  ASSERT_TRUE(c->send_once(c->get("/health")).ok());
  EXPECT_EQ(proxy.connects(), 1);
  EXPECT_EQ(proxy.last_authorization(), "Basic YW5uYTpzM2NyZXQ=");
  ASSERT_TRUE(c->send_once(c->payment_post("/_test/echo")).ok());
  EXPECT_EQ(proxy.connects(), 1);  // chosen per request: that one went direct

  proxy.stop();
  auto refused = c->send_once(c->get("/health"));
  EXPECT_EQ(refused.error(), AppError::network(NetworkErrorKind::NoConnection));
  EXPECT_EQ(log_.count_containing(fmt::format(
                "proxy: http://anna:***@127.0.0.1:{} не принимает соединения — 30s", proxy_port)),
            1u);

  clock.advance(seconds(1));
  EXPECT_TRUE(c->send_once(c->get("/health")).ok());  // direct while the proxy is down
  ASSERT_TRUE(proxy.start(proxy_port));
  clock.advance(seconds(28));
  EXPECT_TRUE(c->send_once(c->get("/health")).ok());
  EXPECT_EQ(proxy.connects(), 0);  // a fresh proxy counts anew: still bypassed

  clock.advance(seconds(1));
  EXPECT_TRUE(c->send_once(c->get("/health")).ok());
  EXPECT_EQ(proxy.connects(), 1);
  EXPECT_EQ(log_.count_containing("истёк — пробуем прокси снова"), 1u);
  for (const auto& rec : log_.records()) {
    EXPECT_EQ(rec.message.find("s3cret"), std::string::npos) << rec.message;
  }
}

TEST_F(ApiClientTest, NameResolutionFallsBackToTheLastGoodAddress) {
  std::atomic<int> lookups{0};
  // The lookups answer at once; a clock that never moves keeps a loaded machine from making the
  // resolver's wait run out first.
  rt::ManualClock resolver_clock;
  auto o = options();
  o.base_url = fmt::format("http://backend.test:{}", backend_.port());
  o.resolver = std::make_shared<CachingResolver>(
      [&](const std::string& host) {
        EXPECT_EQ(host, "backend.test");
        if (lookups++ == 0)
          return ResolveOutcome{{SocketAddress{"127.0.0.1", false}}, std::nullopt};
        return ResolveOutcome::failure("Temporary failure in name resolution");
      },
      milliseconds(500), milliseconds(500), &resolver_clock);
  auto c = client(o);
  backend_.set_close_connections(true);  // each request needs a new connection, so a lookup

  ASSERT_TRUE(c->send_once(c->get("/health")).ok());
  auto second = c->send_once(c->get("/health"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_EQ(log_.count_containing(
                "dns: резолв backend.test не удался (Temporary failure in name resolution) — "
                "берём последний рабочий адрес [127.0.0.1:0]"),
            1u);

  // A fresh client (empty cache) fails as a connection error.
  auto fresh = options();
  fresh.base_url = o.base_url;
  fresh.resolver = std::make_shared<CachingResolver>(
      [](const std::string&) { return ResolveOutcome::failure("Name or service not known"); },
      milliseconds(500), milliseconds(500), &resolver_clock);
  auto c2 = client(fresh);
  auto failed = c2->send_once(c2->get("/health"));
  EXPECT_EQ(failed.error(), AppError::network(NetworkErrorKind::NoConnection));
  EXPECT_EQ(log_.count_containing("dns error: Name or service not known"), 1u);
}

TEST_F(ApiClientTest, BaseAddressIsUsedAsGiven) {
  auto o = options();
  o.base_url = backend_.url() + "/";
  auto c = client(o);
  (void)c->send_once(c->get("/health"));  // how "//health" is answered is the server's business
  EXPECT_EQ(backend_.requests().back().path, "//health");

  // A refused or empty address from the environment leaves no base: nothing is sent anywhere.
  const auto sent = backend_.requests().size();
  o.base_url = "";
  auto closed = client(o);
  auto r = closed->send_once(closed->post("/auth/otp").form({{"password", "secret"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::network(NetworkErrorKind::Other));
  EXPECT_EQ(backend_.requests().size(), sent);
}

}  // namespace
}  // namespace mk::api
