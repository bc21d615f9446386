// The browser sign-in with a test "browser" that calls the loopback callback: the whole round
// trip through the backend test server, split and stray requests, an error callback, a second
// attempt, the callback wait on the test's clock, another local user's callback, and silent
// connections held open around the real one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "sign_in_fixture.hpp"
#include "support/other_user.hpp"

namespace mk::auth {
namespace {

using namespace std::chrono_literals;

// Opens a blocking TCP connection to the loopback port and returns -1 if it is refused. The 10 s
// receive limit keeps a read from hanging forever on a listener that never answers.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Returns everything received until the peer closes (recv gives 0) or a read fails or times out
// (recv gives less than 0). A timeout therefore yields whatever arrived so far.
std::string read_until_closed(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends the pieces with a pause between them, then reads the answer until the server closes.
std::string exchange(int port, const std::vector<std::string>& pieces) {
  const int fd = connect_to(port);
  // Tests compare against this marker to see that the port was closed.
  if (fd < 0) return "<refused>";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause makes it likely that the listener sees the request split across separate reads.
    if (i > 0) std::this_thread::sleep_for(50ms);
    (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

// True only when the connection is refused; used to show the callback listener has closed its
// port.
bool refused(int port) {
  const int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

// Where the login address sends the browser back: port and callback path.
struct Back {
  int port = 0;
  std::string callback_path;  // "/{id}/auth-callback"
};

Back back_of(const std::string& login_address) {
  const auto start = login_address.find("back_url=") + 9;
  const std::string back = api::auth::percent_decode(
      login_address.substr(start, login_address.find('&', start) - start));
  const std::string prefix = "http://127.0.0.1:";
  const auto slash = back.find('/', prefix.size());
  return {std::stoi(back.substr(prefix.size(), slash - prefix.size())),
          back.substr(slash) + "/auth-callback"};
}

// The open_url hook stands in for opening a browser. It records each URL, wakes wait_for_url and,
// if browser_ is set, runs browser_ on its own thread with the parsed Back. It returns
// open_result_ to the sign-in.
class OAuthTest : public testing::SignInTest {
 protected:
  OAuthTest() {
    user_ = backend_.add_user("anna@example.com", "Anna");
    hooks_.open_url = [this](const std::string& url) {
      std::function<void(Back)> browser;
      {
        std::lock_guard lock(url_mu_);
        urls_.push_back(url);
        // browser_ is copied under the lock and run outside it, so the thread's own wait_for_url
        // can take url_mu_.
        browser = browser_;
      }
      url_cv_.notify_all();
      // back_of runs on the calling thread, before the browser thread starts.
      if (browser) browsers_.emplace_back([browser, back = back_of(url)] { browser(back); });
      return open_result_;
    };
  }
  ~OAuthTest() override {
    // Joins any browser thread a test did not join. Tests that join themselves clear the vector,
    // because joining a thread twice throws.
    for (auto& t : browsers_) t.join();
  }

  // n counts from 1. After waiting up to 10 s it returns an empty string if fewer than n URLs have
  // been opened.
  std::string wait_for_url(std::size_t n) {
    std::unique_lock lock(url_mu_);
    url_cv_.wait_for(lock, 10s, [&] { return urls_.size() >= n; });
    return urls_.size() >= n ? urls_[n - 1] : std::string();
  }
  // Runs the sign-in on another thread, so the test can act while the sign-in waits for its
  // callback.
  std::future<Result<api::models::UserProfile>> start(std::string provider = "google") {
    return std::async(std::launch::async,
                      [this, provider] { return login_oauth(ctx(), provider); });
  }
  // query must be empty or start with '?'. The request has no body and ends in the blank line.
  std::string callback(const Back& back, const std::string& query) {
    return "GET " + back.callback_path + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  std::int64_t user_ = 0;
  Status open_result_ = ok_status();
  std::function<void(Back)> browser_;  // guarded by url_mu_ once a sign-in runs
  std::vector<std::thread> browsers_;
  std::mutex url_mu_;
  std::condition_variable url_cv_;
  std::vector<std::string> urls_;  // guarded by url_mu_
};

TEST_F(OAuthTest, RoundTripThroughTheBackendSignsTheUserIn) {
  // The backend's OAuth login will sign in this user and send the browser back through the
  // loopback callback.
  backend_.set_oauth_user(user_);
  std::string page;
  browser_ = [&](Back) {
    const std::string url = wait_for_url(1);
    httplib::Client client(backend_.url());
    client.set_follow_location(true);
    // Requests only the path and query, since the client is already bound to the backend's base
    // URL; redirects are followed up to the callback.
    if (auto answer = client.Get(url.substr(backend_.url().size()).c_str())) page = answer->body;
  };
  // The space in the provider name shows up percent-encoded as %20 in the login path checked
  // below.
  auto profile = login_oauth(ctx(), "google workspace");
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_EQ(profile->id, user_);
  EXPECT_TRUE(tokens_->get_refresh_token().has_value());
  EXPECT_EQ(draft_store_->user_id(), user_);
  // The browser thread writes page, so it is joined before page is read.
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  EXPECT_NE(page.find("Вы авторизованы"), std::string::npos);

  const std::string url = wait_for_url(1);
  EXPECT_NE(url.find("/oauth/google%20workspace/login?back_url=http%3A%2F%2F127.0.0.1%3A"),
            std::string::npos)
      << url;
  // The fingerprint's 16 characters must all be lowercase hex digits.
  const auto fingerprint = url.substr(url.find("fingerprint=") + 12, 16);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(url.find("&client_type=desktop"), std::string::npos);
  // Answered once; the port is closed and the slot empty.
  EXPECT_TRUE(refused(back_of(url).port));
  EXPECT_FALSE(oauth_active_token().has_value());
}

TEST_F(OAuthTest, OnlyThisAttemptsCallbackIsAcceptedAndOnlyOnce) {
  const auto pair = backend_.issue_tokens(user_);
  std::vector<std::string> answers;
  // Five requests in order: a wrong path, another attempt's callback id, the right path with POST,
  // the real callback in three pieces, and one more callback. The first three get 404, the fourth
  // succeeds and the fifth finds the port closed.
  browser_ = [&](Back back) {
    const std::string other = "/ffffffffffffffffffffffffffffffff/auth-callback";
    answers.push_back(exchange(back.port, {"GET /favicon.ico HTTP/1.1\r\n\r\n"}));
    answers.push_back(exchange(back.port, {"GET " + other + "?access_token=x HTTP/1.1\r\n\r\n"}));
    answers.push_back(
        exchange(back.port, {"POST " + back.callback_path + "?access_token=x HTTP/1.1\r\n\r\n"}));
    // The request line arrives in pieces; the listener waits for its end.
    answers.push_back(exchange(back.port, {"GET " + back.callback_path + "?access_token=",
                                           pair.access_token + "&refresh_token=" +
                                               pair.refresh_token + " HTTP/1.1\r\nHost: x\r\n",
                                           "\r\n"}));
    answers.push_back(exchange(back.port, {callback(back, "?access_token=second")}));
  };
  auto profile = start().get();
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_EQ(tokens_->get_access_token(), pair.access_token);
  EXPECT_EQ(tokens_->get_refresh_token(), pair.refresh_token);

  ASSERT_EQ(answers.size(), 5u);
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The 404 is compared byte for byte, with an empty body and Connection: close.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i], not_found) << i;
  EXPECT_EQ(answers[3].rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                             "Cache-Control: no-store\r\nContent-Length: ",
                             0),
            0u);
  // Checks for the text the success page carries, after the fixed headers checked above.
  EXPECT_NE(answers[3].find("Вы авторизованы"), std::string::npos);
  EXPECT_EQ(answers[4], "<refused>");  // a second callback finds the port closed
}

TEST_F(OAuthTest, RequestLineAloneIsAnsweredWithoutWaitingForHeaders) {
  // The test's clock never moves, so only the complete request line can end these reads.
  const auto pair = backend_.issue_tokens(user_);
  std::vector<std::string> answers;
  browser_ = [&](Back back) {
    // The request line has its CRLF but no blank line follows. It must still be answered, since
    // the clock never moves.
    answers.push_back(exchange(back.port, {"GET /favicon.ico HTTP/1.1\r\n"}));
    answers.push_back(exchange(
        back.port,
        {"GET " + back.callback_path + "?access_token=" + pair.access_token, " HTTP/1.1\n"}));
  };
  auto profile = start().get();
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answers[1].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(answers[1].find("Вы авторизованы"), std::string::npos);
}

TEST_F(OAuthTest, ErrorCallbackShowsTheEscapedTextAndFails) {
  std::string answer;
  // The error parameter decodes to "<b>". The page must show it escaped, while the returned error
  // keeps the raw text.
  browser_ = [&](Back back) { answer = exchange(back.port, {callback(back, "?error=%3Cb%3E")}); };
  auto profile = start().get();
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error(), AppError::internal("OAuth error: <b>"));
  EXPECT_NE(answer.find("&lt;b&gt;"), std::string::npos);
  EXPECT_EQ(answer.find("<b>"), std::string::npos);
  EXPECT_FALSE(tokens_->has_tokens());
}

TEST_F(OAuthTest, CallbackWithNeitherTokenNorError) {
  // A callback with an empty query carries neither a token nor an error, so the sign-in fails.
  browser_ = [&](Back back) { (void)exchange(back.port, {callback(back, "")}); };
  auto profile = start().get();
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error(), AppError::internal("OAuth error: No token or error in callback"));
}

TEST_F(OAuthTest, SilentConnectionIsDroppedAfterTheReadLimit) {
  const auto pair = backend_.issue_tokens(user_);
  std::promise<std::string> silent_answer;
  std::string answer;
  browser_ = [&](Back back) {
    // Opens a connection that never sends, then sends the real callback from a second thread while
    // this thread reads the silent connection until the listener closes it.
    const int silent = connect_to(back.port);
    std::thread late([&, back] {
      answer = exchange(back.port, {callback(back, "?access_token=" + pair.access_token)});
    });
    silent_answer.set_value(read_until_closed(silent));  // closed by the listener, unanswered
    ::close(silent);
    late.join();
  };
  auto done = start();
  auto closed = silent_answer.get_future();
  // The read limit runs on the test's clock.
  while (closed.wait_for(20ms) != std::future_status::ready) clock_.advance(1s);
  // An empty string means the connection was closed without any answer.
  EXPECT_EQ(closed.get(), "");
  auto profile = done.get();
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
}

TEST_F(OAuthTest, NoCallbackWithinTheWaitTimesOut) {
  // No browser_ is set, so nobody calls back. Each poll moves the test clock 601 s until the
  // sign-in gives up, and then its port and active token must be gone.
  auto done = start();
  const Back back = back_of(wait_for_url(1));
  while (done.wait_for(20ms) != std::future_status::ready) clock_.advance(601s);
  auto profile = done.get();
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error(), AppError::internal("OAuth timeout — browser auth took too long"));
  EXPECT_TRUE(refused(back.port));
  EXPECT_FALSE(oauth_active_token().has_value());
}

TEST_F(OAuthTest, NewerAttemptEndsTheOlderOne) {
  // The second start supersedes the first. Which of the two errors the first attempt gets depends
  // on timing, so either is accepted.
  auto first = start();
  const Back first_back = back_of(wait_for_url(1));
  auto second = start();
  const Back second_back = back_of(wait_for_url(2));

  auto superseded = first.get();
  ASSERT_FALSE(superseded.ok());
  const bool expected =
      superseded.error() == AppError::api(ApiErrorCode("auth.oauth.superseded")) ||
      superseded.error() == AppError::internal("OAuth callback channel closed");
  EXPECT_TRUE(expected) << superseded.error().debug();
  EXPECT_TRUE(refused(first_back.port));
  // The token left active belongs to the second attempt. It is cleared once that attempt's
  // callback is answered.
  ASSERT_TRUE(oauth_active_token().has_value());

  const auto pair = backend_.issue_tokens(user_);
  (void)exchange(second_back.port, {callback(second_back, "?access_token=" + pair.access_token)});
  auto profile = second.get();
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_FALSE(oauth_active_token().has_value());
}

TEST_F(OAuthTest, BrowserThatCannotBeOpenedEndsTheAttempt) {
  // The hook still records the URL before returning this error, so the listener's port can be
  // found and checked closed.
  open_result_ = AppError::internal("no handler for http");
  auto profile = login_oauth(ctx(), "google");
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error(), AppError::internal("Failed to open browser: no handler for http"));
  EXPECT_TRUE(refused(back_of(wait_for_url(1)).port));
}

TEST_F(OAuthTest, CallbackFromAnotherLocalUserIsRefusedUnread) {
  // Connecting as another local user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const auto theirs = backend_.issue_tokens(backend_.add_user("mallory@example.com", "Mallory"));
  const auto ours = backend_.issue_tokens(user_);
  testing::OtherUserConnection::Answer stolen;
  bool other_connected = false;
  std::string answer;
  browser_ = [&](Back back) {
    sockaddr_storage target{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<std::uint16_t>(back.port));
    {
      // The other user read the address off the browser's command line.
      testing::OtherUserConnection other(target, sizeof(sockaddr_in),
                                         callback(back, "?access_token=" + theirs.access_token));
      other_connected = other.connected();
      stolen = other.answer();
    }
    answer = exchange(back.port, {callback(back, "?access_token=" + ours.access_token)});
  };
  auto profile = start().get();
  for (auto& t : browsers_) t.join();
  browsers_.clear();

  ASSERT_TRUE(other_connected);
  EXPECT_TRUE(stolen.closed_by_peer);
  EXPECT_EQ(stolen.bytes, "");  // closed without an answer
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_EQ(profile->id, user_);
  EXPECT_EQ(tokens_->get_access_token(), ours.access_token);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The refusal is logged exactly once.
  EXPECT_EQ(log_.count_exact("OAuth callback: connection of another user refused"), 1u);
}

// Connections that connect and send nothing, all still open when the browser calls back. The
// test's clock never moves, so none of them ever reaches its read limit: the callback is answered
// only if it does not wait behind them.
class OAuthSilentTest : public OAuthTest, public ::testing::WithParamInterface<int> {};

TEST_P(OAuthSilentTest, CallbackIsAnsweredWhileSilentConnectionsStayOpen) {
  const auto pair = backend_.issue_tokens(user_);
  std::string answer;
  int opened = 0, answered_silent = 0;
  browser_ = [&](Back back) {
    std::vector<int> silent;
    // Opens GetParam() silent connections before the real callback.
    for (int i = 0; i < GetParam(); ++i) silent.push_back(connect_to(back.port));
    answer = exchange(back.port, {callback(back, "?access_token=" + pair.access_token)});
    for (const int fd : silent) {
      if (fd < 0) continue;
      ++opened;
      char byte = 0;
      // A non-blocking one-byte read counts as answered only if data came back. A connection still
      // open (read fails) or closed by the listener (read gives 0) counts as unanswered.
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) ++answered_silent;
      ::close(fd);
    }
  };
  auto done = start();
  // If the sign-in has not finished after 120 s, cancelling its token ends it so done.get()
  // returns and the expectations below report the failure.
  if (done.wait_for(120s) != std::future_status::ready) {
    if (auto token = oauth_active_token()) token->cancel();  // ends the attempt, so the test ends
  }
  auto profile = done.get();
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  EXPECT_EQ(opened, GetParam());
  EXPECT_EQ(answered_silent, 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_EQ(tokens_->get_access_token(), pair.access_token);
}

// Ten, the listener's whole table, and more than it holds (the oldest give way).
INSTANTIATE_TEST_SUITE_P(Counts, OAuthSilentTest, ::testing::Values(10, 16, 40));

}  // namespace
}  // namespace mk::auth
