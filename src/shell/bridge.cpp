/*
 * Builds the two scripts injected into each window and the helpers the native side uses for their
 * traffic. Each script is a constant whose placeholders are replaced by JavaScript string literals
 * from `js_string_literal`. The page script dispatches requests as DOM events. The bridge script
 * adds the token, posts to the message handler, and turns the post's result or rejection back into
 * a reply event. `reply_envelope` builds the text that both scripts parse, and
 * `parse_untrusted_json` checks nesting depth before parsing text from pages.
 */
#include "shell/bridge.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crash.hpp"
#include "shell/assets.hpp"

namespace mk::shell::detail {
namespace {

// The placeholders below are replaced by string literals made by `js_string_literal`.
//
// The page script runs in the page's own world: it owns `window.__MK__` and sees no secret. It
// hands each call to the bridge script as a DOM event carrying text only, and the bridge answers
// with another; strings are the only values that cross between the two worlds.
constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  if (window.__MK__) return;
  var label = __MK_LABEL__;
  var requestEvent = __MK_REQUEST_EVENT__;
  var replyEvent = __MK_REPLY_EVENT__;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PageEvent = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var pending = new Map();
  var nextCallId = 1;
  var listeners = new Map();
  var nextListenerId = 1;

  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer
      ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  addListener.call(window, replyEvent, function (e) {
    var detail = e.detail;
    if (typeof detail !== 'string') return;
    var colon = detail.indexOf(':');
    var id = Number(detail.slice(0, colon));
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var answer;
    try {
      answer = parse(detail.slice(colon + 1));
    } catch (error) {
      entry.reject(String(error));
      return;
    }
    if (answer.ok) entry.resolve(answer.value); else entry.reject(answer.value);
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCallId++;
      var request = args instanceof ArrayBuffer || ArrayBuffer.isView(args)
        ? { id: id, cmd: String(cmd), bytes: toBase64(args) }
        : { id: id, cmd: String(cmd), args: stringify(args === undefined ? {} : args) };
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(window, new PageEvent(requestEvent, { detail: stringify(request) }));
    });
  }

  function deliver(event, payloadText) {
    var payload = parse(payloadText);
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
    return true;
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    // Registered here first, so that an event sent right after the shell has the listener
    // finds the handler.
    var id = nextListenerId++;
    listeners.set(id, { event: event, handler: handler });
    return invoke('plugin:event|listen', { event: event, eventId: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to',
      { target: target, event: event, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, '__MK__', {
    value: Object.freeze({
      invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo,
      label: label, __deliver: deliver
    }),
    writable: false, configurable: false, enumerable: false
  });

  function ignore() {}

  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var el = e.target;
    if (!(el instanceof Element) || !el.hasAttribute('data-mk-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', {}).catch(ignore);
    else invoke('plugin:window|start_dragging', {}).catch(ignore);
  }, true);

  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (error) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(ignore);
  });
})();
)JS";

// The bridge script runs in the bridge's own script world of the top frame only: no page script
// can reach its variables, its prototypes or its message handler, so the token never meets page
// code and no frame can post a call. It forwards each request that the page script sends.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[__MK_HANDLER__];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  // Only the shell's own pages hold the token; the shell refuses posts without it.
  var token = location.protocol === __MK_SCHEME__ + ':' ? __MK_TOKEN__ : '';
  var requestEvent = __MK_REQUEST_EVENT__;
  var replyEvent = __MK_REPLY_EVENT__;

  function answer(id, text) {
    window.dispatchEvent(new CustomEvent(replyEvent, { detail: id + ':' + text }));
  }
  function refuse(id, value) {
    answer(id, JSON.stringify({ ok: false, value: value }));
  }
  function isEnvelope(text) {
    return typeof text === 'string' &&
      (text.startsWith('{"ok":true,') || text.startsWith('{"ok":false,'));
  }
  // A lone surrogate would be cut off on its way to the shell, and the call would reach
  // another command than the one named.
  function wellFormed(text) {
    return typeof text === 'string' && text.isWellFormed();
  }

  window.addEventListener(requestEvent, function (e) {
    var request;
    try {
      request = JSON.parse(e.detail);
    } catch (error) {
      return;
    }
    if (!request || typeof request !== 'object' || typeof request.id !== 'number') return;
    var id = request.id;
    var cmd = request.cmd;
    if (!wellFormed(cmd)) {
      refuse(id, 'Command ' + JSON.stringify(String(cmd)) +
        ' refused: a command name must be well-formed Unicode');
      return;
    }
    var message;
    if (request.bytes !== undefined) {
      if (!wellFormed(request.bytes)) {
        refuse(id, 'invalid args for command ' + cmd + ': bytes must be Base64 text');
        return;
      }
      message = { cmd: cmd, token: token, bytes: request.bytes };
    } else {
      if (!wellFormed(request.args)) {
        refuse(id, 'invalid args for command ' + cmd + ': arguments must be well-formed JSON text');
        return;
      }
      message = { cmd: cmd, token: token, args: request.args };
    }
    post(message).then(function (text) {
      // WebKit's own answer to a call that the shell dropped unanswered.
      answer(id, String(text));
    }, function (error) {
      // The shell's answer arrives as the reply's message text (see make_web_reply).
      var text = error && error.message;
      if (isEnvelope(text)) answer(id, text);
      else refuse(id, String(error && error.message ? error.message : error));
    });
  });
})();
)JS";

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// scanned again and cannot loop forever.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

// Returns false when the page has no `__MK__`, for example before the page script has run.
// `__deliver` itself returns true.
const char* const kDeliverEventBody =
    "return window.__MK__ ? window.__MK__.__deliver(event, payload) : false;";

std::string js_string_literal(std::string_view text) {
  std::string dumped =
      nlohmann::json(std::string(text))
          .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every placeholder is replaced in each of its occurrences, so the event names stay the same
// everywhere in the script.
std::string page_script(std::string_view label) {
  std::string script(kPageScript);
  replace_all(script, "__MK_LABEL__", js_string_literal(label));
  replace_all(script, "__MK_REQUEST_EVENT__", js_string_literal(kRequestEventName));
  replace_all(script, "__MK_REPLY_EVENT__", js_string_literal(kReplyEventName));
  return script;
}

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  replace_all(script, "__MK_HANDLER__", js_string_literal(kBridgeHandlerName));
  // The literal holds the scheme without a colon; the bridge script adds ':' before comparing it
  // with `location.protocol`.
  replace_all(script, "__MK_SCHEME__", js_string_literal(kPageScheme));
  replace_all(script, "__MK_TOKEN__", js_string_literal(token));
  replace_all(script, "__MK_REQUEST_EVENT__", js_string_literal(kRequestEventName));
  replace_all(script, "__MK_REPLY_EVENT__", js_string_literal(kReplyEventName));
  return script;
}

// Tracks whether the scan is inside a string, so brackets inside strings are not counted and an
// escaped quote does not end a string. Closers at depth 0 are ignored, leaving malformed text to
// the parser. With max_depth 2, "[[[1]]]" fails at its third "[", while "[\"[[[\"]" reaches depth
// 1.
Result<nlohmann::json> parse_untrusted_json(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return AppError::internal(fmt::format("nested deeper than {} levels", max_depth));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // Parsing without exceptions marks a failure by returning a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return AppError::internal("not JSON");
  return parsed;
}

// `getrandom` may return fewer bytes than asked for or be interrupted, so it is called until all
// 16 bytes are filled; any other error panics. Each byte becomes two hex digits, 32 characters in
// all.
std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      crash::panic("getrandom failed");
    }
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The value is inserted verbatim and must already be JSON text. The prefixes must stay
// byte-for-byte as they are, because the bridge script's `isEnvelope` checks for '{"ok":true,' and
// '{"ok":false,'.
std::string reply_envelope(bool ok, const std::string& serialized_value) {
  std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  out += serialized_value;
  out += '}';
  return out;
}

}  // namespace mk::shell::detail
