// core/rw_cell.hpp: a value behind a reader-writer lock that is poisoned by a failed writer.
//
// A writer whose function throws leaves the value half-changed; the cell then refuses every later
// taker with `crash::panic(poison_text)`, so nobody goes on with a broken value. Readers that throw
// do not poison. Safe from any thread; never call out to other locks from inside `read`/`write`
// unless the lock order allows it.
//
//   RwCell<std::string> locale("locale lock poisoned", "ru");
//   locale.set("en");
//   std::string now = locale.get();
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/crash.hpp"

namespace mk {

template <class T>
class RwCell {
 public:
  // `poison_text` must outlive the cell (a literal).
  explicit RwCell(std::string_view poison_text, T value = T{})
      : poison_text_(poison_text), value_(std::move(value)) {}

  RwCell(const RwCell&) = delete;
  RwCell& operator=(const RwCell&) = delete;

  // Calls `f(const T&)` under the shared lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    check();
    return std::forward<F>(f)(std::as_const(value_));
  }

  // Calls `f(T&)` under the exclusive lock and returns its result; poisons the cell if it throws.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mu_);
    check();
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  T get() const {
    return read([](const T& v) { return v; });
  }
  void set(T v) {
    write([&v](T& cur) { cur = std::move(v); });
  }

 private:
  void check() const {
    if (poisoned_) crash::panic(std::string(poison_text_));
  }

  std::string_view poison_text_;
  mutable std::shared_mutex mu_;
  T value_;                // guarded by mu_
  bool poisoned_ = false;  // guarded by mu_ (written only under the exclusive lock)
};

}  // namespace mk
