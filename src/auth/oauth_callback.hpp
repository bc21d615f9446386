// auth/oauth_callback.hpp: the loopback listener that the backend sends the browser back to at
// the end of a browser sign-in, and the pieces it is made of.
//
//   MK_TRY(auto server, OAuthCallbackServer::bind());             // 127.0.0.1, a free port
//   MK_TRY_STATUS(server->serve(callback_id, token, limits, clock));
//   CallbackWait ended = server->wait(token, clock, limits.callback_wait);
//
// The listener is our own over plain sockets, not an HTTP library: the browser's answers are raw
// bytes fixed to the byte, and a request is judged by its first line alone, answered as soon as
// that line is complete (a library would wait for the whole header block and add its own
// headers). Only connections of the user running the program are served (another local user can
// read the callback address off the browser's command line); those are read side by side, so
// silent ones cannot hold up the browser: one request of at most `request_bytes`, read within
// `request_read`; anything but this attempt's "GET /{id}/auth-callback" gets 404; the callback
// gets the 200 page, closes the port and hands its outcome to the waiting sign-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "rt/cancel.hpp"
#include "rt/clock.hpp"

namespace mk::auth {

// What one callback delivered.
struct CallbackSuccess {
  std::string access_token;
  std::optional<std::string> refresh_token;
  friend bool operator==(const CallbackSuccess&, const CallbackSuccess&) = default;
};
struct CallbackFailure {
  std::string text;
  friend bool operator==(const CallbackFailure&, const CallbackFailure&) = default;
};
using CallbackOutcome = std::variant<CallbackSuccess, CallbackFailure>;

// The first line of the bytes a browser sent (all of them when no line feed came), without its
// line end; invalid UTF-8 as U+FFFD.
std::string request_first_line(std::string_view bytes);

// Reads a request's first line: none when it is not "GET /{callback_id}/auth-callback[?query]"
// exactly; else the tokens, the error value, or "No token or error in callback".
std::optional<CallbackOutcome> parse_oauth_callback(std::string_view first_line,
                                                    std::string_view callback_id);

// The page the browser sees after the callback.
std::string_view oauth_success_html();
std::string oauth_error_html(std::string_view text);

// "{base}/oauth/{provider}/login?back_url={back}&fingerprint={fp}&client_type=desktop", the
// provider and the back address percent-encoded.
std::string oauth_login_address(std::string_view base_url, std::string_view provider,
                                std::string_view back_address, std::string_view fingerprint);

// Limits of the browser sign-in; the defaults are the product's.
struct OAuthLimits {
  std::chrono::steady_clock::duration callback_wait = std::chrono::seconds(600);
  std::chrono::steady_clock::duration request_read = std::chrono::seconds(5);
  std::size_t request_bytes = 8192;
};

// How the wait for the callback ended.
struct CallbackWait {
  enum class End : std::uint8_t { Invalid = 0, Outcome, Superseded, Closed, TimedOut };
  End end = End::Invalid;
  std::optional<CallbackOutcome> outcome;  // with End::Outcome
};

// The listener of one browser sign-in.
class OAuthCallbackServer {
 public:
  // Binds 127.0.0.1 on a port the system picks. Errors: Internal "Failed to bind callback
  // server: {}" or "Failed to get port: {}" with the system's text.
  static Result<std::unique_ptr<OAuthCallbackServer>> bind();
  // Cancels the serving token and waits for the listener thread (within one poll step).
  ~OAuthCallbackServer();

  OAuthCallbackServer(const OAuthCallbackServer&) = delete;
  OAuthCallbackServer& operator=(const OAuthCallbackServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts serving on a thread of its own until the callback, the cancellation of `token` or a
  // failed accept ("Accept failed: {}" as the outcome); the port is closed when it ends. `clock`
  // times the request reads and must outlive the server. Once only.
  Status serve(std::string callback_id, rt::CancellationToken token, OAuthLimits limits,
               const rt::Clock& clock);

  // Waits for whichever comes first: the outcome, the cancellation of `token`, the listener
  // ending without an outcome, or `limit` on `clock`.
  CallbackWait wait(const rt::CancellationToken& token, const rt::Clock& clock,
                    std::chrono::steady_clock::duration limit);

  // Ends the listener (the port closes) and waits for its thread.
  void stop();

 private:
  struct State;
  OAuthCallbackServer(int fd, std::uint16_t port);

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace mk::auth
