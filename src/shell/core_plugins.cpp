// The shell's core plugins: "event", "window" and "app".
#include <fmt/format.h>

#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::detail {
namespace {

using nlohmann::json;

// The refusal of an argument, in the dispatcher's words.
void reject_arg(const PluginCall& call, std::string_view key, std::string_view detail) {
  call.reply.reject(
      fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, detail));
}

const json* arg(const PluginCall& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// A required string argument; rejects the call and returns nothing when it is not one.
std::optional<std::string> string_arg(const PluginCall& call, const char* key) {
  const json* v = arg(call, key);
  if (!v) {
    reject_arg(call, key, fmt::format("command {} missing required key {}", call.command, key));
    return std::nullopt;
  }
  if (!v->is_string()) {
    reject_arg(call, key, fmt::format("invalid type: {}, expected a string", v->type_name()));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::int64_t> integer_arg(const PluginCall& call, const char* key) {
  const json* v = arg(call, key);
  if (!v) {
    reject_arg(call, key, fmt::format("command {} missing required key {}", call.command, key));
    return std::nullopt;
  }
  if (!v->is_number_integer()) {
    reject_arg(call, key, fmt::format("invalid type: {}, expected an integer", v->type_name()));
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    if (c != "listen" && c != "unlisten" && c != "emit" && c != "emit_to") return false;
    auto event = string_arg(call, "event");
    if (!event) return true;
    if (!is_valid_event_name(*event)) {
      call.reply.reject(kBadEventName);
      return true;
    }
    EventHub& hub = call.app.impl().events;
    if (c == "listen" || c == "unlisten") {
      auto id = integer_arg(call, "eventId");
      if (!id) return true;
      if (c == "listen") {
        hub.listen(call.origin.window_label, *event, *id);
        call.reply.resolve(*id);
      } else {
        hub.unlisten(call.origin.window_label, *event, *id);
        call.reply.resolve(nullptr);
      }
      return true;
    }
    const json* payload = arg(call, "payload");
    json value = payload ? *payload : json(nullptr);
    if (c == "emit") {
      call.app.emit(*event, value);
      call.reply.resolve(nullptr);
      return true;
    }
    // emit_to: the target is a label, or an object with one.
    const json* target = arg(call, "target");
    std::string label;
    if (target && target->is_string()) {
      label = target->get<std::string>();
    } else if (target && target->is_object() && target->contains("label") &&
               (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    } else {
      reject_arg(call, "target", "expected a window label");
      return true;
    }
    call.app.emit_to(label, *event, value);
    call.reply.resolve(nullptr);
    return true;
  }
};

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    if (c == "get_all_windows") {
      call.reply.resolve(call.app.window_labels());
      return true;
    }
    // The window acted on: "label" when given, else the caller's own.
    std::string label = call.origin.window_label;
    if (const json* l = arg(call, "label"); l && l->is_string()) label = l->get<std::string>();
    Window* w = call.app.window(label);
    auto need_window = [&]() {
      if (!w) call.reply.reject(fmt::format("window not found: {}", label));
      return w != nullptr;
    };
    if (c == "hide") {
      if (need_window()) {
        w->hide();
        call.reply.resolve(nullptr);
      }
    } else if (c == "start_dragging") {
      if (need_window()) {
        w->start_dragging();
        call.reply.resolve(nullptr);
      }
    } else if (c == "internal_toggle_maximize") {
      if (need_window()) {
        if (gtk_window_get_resizable(w->gtk_window())) w->toggle_maximize();
        call.reply.resolve(nullptr);
      }
    } else if (c == "is_visible") {
      if (need_window()) call.reply.resolve(w->is_visible());
    } else if (c == "is_maximized") {
      if (need_window()) call.reply.resolve(w->is_maximized());
    } else if (c == "is_minimized") {
      if (need_window()) call.reply.resolve(w->is_minimized());
    } else if (c == "is_focused") {
      if (need_window()) call.reply.resolve(w->is_focused());
    } else if (c == "is_decorated") {
      if (need_window()) call.reply.resolve(w->is_decorated());
    } else if (c == "title") {
      if (need_window()) call.reply.resolve(w->title());
    } else if (c == "scale_factor") {
      if (need_window()) call.reply.resolve(w->scale_factor());
    } else if (c == "inner_size") {
      if (need_window()) {
        Size s = w->size();
        call.reply.resolve(json{{"width", s.width}, {"height", s.height}});
      }
    } else if (c == "outer_position") {
      if (need_window()) {
        Point p = w->position();
        call.reply.resolve(json{{"x", p.x}, {"y", p.y}});
      }
    } else {
      return false;
    }
    return true;
  }
};

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  bool handle(PluginCall& call) override {
    const AppInfo& info = call.app.info();
    const std::string& c = call.command;
    if (c == "version") {
      call.reply.resolve(info.version);
    } else if (c == "name") {
      call.reply.resolve(info.name);
    } else if (c == "identifier") {
      call.reply.resolve(info.identifier);
    } else if (c == "shell_version") {
      call.reply.resolve(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                     webkit_get_minor_version(), webkit_get_micro_version()));
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace mk::shell::detail
