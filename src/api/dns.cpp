/*
 * Resolves host names for the HTTP pools and falls back to the last addresses that worked.
 * `CachingResolver::resolve` runs each lookup on a detached thread. Callers asking for the same
 * host at the same time share one `Flight` and its outcome. Each wait is bounded by a limit chosen
 * by whether `DnsCache` already holds the host. Every successful non-empty answer is stored in the
 * cache. A failure, an empty answer, a wait that runs out, or a thread that cannot start all
 * return the cached addresses when there are any.
 */
#include "api/dns.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::dns";

}  // namespace

// IPv4 gives "ip:port" and IPv6 gives "[ip]:port". A nonzero scope adds "%scope" inside the
// brackets.
std::string SocketAddress::text() const {
  if (!is_v6) return fmt::format("{}:{}", ip, port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip, scope_id, port);
  return fmt::format("[{}]:{}", ip, port);
}

std::string addresses_text(const std::vector<SocketAddress>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].text();
  }
  return out + "]";
}

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds print as seconds: 3000 ms gives "3s", 1500 ms gives "1500ms", and 0 gives "0s".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

void DnsCache::record(const std::string& host, const std::vector<SocketAddress>& addresses) {
  // Empty lists are never stored, so `fallback` never returns an empty list.
  if (addresses.empty()) return;
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(host, addresses);
  // An unchanged answer returns before logging. Only a new host or changed addresses produce the
  // info line.
  if (!inserted) {
    if (it->second == addresses) return;
    it->second = addresses;
  }
  MK_LOG_INFO(kLog, "dns: {} -> {}", host, addresses_text(addresses));
}

std::optional<std::vector<SocketAddress>> DnsCache::fallback(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

ResolveOutcome system_lookup(const std::string& host) {
  addrinfo hints{};
  // Asks for both address families, and for stream sockets only, so each address is listed once
  // rather than once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // No service is given, so the port of every address is left at `SocketAddress`'s own default.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // `EAI_SYSTEM` means the real cause is in `errno`. The other codes have their own text from
    // `gai_strerror`.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return ResolveOutcome::failure(std::move(text));
  }
  ResolveOutcome out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    SocketAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // Entries that cannot be printed, or belong to another family, are skipped. The list can
      // therefore end up empty, which `resolve_outcome` treats as a failure.
      if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) continue;
      a.is_v6 = true;
      // The flow label is stored in network byte order and converted to host order here.
      a.flow_info = ntohl(sin6->sin6_flowinfo);
      a.scope_id = sin6->sin6_scope_id;
    } else {
      continue;
    }
    a.ip = buf;
    out.addresses.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return out;
}

ResolveOutcome fall_back(DnsCache& cache, const std::string& host, const std::string& error) {
  if (auto cached = cache.fallback(host)) {
    MK_LOG_WARN(kLog, "dns: резолв {} не удался ({}) — берём последний рабочий адрес {}", host,
                error, addresses_text(*cached));
    return ResolveOutcome{std::move(*cached), std::nullopt};
  }
  MK_LOG_WARN(kLog, "dns: резолв {} не удался ({}), запасного адреса нет", host, error);
  return ResolveOutcome::failure(error);
}

// An empty list counts as a failure even when the lookup reported success.
ResolveOutcome resolve_outcome(DnsCache& cache, const std::string& host, ResolveOutcome outcome) {
  if (!outcome.ok()) return fall_back(cache, host, *outcome.error);
  if (outcome.addresses.empty()) {
    return fall_back(cache, host, "системный резолвер вернул пустой список");
  }
  cache.record(host, outcome.addresses);
  return outcome;
}

// One running lookup for one host; every caller that wants the host meanwhile waits on it.
struct CachingResolver::Flight {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ResolveOutcome> outcome;  // guarded by mu; set once, when the lookup ends
};

CachingResolver::CachingResolver()
    : CachingResolver(system_lookup, kWaitWithFallback, kWaitWithoutFallback) {}

CachingResolver::CachingResolver(LookupFn lookup, std::chrono::milliseconds wait_with_fallback,
                                 std::chrono::milliseconds wait_without_fallback,
                                 const rt::Clock* clock)
    : lookup_(std::make_shared<const LookupFn>(std::move(lookup))),
      cache_(std::make_shared<DnsCache>()),
      wait_with_fallback_(wait_with_fallback),
      wait_without_fallback_(wait_without_fallback),
      clock_(clock),
      flights_(std::make_shared<Flights>()) {}

ResolveOutcome CachingResolver::resolve(const std::string& host) {
  // The limit is chosen by whether a fallback already exists. The deadline is used only with a
  // test clock.
  const std::chrono::milliseconds wait =
      cache_->fallback(host) ? wait_with_fallback_ : wait_without_fallback_;
  // Taken before the lookup starts, so its whole run counts against the wait.
  const auto deadline =
      clock_ != nullptr ? clock_->steady_now() + wait : std::chrono::steady_clock::time_point();

  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(flights_->mu);
    // The first caller for a host creates the flight and starts the lookup. Later callers join
    // that same flight.
    auto& slot = flights_->by_host[host];
    if (!slot) {
      slot = std::make_shared<Flight>();
      start = true;
    }
    flight = slot;
  }

  if (start) {
    // The thread owns shared handles only, so it may outlive this resolver and its caller.
    auto body = [lookup = lookup_, cache = cache_, flights = flights_, flight, host] {
      // If the lookup throws, this failure is what the waiters receive.
      ResolveOutcome outcome = ResolveOutcome::failure("задача резолва оборвалась");
      rt::run_guarded("dns lookup", [&] {
        outcome = (*lookup)(host);
        // The thread records the answer itself, so the cache is updated even when every waiter has
        // already given up.
        if (outcome.ok() && !outcome.addresses.empty()) cache->record(host, outcome.addresses);
      });
      {
        std::lock_guard lock(flights->mu);
        auto it = flights->by_host.find(host);
        // The slot is removed only if it still holds this flight, so a newer flight for the host
        // is left alone. It is removed before the outcome is published, so a caller arriving
        // afterwards starts a fresh lookup.
        if (it != flights->by_host.end() && it->second == flight) flights->by_host.erase(it);
      }
      {
        std::lock_guard lock(flight->mu);
        flight->outcome = std::move(outcome);
      }
      flight->cv.notify_all();
    };
    try {
      rt::spawn_named("mk-dns", std::move(body)).detach();
    } catch (const std::system_error& e) {
      // The slot is cleared so the next call tries again, and this caller takes the cached
      // fallback at once.
      std::lock_guard lock(flights_->mu);
      flights_->by_host.erase(host);
      return fall_back(*cache_, host, fmt::format("задача резолва оборвалась: {}", e.what()));
    }
  }

  std::optional<ResolveOutcome> outcome;
  {
    std::unique_lock lock(flight->mu);
    const auto answered = [&] { return flight->outcome.has_value(); };
    if (clock_ == nullptr) {
      if (flight->cv.wait_for(lock, wait, answered)) outcome = flight->outcome;
    } else {
      // A clock of its own need not run in real time: look at it between short waits.
      while (!answered() && clock_->steady_now() < deadline) {
        flight->cv.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (answered()) outcome = flight->outcome;
    }
  }
  if (!outcome) {
    return fall_back(*cache_, host,
                     fmt::format("системный резолвер молчал дольше {}", duration_text(wait)));
  }
  // The second `record` of an answer the thread already stored finds it equal and neither writes
  // nor logs.
  return resolve_outcome(*cache_, host, std::move(*outcome));
}

}  // namespace mk::api
