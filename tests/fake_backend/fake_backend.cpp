/*
 * Runs an HTTP server on its own thread that plays the backend for tests, with helpers that build
 * JSON error bodies and dates. The constructor wires three stages: `before_route` runs before the
 * body is read and applies barriers, holds, latency and the queued faults; then the route table
 * (or a test's routes) answers; then the post-routing handler records the request. Every setting
 * and observation lives under `mu_`. Waiters on `cv_` are woken by `release_stalls`,
 * `release_held`, barrier arrivals and the destructor's `stopping_`. Routes that read their own
 * body skip the fault stage before routing and call `answer_injected_fault` themselves once the
 * body is in.
 */
#include "fake_backend/fake_backend.hpp"
#include "support/http_listen.hpp"

#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mk::testing {
namespace {

// The longest a request waits at a barrier that never fills.
constexpr auto kBarrierLimit = std::chrono::seconds(10);

}  // namespace

std::string detail_body(const std::string& key, const std::string& props_json) {
  auto props = nlohmann::json::parse(props_json, nullptr, false);
  // Props text that is not JSON becomes null: with "{\"a\":1}" the body is
  // {"detail":[{"key":"k","props":{"a":1}}]}.
  if (props.is_discarded()) props = nullptr;
  const nlohmann::json element{{"key", key}, {"props", props}};
  return nlohmann::json{{"detail", nlohmann::json::array({element})}}.dump();
}

std::string key_body(std::string_view key) {
  return nlohmann::json{{"detail", nlohmann::json::array({nlohmann::json{{"key", key}}})}}.dump();
}

std::string iso_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The fraction of the current second in microseconds, taken from the whole epoch count modulo
  // one million.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Zero-padded to six digits: 42 microseconds is written as ".000042".
  return fmt::format("{}.{:06d}", buf, micros);
}

void reply_json(httplib::Response& res, int status, const std::string& json_text) {
  res.status = status;
  res.set_content(json_text, "application/json");
}

void answer(httplib::Response& res, const std::pair<int, std::string>& reply) {
  // A 204 goes out with no content type and no body, whatever text the pair holds.
  if (reply.first == 204) {
    res.status = 204;
    return;
  }
  reply_json(res, reply.first, reply.second);
}

std::string http_date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

FakeBackend::FakeBackend(FakeBackendOptions options) : host_(options.host) {
  const std::size_t threads = options.threads;
  // Each kept-alive connection holds one pool thread, so `threads` limits how many connections are
  // served at once.
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_.set_keep_alive_max_count(1'000'000);
  server_.set_keep_alive_timeout(30);
  // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
  server_.set_tcp_nodelay(true);
  // Returning Handled from this stage answers the request without routing it.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return before_route(req, res);
  });
  // Recorded once the body has been read, just before the answer goes out.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu_);
    seen_.push_back(SeenRequest{req.method, req.path, req.headers, req.body,
                                fmt::format("{}:{}", req.remote_addr, req.remote_port),
                                req.target});
  });

  // A test's own routes first, so that they can stand in for a route of the table.
  for (auto& [pattern, handler] : options.get_routes) server_.Get(pattern, handler);
  for (auto& [pattern, handler] : options.post_routes) server_.Post(pattern, handler);
  // A reader row becomes a content-reader POST handler, and its pattern is kept so `before_route`
  // leaves that route's faults until its body has been read.
  for (const Route& route : default_routes()) {
    if (route.reader_handler != nullptr) {
      reader_patterns_.emplace_back(std::string(route.pattern));
      server_.Post(std::string(route.pattern),
                   [this, fn = route.reader_handler](
                       const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { fn(*this, req, res, reader); });
      continue;
    }
    auto handler = [this, fn = route.handler](const httplib::Request& req, httplib::Response& res) {
      fn(*this, req, res);
    };
    const std::string pattern(route.pattern);
    // A row with any other method string is not registered.
    if (route.method == "GET")
      server_.Get(pattern, handler);
    else if (route.method == "POST")
      server_.Post(pattern, handler);
    else if (route.method == "PUT")
      server_.Put(pattern, handler);
    else if (route.method == "PATCH")
      server_.Patch(pattern, handler);
    else if (route.method == "DELETE")
      server_.Delete(pattern, handler);
  }
  // Test only: takes a body of any size and keeps none of it (the upload benchmark's curl side).
  server_.Post("/_test/sink", [](const httplib::Request&, httplib::Response& res,
                                 const httplib::ContentReader& read) {
    std::uint64_t bytes = 0;
    // Each piece is counted and dropped; the reply carries only the total byte count.
    read([&bytes](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    reply_json(res, 200, fmt::format(R"({{"bytes":{}}})", bytes));
  });

  // Workaround: Debian's cpp-httplib 0.11 is built with a listen backlog of 5, so a burst of new
  // connections loses SYNs and waits a second for the retry. The listening socket is caught here
  // and its backlog raised once bound. Remove when the library takes a backlog of its own.
  int listen_fd = -1;
  // Called on the listening socket at bind, so `listen_fd` is filled in before the `listen` call
  // below. SO_REUSEADDR lets a test bind a port that is still in TIME_WAIT.
  server_.set_socket_options([&listen_fd](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listen_fd = sock;
  });
  // Port 0 asks for any free port. A fixed port that cannot be bound gives -1, and the constructor
  // then throws.
  port_ = options.port == 0 ? server_.bind_to_any_port(host_)
                            : (server_.bind_to_port(host_, options.port) ? options.port : -1);
  if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind " + host_);
  // Listening again on the bound socket only changes its backlog, to 1024.
  if (listen_fd >= 0) ::listen(listen_fd, 1024);
  thread_ = mk::testing::listen_in_thread(server_);
}

// `stopping_` is set before the server stops, so every barrier, hold, stall, endless body and
// latency sleep returns and no handler thread blocks the join.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::url() const { return fmt::format("http://{}:{}", host_, port_); }

std::int64_t FakeBackend::add_user(std::string email, std::string full_name) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are never reused.
  const std::int64_t id = next_user_id_++;
  users_[id] = FakeUser{id, std::move(email), std::move(full_name)};
  return id;
}

std::optional<FakeUser> FakeBackend::user(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::string FakeBackend::new_token(std::string_view prefix) {
  // Does not lock: both callers already hold `mu_`. Tokens look like "at-40123-7", so two servers
  // on different ports never hand out the same token.
  return fmt::format("{}-{}-{}", prefix, port_, next_token_++);
}

TokenPair FakeBackend::issue_tokens(std::int64_t user_id, std::chrono::seconds access_ttl,
                                    std::chrono::seconds refresh_ttl) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::system_clock::now();
  TokenPair pair{new_token("at"), new_token("rt")};
  access_tokens_[pair.access_token] = Issued{user_id, now + access_ttl, false};
  refresh_tokens_[pair.refresh_token] = Issued{user_id, now + refresh_ttl, false};
  return pair;
}

void FakeBackend::expire_access_token(const std::string& token) {
  std::lock_guard lock(mu_);
  // An unknown token gets an entry with `user_id` 0, which `authorize` treats as unknown and
  // answers 401, not 498.
  access_tokens_[token].expired = true;
}

void FakeBackend::revoke_refresh_token(const std::string& token) {
  std::lock_guard lock(mu_);
  refresh_tokens_.erase(token);
}

void FakeBackend::fail_refresh(int status, std::string body) {
  std::lock_guard lock(mu_);
  // Not cleared by any shown code: every later refresh keeps getting this answer.
  refresh_failure_ = std::make_pair(status, std::move(body));
}

std::pair<int, std::string> FakeBackend::refresh(const std::string& refresh_token) {
  std::lock_guard lock(mu_);
  // Checked before the token lookup, so even a valid refresh token gets the injected answer.
  if (refresh_failure_) return *refresh_failure_;
  const auto now = std::chrono::system_clock::now();
  auto it = refresh_tokens_.find(refresh_token);
  // A token expiring exactly now already counts as expired.
  if (it == refresh_tokens_.end() || it->second.expires_at <= now) {
    return {401, R"({"detail":[{"key":"invalid_refresh_token"}]})"};
  }
  const std::int64_t user_id = it->second.user_id;
  // Rotation: the old refresh token works once, and a second refresh with it gets 401.
  refresh_tokens_.erase(it);
  TokenPair pair{new_token("at"), new_token("rt")};
  // Fixed lifetimes that match the reply: 1 hour is 3600 s and 30 days is 2592000 s.
  access_tokens_[pair.access_token] = Issued{user_id, now + std::chrono::hours(1), false};
  refresh_tokens_[pair.refresh_token] = Issued{user_id, now + std::chrono::hours(24 * 30), false};
  nlohmann::json reply{{"token_type", "bearer"},
                       {"access_token", pair.access_token},
                       {"access_token_expires_in", 3600},
                       {"refresh_token", pair.refresh_token},
                       {"refresh_token_expires_in", 2592000}};
  return {200, reply.dump()};
}

std::optional<std::int64_t> FakeBackend::authorize(const httplib::Request& req,
                                                   httplib::Response& res) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  std::lock_guard lock(mu_);
  // A prefix test, case-sensitive. A header without "Bearer " falls through to 401.
  if (header.rfind(kBearer, 0) == 0) {
    auto it = access_tokens_.find(header.substr(kBearer.size()));
    if (it != access_tokens_.end() && it->second.user_id != 0) {
      // An expired token answers 498 whether it was flagged expired or its lifetime ran out.
      if (it->second.expired || it->second.expires_at <= std::chrono::system_clock::now()) {
        reply_json(res, 498, R"({"detail":"token expired"})");
        return std::nullopt;
      }
      return it->second.user_id;
    }
  }
  reply_json(res, 401, R"({"detail":"not authenticated"})");
  return std::nullopt;
}

void FakeBackend::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}

void FakeBackend::fail_next(int status, int count, std::string path_prefix, std::string body,
                            std::string method) {
  std::lock_guard lock(mu_);
  // Each call replaces the previous setting, including its method filter and count.
  fail_method_ = std::move(method);
  fail_status_ = status;
  fail_count_ = count;
  fail_prefix_ = std::move(path_prefix);
  fail_body_ = std::move(body);
}

void FakeBackend::drop_next(int count) {
  std::lock_guard lock(mu_);
  drop_count_ = count;
}

void FakeBackend::stall_next(int count, bool head_only) {
  std::lock_guard lock(mu_);
  stall_count_ = count;
  stall_head_only_ = head_only;
}

void FakeBackend::endless_next(int status, int count, std::string path_prefix,
                               bool announce_length) {
  std::lock_guard lock(mu_);
  endless_status_ = status;
  endless_count_ = count;
  endless_prefix_ = std::move(path_prefix);
  endless_announced_ = announce_length;
}

void FakeBackend::release_stalls() {
  {
    std::lock_guard lock(mu_);
    // Stalled answers wait for the generation they saw to change, so one bump releases every stall
    // queued before it.
    ++stall_generation_;
  }
  cv_.notify_all();
}

void FakeBackend::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard lock(mu_);
  clock_offset_ = offset;
}

void FakeBackend::set_barrier(std::string path, int count) {
  std::lock_guard lock(mu_);
  barrier_path_ = std::move(path);
  barrier_count_ = count;
  // The arrival count restarts, so a new barrier does not count requests from an earlier one.
  barrier_arrived_ = 0;
}

void FakeBackend::hold_requests(std::string path) {
  std::lock_guard lock(mu_);
  hold_path_ = std::move(path);
}

void FakeBackend::release_held() {
  {
    std::lock_guard lock(mu_);
    // The empty path is what held requests wait for. Requests that arrive after this are not held.
    hold_path_.clear();
  }
  cv_.notify_all();
}

bool FakeBackend::wait_held(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Also returns true when the server is stopping, even if fewer requests are held.
  return cv_.wait_for(lock, limit, [&] { return stopping_ || held_ >= count; });
}

void FakeBackend::set_send_date(bool send) {
  std::lock_guard lock(mu_);
  send_date_ = send;
}

void FakeBackend::set_close_connections(bool close) {
  std::lock_guard lock(mu_);
  close_connections_ = close;
}

std::size_t FakeBackend::connections_seen() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void FakeBackend::reset_observations() {
  std::lock_guard lock(mu_);
  // Only the observations are cleared. Fault settings and state stay.
  connections_.clear();
  seen_.clear();
}

std::vector<SeenRequest> FakeBackend::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t FakeBackend::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Matches the path exactly, without the query: "/a?x=1" counts as "/a".
  for (const auto& r : seen_) n += r.path == path ? 1 : 0;
  return n;
}

void FakeBackend::sleep_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Cut short when the server stops.
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

httplib::Server::HandlerResponse FakeBackend::before_route(const httplib::Request& req,
                                                           httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  // A chunk's form is taken apart by the route itself (see receive_chunk): the library would run
  // its own slow part parser on any body typed multipart, so the type is moved aside before the
  // body is read. The request is the server's own, not a const object.
  if (req.method == "POST" && req.path == kChunkPath) {
    auto& headers = const_cast<httplib::Headers&>(req.headers);
    if (auto it = headers.find("Content-Type"); it != headers.end()) {
      std::string type = it->second;
      headers.erase(it);
      // The chunk route reads the form's type back from this header.
      headers.emplace(kChunkFormTypeHeader, std::move(type));
    }
  }
  std::chrono::milliseconds latency{0};
  {
    std::unique_lock lock(mu_);
    // One entry per distinct "addr:port", so many requests on one kept-alive connection count
    // once.
    connections_.insert(fmt::format("{}:{}", req.remote_addr, req.remote_port));
    if (send_date_)
      res.set_header("Date", http_date(std::chrono::system_clock::now() + clock_offset_));
    if (close_connections_) res.set_header("Connection", "close");
    latency = latency_;
    // With a count of 3, the first two arrivals wait and the third wakes them all. The arrival
    // count is never reset here, so later requests to the path pass at once.
    if (!barrier_path_.empty() && req.path == barrier_path_ && barrier_count_ > 0) {
      ++barrier_arrived_;
      cv_.notify_all();
      cv_.wait_for(lock, kBarrierLimit,
                   [&] { return stopping_ || barrier_arrived_ >= barrier_count_; });
    }
  }
  {
    // `held_` is raised while the request waits, which is what `wait_held` counts.
    std::unique_lock lock(mu_);
    if (!hold_path_.empty() && req.path == hold_path_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stopping_ || hold_path_.empty(); });
      --held_;
    }
  }
  // The latency starts only after any barrier or hold and is slept outside the lock.
  if (latency.count() > 0) sleep_unless_stopping(latency);
  // A route that reads its own body answers its faults once the body is in (see
  // `answer_injected_fault`), as a real server in front of the backend would.
  if (req.method == "POST") {
    for (const auto& pattern : reader_patterns_) {
      // `regex_match` needs the whole path to match the pattern, not just a part of it.
      if (std::regex_match(req.path, pattern)) return HR::Unhandled;
    }
  }
  return answer_injected_fault(req, res) ? HR::Handled : HR::Unhandled;
}

bool FakeBackend::answer_injected_fault(const httplib::Request& req, httplib::Response& res) {
  int fail_status = 0;
  std::string fail_body;
  bool drop = false;
  bool stall = false;
  bool stall_head_only = false;
  int endless_status = 0;
  bool endless_announced = false;
  {
    std::lock_guard lock(mu_);
    // One fault per request, tried in this order: endless, fail, drop, stall. Only endless and
    // fail check the path prefix and an empty prefix matches every path, while drop and stall take
    // the next request on any path.
    if (endless_count_ > 0 && req.path.rfind(endless_prefix_, 0) == 0) {
      --endless_count_;
      endless_status = endless_status_;
      endless_announced = endless_announced_;
    } else if (fail_count_ != 0 && req.path.rfind(fail_prefix_, 0) == 0 &&
               (fail_method_.empty() || fail_method_ == req.method)) {
      // A negative count is never decremented, so every matching request fails.
      if (fail_count_ > 0) --fail_count_;
      fail_status = fail_status_;
      fail_body = fail_body_;
    } else if (drop_count_ > 0) {
      --drop_count_;
      drop = true;
    } else if (stall_count_ > 0) {
      --stall_count_;
      stall = true;
      stall_head_only = stall_head_only_;
    }
  }

  // An answer given before the request's body was read leaves that body on the connection, where
  // it would be taken for the next request: such a connection is closed after the answer.
  if ((fail_status != 0 || drop || stall || endless_status != 0) &&
      req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") {
    res.set_header("Connection", "close");
  }
  if (endless_status != 0) {
    // A runaway answer: a proxy or a backend that never stops talking.
    static const std::string kPiece = R"({"detail":")" + std::string(64 * 1024 - 11, 'x');
    const auto provider = [this](size_t, httplib::DataSink& sink) {
      {
        std::lock_guard lock(mu_);
        // Checked before each piece, so a stop ends the stream at the next write.
        if (stopping_) return false;
      }
      return sink.write(kPiece.data(), kPiece.size());
    };
    res.status = endless_status;
    if (endless_announced) {
      // Announces 1 << 40 bytes (1 TiB). The provider ignores the offset and writes the same piece
      // each time.
      res.set_content_provider(std::size_t{1} << 40, "application/json",
                               [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                 return provider(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider("application/json", provider);
    }
    return true;
  }
  if (fail_status != 0) {
    reply_json(res, fail_status,
               fail_body.empty() ? R"({"detail":"injected failure"})" : fail_body);
    return true;
  }
  if (drop) {
    // Headers go out, then the provider gives up: the connection closes mid-body.
    res.status = 200;
    // Announces 64 bytes but the provider returns false at once, so only the headers go out.
    res.set_content_provider(64, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (stall) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      // The generation is read when the fault is taken, so a release that comes before the body is
      // written still lets it through.
      generation = stall_generation_;
    }
    static const std::string kBody = R"({"stalled":"yes","rest":"0123456789"})";
    res.status = 200;
    res.set_content_provider(
        kBody.size(), "application/json",
        [this, generation, stall_head_only](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) {
            // Half is rounded down: the 37-byte body sends 18 bytes, then waits.
            const std::size_t first = stall_head_only ? 0 : kBody.size() / 2;
            if (first > 0) sink.write(kBody.data(), first);
            {
              std::unique_lock lock(mu_);
              cv_.wait(lock, [&] { return stopping_ || stall_generation_ != generation; });
              if (stopping_) return false;
            }
            // Nothing went out before the stall: the whole body follows it.
            if (first == 0) sink.write(kBody.data(), kBody.size());
            return true;
          }
          // Called again at the offset already sent, to write the rest of the body.
          sink.write(kBody.data() + offset, kBody.size() - offset);
          return true;
        });
    return true;
  }
  // No fault was queued: the request goes on to its route.
  return false;
}

}  // namespace mk::testing
