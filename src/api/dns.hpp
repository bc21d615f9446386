// api/dns.hpp: the backend client's name resolver, with a fallback to the last answer that worked.
//
// `CachingResolver` asks the system resolver as usual but remembers the last non-empty answer per
// host. When the system resolver fails, answers with nothing, or is slow while an answer is
// remembered, the caller gets the remembered addresses instead of a failure. A slow lookup is
// never cut short: it keeps running on its own thread and its late answer still refreshes the
// cache. Lookups are single-flight per host: while one is running for a host, later callers wait
// on it instead of starting another, so a hung system resolver leaves at most one thread per host.
//
//   auto resolver = std::make_shared<CachingResolver>();
//   ResolveOutcome r = resolver->resolve("api.example.com");   // blocks up to 2 s or 10 s
//   if (r.ok()) connect_to(r.addresses);
//
// `resolve` blocks its caller (a pool thread, never the main thread or a runtime worker).
// Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/clock.hpp"

namespace mk::api {

// One IPv4 or IPv6 socket address. The port is 0 in answers of the resolver; the HTTP client puts
// the real port in.
struct SocketAddress {
  std::string ip;  // "93.184.216.34", "2001:db8::1" (no brackets)
  bool is_v6 = false;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only
  std::uint32_t scope_id = 0;   // IPv6 only

  // "1.2.3.4:0", "[2001:db8::1]:0" (a non-zero scope as "%<id>" inside the brackets).
  std::string text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "[1.2.3.4:0, [::1]:0]".
std::string addresses_text(const std::vector<SocketAddress>& addresses);

// What a lookup gives: addresses (possibly none) or the text of its failure.
struct ResolveOutcome {
  std::vector<SocketAddress> addresses;
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
  static ResolveOutcome failure(std::string text) { return {{}, std::move(text)}; }
};

// DnsCache: the last non-empty answer per host (host text exactly as the client passes it).
// Entries never expire; an empty answer is never stored. One lock, held only for a map lookup or
// insert and the comparison of two lists.
class DnsCache {
 public:
  // Stores a non-empty answer, ignores an empty one. Logs "dns: {} -> {}" at info level when the
  // host had no answer before or the answer changed.
  void record(const std::string& host, const std::vector<SocketAddress>& addresses);
  // A copy of the stored answer, if any.
  std::optional<std::vector<SocketAddress>> fallback(const std::string& host) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<SocketAddress>> entries_;  // guarded by mu_
};

// The system lookup: blocks until the system resolver answers (addresses with port 0, in its
// order) or fails (the error's text).
using LookupFn = std::function<ResolveOutcome(const std::string& host)>;

// The default lookup: getaddrinfo for (host, port 0), TCP, IPv4 and IPv6.
ResolveOutcome system_lookup(const std::string& host);

// The outcome of a lookup as the caller sees it: a non-empty list is recorded and returned; an
// empty list or an error falls back to the cache (`fall_back`).
ResolveOutcome resolve_outcome(DnsCache& cache, const std::string& host, ResolveOutcome outcome);

// The cached list for `host` (with the warning "dns: резолв {} не удался ({}) — берём последний
// рабочий адрес {}"), or `error` (with the warning "dns: резолв {} не удался ({}), запасного
// адреса нет").
ResolveOutcome fall_back(DnsCache& cache, const std::string& host, const std::string& error);

// "2s", "10s", "150ms": a wait as the failure texts write it.
std::string duration_text(std::chrono::milliseconds d);

class CachingResolver {
 public:
  static constexpr std::chrono::milliseconds kWaitWithFallback{2000};
  static constexpr std::chrono::milliseconds kWaitWithoutFallback{10000};

  // The system lookup, an empty cache, 2 s and 10 s.
  CachingResolver();
  // Tests: another lookup and other waits, timed on `clock` when given (it must outlive the
  // resolver); without one the waits run in real time.
  CachingResolver(LookupFn lookup, std::chrono::milliseconds wait_with_fallback,
                  std::chrono::milliseconds wait_without_fallback,
                  const rt::Clock* clock = nullptr);

  CachingResolver(const CachingResolver&) = delete;
  CachingResolver& operator=(const CachingResolver&) = delete;

  // Resolves `host`: waits for the system lookup at most 2 s when an answer is cached for the
  // host, else 10 s. Gives the lookup's non-empty answer, or the cached one when the lookup
  // failed, answered with nothing or ran out of time; else the failure text ("системный резолвер
  // молчал дольше 2s", "системный резолвер вернул пустой список", "задача резолва оборвалась",
  // or the lookup's own error). Blocks the caller.
  ResolveOutcome resolve(const std::string& host);

  const std::shared_ptr<DnsCache>& cache() const { return cache_; }

 private:
  struct Flight;

  std::shared_ptr<const LookupFn> lookup_;
  std::shared_ptr<DnsCache> cache_;
  std::chrono::milliseconds wait_with_fallback_;
  std::chrono::milliseconds wait_without_fallback_;
  const rt::Clock* clock_;  // null: real time

  // Lookups running now, one per host; a flight removes itself when its lookup ends.
  struct Flights {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> by_host;  // guarded by mu
  };
  std::shared_ptr<Flights> flights_;
};

}  // namespace mk::api
