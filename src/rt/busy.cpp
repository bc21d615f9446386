/*
 * Implements the busy registry: a table of kind names and default time-to-live values, JSON
 * reading and writing of kinds and listings, the mutex-guarded map of entries, the guards that own
 * entries, and the sign-out decision. Entries come in through insert or try_enter_exclusive. Guard
 * touches refresh them, either directly or from a KeepAlive thread. They leave through end, a
 * guard's release or a stale drop, and are read back by snapshot and the waits that poll it. Map
 * access holds mu_, while logging, token cancellation and token release happen after the lock is
 * released.
 */
#include "rt/busy.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::busy {
namespace {

// Log target of the stale-entry warnings written by snapshot and touch_or_restore.
constexpr std::string_view kLog = "mirekoda_recorder::busy";

// Waits re-test their condition this often.
constexpr auto kPollStep = std::chrono::milliseconds(100);

struct KindInfo {
  std::string_view name;
  std::chrono::seconds default_ttl;
};

// Indexed by ordinal; soft kinds start at kFirstSoft.
constexpr std::array<KindInfo, kBusyKindCount> kKinds = {{
    {"recording", std::chrono::seconds(18000)},
    {"recording_finalize", std::chrono::seconds(60)},
    {"order_submit", std::chrono::seconds(60)},
    {"app_update", std::chrono::seconds(300)},
    {"bulk_conferences", std::chrono::seconds(120)},
    {"draft_sync", std::chrono::seconds(120)},
    {"draft_resolve", std::chrono::seconds(120)},
    {"draft_check_stale", std::chrono::seconds(120)},
    {"draft_upload", std::chrono::seconds(900)},
    {"file_import", std::chrono::seconds(900)},
    {"payment_wait", std::chrono::seconds(900)},
    {"llm_stream", std::chrono::seconds(900)},
    {"template_wizard", std::chrono::seconds(900)},
}};
// Ordinal of the first soft kind; is_soft compares against it, so ordinals 0 to 7 are hard and 8
// to 12 soft, matching the ordinals fixed in BusyKind.
constexpr std::size_t kFirstSoft = 8;

// Indexes the table by ordinal with no range check, so kind must be one of the 13 enumerators.
const KindInfo& info(BusyKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Clamps a negative time-to-live to zero; an entry with zero time-to-live is stale at its first
// check.
Duration non_negative(Duration d) { return std::max(d, Duration::zero()); }

// The boundary counts as stale: touched at 0 with a ttl of 60 s, the entry is stale at exactly 60
// s.
bool is_stale(const BusyEntry& e, std::chrono::steady_clock::time_point now) {
  return now - e.touched >= e.ttl;
}

// "120s" for whole seconds, "0ns" for zero. Every time-to-live of the system is whole seconds;
// a finer one is written as decimal seconds ("1.5s").
std::string format_ttl(Duration ttl) {
  // Counting nanoseconds detects whole seconds exactly: 120 s is 120000000000 ns, divisible by
  // 10^9, giving "120s"; 1.5 s is 1500000000 ns, not divisible, so the double 1.5 prints as
  // "1.5s".
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
  if (ns == 0) return "0ns";
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  if (ns % kNsPerSec == 0) return fmt::format("{}s", ns / kNsPerSec);
  return fmt::format("{}s", static_cast<double>(ns) / kNsPerSec);
}

// Lists every name from the table in ordinal order, each in backticks, for the unknown-name error.
std::string expected_variants() {
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", kKinds[i].name);
  }
  return out;
}

// How the reader names a value it did not expect (a text by its first bytes, as the JSON writer
// writes it).
std::string describe(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", j.dump());
    case nlohmann::json::value_t::string: {
      const auto& text = j.get_ref<const std::string&>();
      // The text is shown through quoted_prefix and JSON-escaped, with an ellipsis only when the
      // prefix is shorter than the whole text.
      const std::string_view head = quoted_prefix(text);
      return fmt::format("string {}{}", nlohmann::json(head).dump(),
                         head.size() < text.size() ? "…" : "");
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Turns an unknown name into an Internal error naming the value and every accepted name.
Result<BusyKind> kind_named(std::string_view name) {
  if (auto kind = busy_kind_from_name(name)) return *kind;
  return AppError::internal(
      fmt::format("unknown variant {}, {}", backtick_quote_prefix(name), expected_variants()));
}

}  // namespace

std::string_view busy_kind_name(BusyKind kind) { return info(kind).name; }

std::optional<BusyKind> busy_kind_from_name(std::string_view name) {
  // The matching index is used as the ordinal, which holds because kKinds is listed in enum order.
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return static_cast<BusyKind>(i);
  }
  return std::nullopt;
}

Duration default_ttl(BusyKind kind) { return info(kind).default_ttl; }

bool is_soft(BusyKind kind) { return static_cast<std::size_t>(kind) >= kFirstSoft; }

Result<BusyKind> busy_kind_from_json(const nlohmann::json& j) {
  if (j.is_string()) return kind_named(j.get_ref<const std::string&>());
  if (j.is_object()) {
    // An empty object fails here too, before begin() would be dereferenced.
    if (j.size() != 1) {
      return AppError::internal("invalid value: map, expected map with a single key");
    }
    const auto member = j.begin();
    // The name is checked before the value, so an unknown key fails with the unknown-variant text
    // even when its value is not null.
    MK_TRY(BusyKind kind, kind_named(member.key()));
    // The value must be null: {"draft_upload":null} reads as DraftUpload, while {"draft_upload":1}
    // fails with "invalid type: integer `1`, expected unit variant".
    if (!member.value().is_null()) {
      return AppError::internal(
          fmt::format("invalid type: {}, expected unit variant", describe(member.value())));
    }
    return kind;
  }
  // Numbers, booleans, arrays and null end here, described by describe.
  return AppError::internal(fmt::format("invalid type: {}, expected string or map", describe(j)));
}

void to_json(nlohmann::ordered_json& j, const BusySnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["kind"] = busy_kind_name(s.kind);
  j["elapsed_secs"] = s.elapsed_secs;
  j["cancellable"] = s.cancellable;
}

nlohmann::ordered_json snapshot_to_json(std::span<const BusySnapshot> snapshot) {
  auto out = nlohmann::ordered_json::array();
  // Each push_back goes through the BusySnapshot to_json above, so every element has its four keys
  // in order.
  for (const auto& s : snapshot) out.push_back(s);
  return out;
}

// ---- BusyRegistry ----

std::shared_ptr<BusyRegistry> BusyRegistry::create(rt::Clock& clock) {
  // Passkey is private, so only create can construct, which keeps every registry behind a
  // shared_ptr as shared_from_this in try_enter_exclusive needs.
  return std::make_shared<BusyRegistry>(Passkey{}, clock);
}

std::uint64_t BusyRegistry::insert(BusyKind kind, Duration ttl,
                                   std::optional<rt::CancellationToken> token, BusyOrigin origin) {
  // Taken before the lock, so entries may reach the map out of id order; the map sorts them.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Read before the lock; started and touched both get this instant.
  const auto now = clock_.steady_now();
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(id,
                            BusyEntry{kind, now, now, non_negative(ttl), std::move(token), origin});
  return id;
}

bool BusyRegistry::end(std::uint64_t id, std::optional<BusyOrigin> only_from) {
  std::optional<BusyEntry> removed;  // its token share dies outside the lock
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // An entry of another origin is left in place and reported as not ended.
    if (only_from && it->second.origin != *only_from) return false;
    // Moving the entry out makes its token share die when removed goes out of scope, after the
    // lock is released.
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return true;
}

std::vector<BusySnapshot> BusyRegistry::snapshot() {
  struct Dropped {
    std::uint64_t id;
    BusyKind kind;
    Duration ttl;
  };
  std::vector<Dropped> dropped;
  std::vector<BusySnapshot> out;
  {
    std::lock_guard lock(mu_);
    // Staleness and elapsed time are measured against one instant read under the lock.
    const auto now = clock_.steady_now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (is_stale(it->second, now)) {
        dropped.push_back({it->first, it->second.kind, it->second.ttl});
        it = entries_.erase(it);
        continue;
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(now - it->second.started);
      // Elapsed is truncated to whole seconds and clamped at 0 so a negative difference cannot
      // wrap the unsigned count.
      out.push_back(
          {.id = it->first,
           .kind = it->second.kind,
           .elapsed_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
           .cancellable = it->second.token.has_value()});
      ++it;
    }
  }
  // The map keeps ids in ascending order, so `out` is already sorted.
  for (const auto& d : dropped) {
    MK_LOG_WARN(kLog, "busy: entry {} ({}) exceeded its TTL of {} — dropping as stale", d.id,
                busy_kind_name(d.kind), format_ttl(d.ttl));
  }
  return out;
}

std::optional<BusyGuard> BusyRegistry::try_enter_exclusive(BusyKind kind) {
  const Duration ttl = default_ttl(kind);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.steady_now();
    // Stale entries go first, so an abandoned entry of this kind cannot refuse the attempt.
    std::erase_if(entries_, [&](const auto& item) { return is_stale(item.second, now); });
    for (const auto& [other_id, entry] : entries_) {
      if (entry.kind == kind) return std::nullopt;
    }
    // The id is taken only after the check passes, so a refused attempt leaves next_id_ untouched.
    id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    entries_.emplace(id, BusyEntry{kind, now, now, ttl, std::nullopt});
  }
  return BusyGuard(shared_from_this(), id, kind, ttl, std::nullopt);
}

std::uint64_t BusyRegistry::cancel_soft() {
  std::vector<rt::CancellationToken> tokens;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : entries_) {
      if (is_soft(entry.kind) && entry.token) tokens.push_back(*entry.token);
    }
  }
  // Cancelling happens outside mu_, since each cancel takes its token's own mutex and wakes its
  // waiters.
  for (const auto& token : tokens) token.cancel();
  // Counts every soft token copied, stale entries included, since no staleness check is made here.
  return tokens.size();
}

bool BusyRegistry::has_cancellable_soft() const {
  std::lock_guard lock(mu_);
  const auto now = clock_.steady_now();
  // Being const, it skips stale entries instead of dropping them.
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
    const BusyEntry& e = item.second;
    return is_soft(e.kind) && e.token && !is_stale(e, now);
  });
}

bool BusyRegistry::wait_until_clear(std::span<const BusyKind> kinds, Duration timeout) {
  // The test runs before the deadline check, so even a zero timeout tests once.
  const auto deadline = clock_.steady_now() + timeout;
  for (;;) {
    const auto listed = snapshot();
    const bool busy = std::any_of(listed.begin(), listed.end(), [&](const BusySnapshot& s) {
      return std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end();
    });
    if (!busy) return true;
    if (clock_.steady_now() >= deadline) return false;
    // Sleeping through the registry's clock lets a test clock advance time instead of the thread
    // really waiting.
    clock_.sleep_for(kPollStep);
  }
}

bool BusyRegistry::wait_soft_stopped(Duration timeout) {
  const auto deadline = clock_.steady_now() + timeout;
  for (;;) {
    if (!has_cancellable_soft()) return true;
    if (clock_.steady_now() >= deadline) return false;
    clock_.sleep_for(kPollStep);
  }
}

void BusyRegistry::touch_or_restore(const BusyGuard& guard) {
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.steady_now();
    auto it = entries_.find(guard.id_);
    if (it != entries_.end()) {
      // A live entry only has touched refreshed; started, and so elapsed_secs, is kept.
      it->second.touched = now;
      return;
    }
    // A dropped entry returns under the guard's id with fresh instants, so its elapsed time
    // restarts at 0; its origin takes the default, Core.
    entries_.emplace(guard.id_, BusyEntry{guard.kind_, now, now, guard.ttl_, guard.token_});
  }
  // Logged after the lock scope ends; the early return above skips this for live entries.
  MK_LOG_WARN(kLog, "busy: entry {} ({}) was dropped as stale while alive — restoring", guard.id_,
              busy_kind_name(guard.kind_));
}

// ---- BusyGuard ----

BusyGuard::BusyGuard(std::shared_ptr<BusyRegistry> registry, std::uint64_t id, BusyKind kind,
                     Duration ttl, const std::optional<rt::CancellationToken>& token)
    : registry_(std::move(registry)), id_(id), kind_(kind), ttl_(ttl), token_(token) {}

BusyGuard BusyGuard::begin(std::shared_ptr<BusyRegistry> registry, BusyKind kind, Duration ttl,
                           std::optional<rt::CancellationToken> token) {
  // The clamped ttl goes both to insert and into the guard, so a restore by touch reuses the same
  // value.
  ttl = non_negative(ttl);
  const std::uint64_t id = registry->insert(kind, ttl, token);
  return BusyGuard(std::move(registry), id, kind, ttl, token);
}

// Moving the registry handle leaves the source null, making its release a no-op; its token share
// is cleared too.
BusyGuard::BusyGuard(BusyGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      id_(other.id_),
      kind_(other.kind_),
      ttl_(other.ttl_),
      token_(std::exchange(other.token_, std::nullopt)) {}

BusyGuard& BusyGuard::operator=(BusyGuard&& other) noexcept {
  if (this != &other) {
    // The entry this guard owned is ended before the other's is taken over.
    release();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
    kind_ = other.kind_;
    ttl_ = other.ttl_;
    token_ = std::exchange(other.token_, std::nullopt);
  }
  return *this;
}

BusyGuard::~BusyGuard() { release(); }

void BusyGuard::release() noexcept {
  if (!registry_) return;
  // The result is ignored: the entry may already have been dropped as stale.
  registry_->end(id_);
  registry_.reset();
  token_.reset();
}

void BusyGuard::touch() {
  if (registry_) registry_->touch_or_restore(*this);
}

struct BusyGuard::KeepAlive::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  std::thread thread;
};

BusyGuard::KeepAlive::KeepAlive(BusyGuard& guard, Duration period)
    : state_(std::make_unique<State>()) {
  // The thread holds raw pointers to the heap-held state and to the guard, so neither may move or
  // die while it runs.
  State* state = state_.get();
  BusyGuard* target = &guard;
  state->thread = rt::spawn_named("mk-busy-alive", [state, target, period] {
    std::unique_lock lock(state->mu);
    while (!state->stop) {
      // The mutex is released around touch so the destructor can set stop while a touch waits on
      // the registry's mutex.
      lock.unlock();
      target->touch();
      lock.lock();
      // The predicate ends the wait as soon as stop is set, even if the notification came before
      // the wait began.
      state->cv.wait_for(lock, period, [state] { return state->stop; });
    }
  });
}

BusyGuard::KeepAlive::~KeepAlive() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the mutex so the thread cannot miss it between testing stop and waiting.
    state_->stop = true;
  }
  state_->cv.notify_all();
  // Joining before state_ is freed keeps the thread from reaching freed state or the guard
  // afterwards.
  if (state_->thread.joinable()) state_->thread.join();
}

// ---- sign-out helpers ----

LogoutDecision decide_logout(std::span<const BusySnapshot> snapshot, bool force,
                             bool recording_active) {
  std::vector<BusyKind> hard;
  std::vector<BusyKind> soft;
  for (const auto& entry : snapshot) {
    // Each kind is kept once, in order of first appearance: draft_upload, recording with
    // recording_active false, llm_stream, draft_upload and force false give NeedsConfirm with
    // draft_upload, llm_stream.
    if (entry.kind == BusyKind::Recording && !recording_active) continue;
    auto& list = is_soft(entry.kind) ? soft : hard;
    if (std::find(list.begin(), list.end(), entry.kind) == list.end()) list.push_back(entry.kind);
  }
  // Hard kinds block whatever force says.
  if (!hard.empty()) return {LogoutDecision::Outcome::Blocked, std::move(hard)};
  if (!force && !soft.empty()) return {LogoutDecision::Outcome::NeedsConfirm, std::move(soft)};
  return {LogoutDecision::Outcome::Proceed, {}};
}

std::string kinds_param(std::span<const BusyKind> kinds) {
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ',';
    out += busy_kind_name(kinds[i]);
  }
  return out;
}

}  // namespace mk::busy
