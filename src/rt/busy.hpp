// rt/busy.hpp: the process-wide registry of long-running operations.
//
// An operation of the core or of the page registers an entry (a kind, a time-to-live and, when it
// can be stopped, a cancellation token) and ends it when done; others list the entries to decide
// whether they may go ahead. An entry is stale once the time since its last touch reaches its
// time-to-live; listings drop stale entries with a warning, exclusive attempts drop them silently.
// The core registers through a `BusyGuard`, which ends its entry when released and brings a
// dropped entry back when touched.
//
//   auto guard = BusyGuard::begin(registry, BusyKind::DraftUpload, default_ttl(kind), token);
//   guard.keep_alive_while(std::chrono::seconds(60), [&] { return extract(...); });
//
// Every operation is safe from any thread. Apart from the waits and `keep_alive_while`, each holds
// the registry's one mutex for a single short map operation and returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "rt/cancel.hpp"
#include "rt/clock.hpp"

namespace mk::busy {

// The kinds of long operations. The ordinal is fixed: it indexes the default time-to-live table,
// and ordinals 0..7 are hard (they block sign-out), 8..12 soft (sign-out asks to confirm).
enum class BusyKind : std::uint8_t {
  Recording = 0,
  RecordingFinalize = 1,
  OrderSubmit = 2,
  AppUpdate = 3,
  BulkConferences = 4,
  DraftSync = 5,
  DraftResolve = 6,
  DraftCheckStale = 7,
  DraftUpload = 8,
  FileImport = 9,
  PaymentWait = 10,
  LlmStream = 11,
  TemplateWizard = 12,
};

inline constexpr std::size_t kBusyKindCount = 13;

using Duration = std::chrono::steady_clock::duration;

// "recording", "recording_finalize", ...: the JSON form, the log text and the error-parameter text.
std::string_view busy_kind_name(BusyKind kind);
// Exact, case-sensitive match of a name.
std::optional<BusyKind> busy_kind_from_name(std::string_view name);
// The kind's default time-to-live (recording 18000 s, recording_finalize 60 s, ...).
Duration default_ttl(BusyKind kind);
bool is_soft(BusyKind kind);
inline bool is_hard(BusyKind kind) { return !is_soft(kind); }

// Reads a kind from a command argument: the name as a string, or an object whose only key is the
// name with the value null. Anything else fails with the reader's text, e.g.
// "unknown variant `x`, expected one of `recording`, ..." (an Internal error holding that text).
Result<BusyKind> busy_kind_from_json(const nlohmann::json& j);

// nlohmann hooks. `from_json` throws nlohmann's other_error with the text above; callers that must
// not see exceptions use `busy_kind_from_json`.
template <class BasicJson>
void to_json(BasicJson& j, BusyKind kind) {
  j = std::string(busy_kind_name(kind));
}
template <class BasicJson>
void from_json(const BasicJson& j, BusyKind& kind) {
  auto parsed = busy_kind_from_json(nlohmann::json(j));
  if (!parsed.ok()) throw nlohmann::json::other_error::create(501, parsed.error().message(), &j);
  kind = *parsed;
}

// One entry as listed.
struct BusySnapshot {
  std::uint64_t id = 0;
  BusyKind kind = BusyKind::Recording;
  std::uint64_t elapsed_secs = 0;  // whole seconds since the entry was made (or restored)
  bool cancellable = false;        // the entry carries a cancellation token

  friend bool operator==(const BusySnapshot&, const BusySnapshot&) = default;
};

// {"id":3,"kind":"draft_upload","elapsed_secs":42,"cancellable":true}, keys in that order.
void to_json(nlohmann::ordered_json& j, const BusySnapshot& s);
// A listing as a JSON array (the empty listing is []).
nlohmann::ordered_json snapshot_to_json(std::span<const BusySnapshot> snapshot);

// One registered operation.
// Who made an entry: the program itself, or the page through its busy commands. The page may end
// only its own entries.
enum class BusyOrigin : std::uint8_t { Core, Page };

struct BusyEntry {
  BusyKind kind;
  std::chrono::steady_clock::time_point started;  // made, or restored by a touch
  std::chrono::steady_clock::time_point touched;  // last touch
  Duration ttl;
  std::optional<rt::CancellationToken> token;  // the registry's own share
  BusyOrigin origin = BusyOrigin::Core;
};

class BusyGuard;

class BusyRegistry : public std::enable_shared_from_this<BusyRegistry> {
  struct Passkey {};

 public:
  // The registry lives behind a shared handle: guards keep it alive. `clock` must outlive it.
  static std::shared_ptr<BusyRegistry> create(rt::Clock& clock = rt::system_clock());
  BusyRegistry(Passkey, rt::Clock& clock) : clock_(clock) {}
  BusyRegistry(const BusyRegistry&) = delete;
  BusyRegistry& operator=(const BusyRegistry&) = delete;

  // Makes an entry (both instants now) and returns its new id (1, 2, ...; never reused). Looks at
  // no other entry: any number of entries of one kind may exist. Keeps its own share of `token`.
  std::uint64_t insert(BusyKind kind, Duration ttl,
                       std::optional<rt::CancellationToken> token = std::nullopt,
                       BusyOrigin origin = BusyOrigin::Core);

  // Removes the entry and releases the registry's share of its token (never cancels it). False
  // when no entry has this id, or, with `only_from`, when the entry was made by another origin
  // (it stays).
  bool end(std::uint64_t id, std::optional<BusyOrigin> only_from = std::nullopt);

  // Drops every stale entry, each with a warning, and lists the rest sorted by id.
  std::vector<BusySnapshot> snapshot();

  // Drops stale entries silently; then, if an entry of `kind` remains, returns nothing and uses up
  // no id; otherwise makes an entry with the kind's default time-to-live and no token and returns
  // its guard. Check and insertion happen under one hold of the mutex.
  std::optional<BusyGuard> try_enter_exclusive(BusyKind kind);

  // Cancels the token of every soft entry that carries one, stale or not, and returns how many.
  // Entries stay until their owners end them.
  std::uint64_t cancel_soft();

  // True while some soft entry carries a token and is alive (stale entries do not count).
  bool has_cancellable_soft() const;

  // Blocks until no entry of `kinds` is listed (true) or `timeout` ran out (false). Tests every
  // 100 ms on the registry's clock; each test is a `snapshot` (so stale entries are dropped).
  bool wait_until_clear(std::span<const BusyKind> kinds, Duration timeout);

  // Blocks until `has_cancellable_soft` is false (true) or `timeout` ran out (false); 100 ms steps.
  bool wait_soft_stopped(Duration timeout);

 private:
  friend class BusyGuard;

  // Marks the guard's entry touched, or restores it under its old id when it was dropped.
  void touch_or_restore(const BusyGuard& guard);

  rt::Clock& clock_;
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mu_;
  std::map<std::uint64_t, BusyEntry> entries_;  // guarded by mu_
};

// The owner of one entry. Movable, not copyable. Releasing it ends the entry (its token share is
// released, not cancelled); a moved-from guard does nothing. Releasing takes the registry's mutex.
class BusyGuard {
 public:
  // Registers an entry with `BusyRegistry::insert` and returns its guard.
  static BusyGuard begin(std::shared_ptr<BusyRegistry> registry, BusyKind kind, Duration ttl,
                         std::optional<rt::CancellationToken> token = std::nullopt);

  BusyGuard(BusyGuard&& other) noexcept;
  BusyGuard& operator=(BusyGuard&& other) noexcept;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard();

  std::uint64_t id() const { return id_; }
  BusyKind kind() const { return kind_; }
  Duration ttl() const { return ttl_; }
  const std::optional<rt::CancellationToken>& token() const { return token_; }

  // Marks the operation as alive. If its entry was dropped as stale meanwhile, logs a warning and
  // puts it back under the same id, kind, time-to-live and token, with its elapsed time from 0.
  void touch();

  // Runs `op` on the calling thread and returns its result, while a helper thread touches this
  // guard at once and then every `period` until `op` returns (or throws). Blocks for as long as
  // `op` runs. The guard must not be moved or released meanwhile.
  template <class Op>
  std::invoke_result_t<Op&> keep_alive_while(Duration period, Op&& op) {
    KeepAlive keeper(*this, period);
    return std::invoke(op);
  }

 private:
  friend class BusyRegistry;

  // Touches the guard from a helper thread while alive; the destructor stops and joins it.
  class KeepAlive {
   public:
    KeepAlive(BusyGuard& guard, Duration period);
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  BusyGuard(std::shared_ptr<BusyRegistry> registry, std::uint64_t id, BusyKind kind, Duration ttl,
            const std::optional<rt::CancellationToken>& token);
  void release() noexcept;

  std::shared_ptr<BusyRegistry> registry_;  // null once moved from
  std::uint64_t id_ = 0;
  BusyKind kind_ = BusyKind::Recording;
  Duration ttl_{};
  std::optional<rt::CancellationToken> token_;
};

// What sign-out may do, given the listed entries.
struct LogoutDecision {
  enum class Outcome : std::uint8_t { Proceed, Blocked, NeedsConfirm };

  Outcome outcome = Outcome::Proceed;
  // Blocked: the hard kinds; NeedsConfirm: the soft kinds; each once, in order of first listing.
  std::vector<BusyKind> kinds;

  friend bool operator==(const LogoutDecision&, const LogoutDecision&) = default;
};

// Hard entries block sign-out even when forced; soft ones ask for confirmation unless `force`.
// A "recording" entry counts only while `recording_active` (a recording session exists).
LogoutDecision decide_logout(std::span<const BusySnapshot> snapshot, bool force,
                             bool recording_active);

// The kinds' names joined by "," with no blank ("draft_upload,llm_stream"); "" for none.
std::string kinds_param(std::span<const BusyKind> kinds);

}  // namespace mk::busy
