// shell/bridge.hpp: the page-side half of the command channel, injected by the shell.
//
// Internal to the shell; public for its tests. The bootstrap is two user scripts injected at
// document start into the top frame of every window. The page script, in the page's own script
// world, defines `window.__MK__`:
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

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::shell::detail {

// The bridge script runs in a script world of its own (`kBridgeWorldName`), where no page script
// can reach it, and is the only poster to the handler `kBridgeHandlerName` that lives in that
// world; so only the top frame's bridge can make a call, and the window's token never meets page
// code. The page script and the bridge talk through two DOM events on `window` whose `detail` is
// text: a request {id, cmd, args | bytes} as JSON, and a reply "id:" followed by the envelope.
// The handler `kMessageHandlerName` of the page's world (every frame sees it) refuses every post.
inline constexpr const char* kBridgeWorldName = "mirekoda-bridge";
inline constexpr const char* kBridgeHandlerName = "mkbridge";
inline constexpr const char* kMessageHandlerName = "mk";
inline constexpr const char* kRequestEventName = "mirekoda:request";
inline constexpr const char* kReplyEventName = "mirekoda:reply";

// The page script for the window labelled `label`.
std::string page_script(std::string_view label);
// The bridge script for one window. `token` is the window's secret that marks the bridge's own
// posts (lower-case hex).
std::string bridge_script(std::string_view token);

// The deepest nesting of arrays and objects that a page's arguments may have.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses text that a page (or another process) sent. Fails with "nested deeper than {} levels"
// when arrays and objects nest deeper than `max_depth`, checked by a flat scan before parsing so
// that no input can exhaust the stack, and with "not JSON" when it does not parse.
Result<nlohmann::json> parse_untrusted_json(std::string_view text,
                                            std::size_t max_depth = kMaxJsonDepth);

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
