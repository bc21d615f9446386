#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <exception>
#include <thread>

#include "core/crash.hpp"
#include "core/logging.hpp"

namespace mk::shell {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";

std::atomic<std::thread::id> g_main_thread{};

gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    MK_LOG_ERROR(kLog, "main-thread task threw: {}", e.what());
  } catch (...) {
    MK_LOG_ERROR(kLog, "main-thread task threw an exception of unknown type");
  }
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> fn) {
  if (!fn) return;
  // An idle source attached to the default context, never g_main_context_invoke: that one runs
  // the work inline when the caller owns the context or can acquire it (before the loop runs).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued, new std::function<void()>(std::move(fn)), free_queued);
  g_source_set_static_name(source, "mk::shell::run_on_main");
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id() &&
         g_main_thread.load() != std::thread::id{};
}

void assert_main_thread(std::source_location where) {
  if (!is_main_thread()) crash::panic("GTK or WebKit used off the main thread", where);
}

}  // namespace mk::shell
