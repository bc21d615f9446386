// shell/main_thread.hpp: the one door to the GTK main thread.
//
// Nothing but the main thread touches GTK or WebKit. Work for it from any other thread goes
// through `run_on_main`, which always queues an idle source on the default main context and never
// runs the work inline: not when the caller is the main thread, and not before the loop has
// started (GLib's `g_main_context_invoke` would run it inline in both cases). Queued work runs in
// the order it was queued, once the main loop iterates.
//
//   shell::run_on_main([&app, label = std::string(label)] {
//     MK_ASSERT_MAIN_THREAD();
//     if (auto* w = app.windows().find(label)) w->show();
//   });
//
// Capture by value; look a window up by its label inside the closure instead of capturing a
// widget pointer, which may be gone by the time the closure runs.
#pragma once

#include <functional>
#include <source_location>

namespace mk::shell {

// Queues `fn` to run once on the main thread. Any thread, also before the main loop runs and
// before GTK is initialised; never blocks and never runs `fn` inline. An exception that escapes
// `fn` is logged and dropped. Work queued when the process ends without iterating the loop again
// is never run.
void run_on_main(std::function<void()> fn);

// Records the calling thread as the main thread. `Application::create` calls it; tests that use
// GTK without an Application call it once before their first GTK call.
void set_main_thread();

// True on the thread recorded by `set_main_thread`. False before any thread was recorded.
bool is_main_thread();

// Ends the process through `crash::panic` (with the caller's location) when called off the main
// thread. Used by `MK_ASSERT_MAIN_THREAD`.
void assert_main_thread(std::source_location where = std::source_location::current());

}  // namespace mk::shell

// Every function that touches GTK or WebKit starts with this line.
#define MK_ASSERT_MAIN_THREAD() ::mk::shell::assert_main_thread()
