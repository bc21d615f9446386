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
constexpr std::string_view kBootstrap = R"JS((function () {
  'use strict';
  if (window.__MK__) return;
  var scheme = __MK_SCHEME__ + ':';
  // Only the shell's own pages hold the token; the shell refuses posts without it.
  var token = location.protocol === scheme ? __MK_TOKEN__ : '';
  var label = __MK_LABEL__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.mk;
  var post = channel ? channel.postMessage.bind(channel) : null;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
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

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!post) {
        reject('Command ' + cmd + ' not found');
        return;
      }
      var message = { cmd: String(cmd), token: token };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message.bytes = toBase64(args);
      } else {
        message.args = stringify(args === undefined ? {} : args);
      }
      post(message).then(function (text) {
        var answer = parse(text);
        if (answer.ok) resolve(answer.value); else reject(answer.value);
      }, function (error) {
        reject(String(error && error.message ? error.message : error));
      });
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

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

const char* const kDeliverEventBody =
    "return window.__MK__ ? window.__MK__.__deliver(event, payload) : false;";

std::string js_string_literal(std::string_view text) {
  std::string dumped = nlohmann::json(std::string(text))
                           .dump(-1, ' ', /*ensure_ascii=*/true,
                                 nlohmann::json::error_handler_t::replace);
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

std::string bootstrap_script(std::string_view token, std::string_view label) {
  std::string script(kBootstrap);
  replace_all(script, "__MK_SCHEME__", js_string_literal(kPageScheme));
  replace_all(script, "__MK_TOKEN__", js_string_literal(token));
  replace_all(script, "__MK_LABEL__", js_string_literal(label));
  return script;
}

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

std::string reply_envelope(bool ok, const std::string& serialized_value) {
  std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  out += serialized_value;
  out += '}';
  return out;
}

}  // namespace mk::shell::detail
