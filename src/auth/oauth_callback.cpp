// The browser sign-in's loopback listener: serves the user's own connections side by side until
// this attempt's callback, answers each request on its first line, and hands the outcome to the
// waiting sign-in.
#include "auth/oauth_callback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "core/logging.hpp"
#include "core/peer_owner.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"
#include "rt/thread.hpp"

namespace mk::auth {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::auth";

// How often the listener and the waiting sign-in look at their cancellation and clock.
constexpr int kPollStepMs = 50;
constexpr auto kPollStep = std::chrono::milliseconds(kPollStepMs);
// A browser that stops reading the callback's answer must not hold the listener.
constexpr timeval kWriteTimeout{5, 0};
// Connections read side by side; when all are taken, the oldest gives way to a new one.
constexpr std::size_t kMaxPending = 16;
// Connections taken from the backlog per wake-up, so reading is never starved.
constexpr int kAcceptBurst = 64;

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string system_error_text(int err) { return std::system_category().message(err); }

// Owns one socket.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A connection whose request line has not come in full yet.
struct Pending {
  Socket socket;
  std::string head;
  std::chrono::steady_clock::time_point deadline;
};

enum class ReadEnd : std::uint8_t { Invalid = 0, Waiting, Complete, Failed };

// Takes what the peer has sent so far, without blocking: complete at a line feed, the byte limit
// or the peer's end. The first line alone decides, so nothing after it is waited for.
ReadEnd read_more(Pending& pending, std::size_t limit) {
  char buffer[4096];
  for (;;) {
    if (pending.head.find('\n') != std::string::npos || pending.head.size() >= limit) {
      return ReadEnd::Complete;
    }
    const std::size_t room = std::min(sizeof buffer, limit - pending.head.size());
    const ssize_t n = ::recv(pending.socket.get(), buffer, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadEnd::Waiting;
      return ReadEnd::Failed;
    }
    if (n == 0) return ReadEnd::Complete;
    pending.head.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string callback_answer(const CallbackOutcome& outcome) {
  const std::string page = std::holds_alternative<CallbackSuccess>(outcome)
                               ? std::string(oauth_success_html())
                               : oauth_error_html(std::get<CallbackFailure>(outcome).text);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

}  // namespace

// What the listener thread and the waiting sign-in share.
struct OAuthCallbackServer::State {
  Socket listener;
  std::thread thread;
  std::optional<rt::CancellationToken> token;  // set by `serve`

  // The one-shot channel from the listener to the waiting sign-in.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CallbackOutcome> outcome;  // guarded by mu
  bool closed = false;                     // guarded by mu

  void send(CallbackOutcome value) {
    {
      std::lock_guard lock(mu);
      if (!outcome && !closed) outcome = std::move(value);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  // Serves connections side by side until the first request that is this attempt's callback,
  // answers it, hands its outcome over and closes the port. Anything else gets 404. A connection
  // of another user is closed unread; one that stays silent ends at its own read limit, or earlier
  // when the table is full and a newer one needs its place, so silent ones never hold the callback.
  void run(const std::string& callback_id, const rt::CancellationToken& cancel,
           const OAuthLimits& limits, const rt::Clock& clock) {
    struct CloseOnExit {
      State& state;
      ~CloseOnExit() {
        state.listener.close();
        state.close();
      }
    } close_on_exit{*this};

    std::vector<Pending> pending;  // oldest first
    std::vector<pollfd> polled;
    for (;;) {
      if (cancel.is_cancelled()) return;
      const auto now = clock.steady_now();
      std::erase_if(pending, [&](const Pending& p) { return now >= p.deadline; });

      polled.assign(1, pollfd{listener.get(), POLLIN, 0});
      for (const Pending& p : pending) polled.push_back(pollfd{p.socket.get(), POLLIN, 0});
      const int ready = ::poll(polled.data(), polled.size(), kPollStepMs);
      if (ready < 0 && errno != EINTR) {
        send(CallbackFailure{"Accept failed: " + system_error_text(errno)});
        return;
      }
      if (ready <= 0) continue;

      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (polled[i + 1].revents == 0) continue;
        Pending& p = pending[i];
        const ReadEnd end = read_more(p, limits.request_bytes);
        if (end == ReadEnd::Waiting) continue;
        if (end == ReadEnd::Complete) {
          auto parsed = parse_oauth_callback(request_first_line(p.head), callback_id);
          if (parsed) {
            answer_callback(p.socket, *parsed);
            send(std::move(*parsed));
            return;  // the other connections close unanswered
          }
          (void)write_all(p.socket.get(), kNotFound);  // fits in an empty send buffer
        }
        p.socket.close();  // read error: closed without an answer
      }
      std::erase_if(pending, [](const Pending& p) { return !p.socket.valid(); });

      if (polled[0].revents != 0 && !accept_ready(pending, limits, clock)) return;
    }
  }

  // Takes the connections waiting in the backlog. False after a failed accept (sent as the
  // outcome).
  bool accept_ready(std::vector<Pending>& pending, const OAuthLimits& limits,
                    const rt::Clock& clock) {
    for (int i = 0; i < kAcceptBurst; ++i) {
      Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.valid()) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR || err == ECONNABORTED) continue;
        send(CallbackFailure{"Accept failed: " + system_error_text(err)});
        return false;
      }
      // Another local user can read the port and the callback id off the browser's command
      // line; only the browser of the user running us may deliver tokens.
      if (!peer_owner::is_own_user(connection.get())) {
        MK_LOG_WARN(kLog, "OAuth callback: connection of another user refused");
        continue;
      }
      if (pending.size() >= kMaxPending) pending.erase(pending.begin());
      pending.push_back(
          Pending{std::move(connection), {}, clock.steady_now() + limits.request_read});
    }
    return true;
  }

  // Writes the 200 page in full (a write failure is ignored) and closes the port before the browser
  // sees the end of the answer: one callback, once.
  void answer_callback(Socket& connection, const CallbackOutcome& outcome) {
    const int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags >= 0) ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &kWriteTimeout, sizeof kWriteTimeout);
    (void)write_all(connection.get(), callback_answer(outcome));
    listener.close();
  }
};

Result<std::unique_ptr<OAuthCallbackServer>> OAuthCallbackServer::bind() {
  // Non-blocking: the listener takes every waiting connection and then goes back to polling.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) {
    return AppError::internal("Failed to bind callback server: " + system_error_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return AppError::internal("Failed to bind callback server: " + system_error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return AppError::internal("Failed to get port: " + system_error_text(errno));
  }
  return std::unique_ptr<OAuthCallbackServer>(
      new OAuthCallbackServer(socket.release(), ntohs(address.sin_port)));
}

OAuthCallbackServer::OAuthCallbackServer(int fd, std::uint16_t port)
    : state_(std::make_shared<State>()), port_(port) {
  state_->listener = Socket(fd);
}

OAuthCallbackServer::~OAuthCallbackServer() { stop(); }

Status OAuthCallbackServer::serve(std::string callback_id, rt::CancellationToken token,
                                  OAuthLimits limits, const rt::Clock& clock) {
  state_->token = token;
  try {
    state_->thread =
        rt::spawn_named("mk-oauth-cb", [state = state_, callback_id = std::move(callback_id),
                                        token = std::move(token), limits,
                                        &clock] { state->run(callback_id, token, limits, clock); });
  } catch (const std::system_error& e) {
    token.cancel();
    return AppError::internal(fmt::format("Failed to bind callback server: {}", e.what()));
  }
  return ok_status();
}

CallbackWait OAuthCallbackServer::wait(const rt::CancellationToken& token, const rt::Clock& clock,
                                       std::chrono::steady_clock::duration limit) {
  const auto deadline = clock.steady_now() + limit;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.outcome) return {CallbackWait::End::Outcome, std::exchange(s.outcome, std::nullopt)};
    if (token.is_cancelled()) return {CallbackWait::End::Superseded, std::nullopt};
    if (s.closed) return {CallbackWait::End::Closed, std::nullopt};
    if (clock.steady_now() >= deadline) return {CallbackWait::End::TimedOut, std::nullopt};
    s.cv.wait_for(lock, kPollStep);
  }
}

void OAuthCallbackServer::stop() {
  // The listener polls its token, so it ends within one poll step of a cancellation.
  if (state_->token) state_->token->cancel();
  if (state_->thread.joinable()) state_->thread.join();
  state_->listener.close();
}

std::string request_first_line(std::string_view bytes) {
  std::string text = utf8::decode_lossy(bytes);
  const auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::optional<CallbackOutcome> parse_oauth_callback(std::string_view first_line,
                                                    std::string_view callback_id) {
  const auto pieces = api::auth::split_white_space(first_line);
  if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
  const std::string_view target = pieces[1];
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path != fmt::format("/{}/auth-callback", callback_id)) return std::nullopt;

  std::optional<std::string> error, access, refresh;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "error") {
      error = api::auth::percent_decode(value);
    } else if (key == "access_token" && !value.empty()) {
      access = api::auth::percent_decode(value);
    } else if (key == "refresh_token" && !value.empty()) {
      refresh = api::auth::percent_decode(value);
    }
  }
  if (access) return CallbackSuccess{std::move(*access), std::move(refresh)};
  if (error) return CallbackFailure{std::move(*error)};
  return CallbackFailure{"No token or error in callback"};
}

namespace {

// The look shared by both pages: a light page with one centred card and the logo on top.
constexpr std::string_view kPageStyle = R"(<style>
*{box-sizing:border-box;margin:0;padding:0}
body{min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f8f9fb;font-family:Inter,-apple-system,BlinkMacSystemFont,"Segoe UI",Helvetica,Arial,sans-serif;color:#1a1a2e}
.card{width:100%;max-width:420px;background:#fff;border-radius:20px;padding:48px 40px;box-shadow:0 8px 32px rgba(26,26,46,.08);text-align:center}
.logo{display:flex;align-items:center;justify-content:center;gap:10px;margin-bottom:32px}
.dot{width:32px;height:32px;border-radius:50%;background:radial-gradient(circle at 30% 30%,#7BB4FF,#2961F6)}
.name{font-size:20px;font-weight:800;color:#1a1a2e}
h1{font-size:22px;font-weight:700;margin-bottom:12px}
p{font-size:15px;color:#6b7280;line-height:1.5}
</style>)";

constexpr std::string_view kLogo =
    R"(<div class="logo"><span class="dot"></span><span class="name">Mirekoda</span></div>)";

}  // namespace

std::string_view oauth_success_html() {
  static const std::string page = fmt::format(
      R"(<!DOCTYPE html>
<html lang="ru"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Mirekoda — Авторизация</title>
{}
<style>.hint{{margin-top:24px;padding:10px 14px;border-radius:10px;background:#f3f4f6;font-size:13px;color:#6b7280}}
.key{{display:inline-block;margin-left:6px;padding:2px 8px;border:1px solid #d1d5db;border-bottom-width:2px;border-radius:6px;background:#fff;font-size:12px;font-weight:600;color:#374151}}</style>
</head><body><div class="card">{}
<h1>Вы авторизованы</h1>
<p>Вернитесь в приложение Mirekoda Recorder.<br>Эту вкладку можно закрыть.</p>
<div class="hint">Или нажмите<span class="key">Ctrl+W</span></div>
</div>
<script>history.replaceState(null,"","/");setTimeout(function(){{window.close()}},1500);</script>
</body></html>
)",
      kPageStyle, kLogo);
  return page;
}

std::string oauth_error_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="ru"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Mirekoda — Ошибка авторизации</title>
{}
<style>.icon{{width:48px;height:48px;margin:0 auto 20px;border-radius:50%;background:#fef2f2;display:flex;align-items:center;justify-content:center}}
.detail{{margin-top:20px;padding:10px 12px;font-size:13px;color:#9ca3af;background:#f9fafb;border:1px solid #f3f4f6;border-radius:8px;word-break:break-all;text-align:left}}</style>
</head><body><div class="card">{}
<div class="icon"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#ef4444" stroke-width="2" stroke-linecap="round"><circle cx="12" cy="12" r="10"/><path d="M15 9l-6 6M9 9l6 6"/></svg></div>
<h1>Не удалось войти</h1>
<p>Закройте эту вкладку и попробуйте снова.</p>
<div class="detail">{}</div>
</div></body></html>
)",
      kPageStyle, kLogo, escaped);
}

std::string oauth_login_address(std::string_view base_url, std::string_view provider,
                                std::string_view back_address, std::string_view fingerprint) {
  return fmt::format("{}/oauth/{}/login?back_url={}&fingerprint={}&client_type=desktop", base_url,
                     percent::encode(provider), percent::encode(back_address), fingerprint);
}

}  // namespace mk::auth
