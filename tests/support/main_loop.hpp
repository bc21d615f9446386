// Driving the GLib main loop from a test or a benchmark on the main thread: wait for a condition,
// and evaluate a script in a window's page through the test automation hook.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"

namespace mk::testing {

// Runs the main loop until `done` holds or `timeout` passes; whether it holds.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::seconds timeout = std::chrono::seconds(30)) {
  // A tick keeps the loop waking up, so the deadline is checked even when nothing happens.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

// The value of `script` (a function body) in the page of window `label`; an Internal error
// "eval timed out" when no answer comes within `timeout`.
inline Result<nlohmann::json> evaluate(shell::Application& app, const std::string& label,
                                       const std::string& script,
                                       std::chrono::seconds timeout = std::chrono::seconds(30)) {
  std::optional<Result<nlohmann::json>> out;
  app.automation()->evaluate(label, script, [&](Result<nlohmann::json> r) { out = std::move(r); });
  if (!pump_until([&] { return out.has_value(); }, timeout)) {
    return AppError::internal("eval timed out");
  }
  return std::move(*out);
}

// Evaluates `script` again and again (each evaluation waiting at most `eval_timeout`) until it
// returns a truthy value, for at most 30 s.
inline bool eval_until(shell::Application& app, const std::string& label, const std::string& script,
                       std::chrono::seconds eval_timeout = std::chrono::seconds(30)) {
  return pump_until(
      [&] {
        auto r = evaluate(app, label, script, eval_timeout);
        return r.ok() && !r.value().is_null() && r.value() != false;
      },
      std::chrono::seconds(30));
}

}  // namespace mk::testing
