// shell/bridge.hpp: the page-side half of the command channel, injected by the shell.
//
// Internal to the shell; public for its tests. The bootstrap is a user script injected at
// document start into the top frame of every window. It defines `window.__MK__`:
//   invoke(cmd, args) -> Promise      a command; args an object (default {}) or an ArrayBuffer /
//                                     typed array (sent as raw bytes)
//   listen(event, handler) -> Promise<unlisten fn>   handler receives {event, id, payload}
//   unlisten(event, id) -> Promise
//   emit(event, payload) -> Promise             to every window's listeners
//   emitTo(label, event, payload) -> Promise    to one window's listeners
//   label                                       the window's label
// It also makes elements marked `data-mk-drag-region` move the window (double click toggles
// maximised), and hands clicks on http(s)/mailto/tel links with target="_blank" (or with Ctrl or
// Shift held) to "plugin:opener|open_url" instead of navigating.
#pragma once

#include <string>
#include <string_view>

namespace mk::shell::detail {

// The name of the script message handler ("mk") the bootstrap posts to.
inline constexpr const char* kMessageHandlerName = "mk";

// The bootstrap for one window. `token` is the window's secret that marks the bridge's own posts
// (lower-case hex); `label` is the window's label.
std::string bootstrap_script(std::string_view token, std::string_view label);

// The body of the function that delivers one event to a page (`call_async_javascript_function`
// with the string arguments "event" and "payload", the payload being serialized JSON).
extern const char* const kDeliverEventBody;

// A JavaScript string literal (in double quotes) holding `text`: every character outside
// printable ASCII is written as \uXXXX (so U+2028/U+2029 cannot end a line), "<" as \u003c (so no
// "</script>" or "<!--" appears), bytes that are not UTF-8 become U+FFFD.
std::string js_string_literal(std::string_view text);

// A fresh random token, 32 lower-case hex characters.
std::string random_token();

// The answer envelope the bridge reads: {"ok":true,"value":v} or {"ok":false,"value":v}.
std::string reply_envelope(bool ok, const std::string& serialized_value);

}  // namespace mk::shell::detail
