// The overlay's layout and its device menu window.
#include "overlay/overlay.hpp"

#include <exception>
#include <string>

#include "commands/table.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "state/app_state.hpp"

namespace mk::commands {

// Only the bare words "horizontal" and "vertical".
template <>
struct ArgDecoder<overlay::Orientation> {
  // The JSON value is turned back into compact text (invalid UTF-8 replaced rather than thrown)
  // and read with the project's reader: by_name maps the word to the enum and finish rejects
  // anything left over. A returned string is the message for the page; nullopt means `out` was
  // set.
  static std::optional<std::string> decode(const nlohmann::json& value, overlay::Orientation& out) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    try {
      json::Reader r(text);
      json::by_name(r, out);
      r.finish();
    } catch (const json::ReadFailure& failure) {
      return failure.message;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }
  // The argument's schema is the enum's own description, marked with form "name".
  static nlohmann::ordered_json describe(json::Definitions& defs) {
    nlohmann::ordered_json type = json::describe<overlay::Orientation>(defs);
    type["form"] = "name";
    return type;
  }
};

namespace {

// Any value other than Vertical reads as "horizontal".
const char* orientation_name(overlay::Orientation orientation) {
  return orientation == overlay::Orientation::Vertical ? "vertical" : "horizontal";
}

Answer overlay_get_orientation(Call& call) {
  MK_TRY(auto state, call.state());
  // Answers the orientation stored in the data folder, not the window's present size.
  return nlohmann::ordered_json(orientation_name(overlay::load_orientation(state->data_dir)));
}

// The event may reach the pages before the queued resize has run.
Answer overlay_set_orientation(Call& call, overlay::Orientation orientation) {
  MK_TRY(auto state, call.state());
  // The application is captured as a pointer so the queued main-thread closure can reach it after
  // this handler has returned.
  shell::Application* app = &call.app();
  // Saved before the resize is queued, so a later get or countdown command already reads the new
  // orientation.
  overlay::save_orientation(state->data_dir, orientation);
  shell::run_on_main([app, orientation] { overlay::apply_orientation_size(*app, orientation); });
  app->emit("overlay-orientation-changed", nlohmann::json(orientation_name(orientation)));
  return nullptr;
}

Answer overlay_open_menu(Call& call, std::string kind) {
  shell::Application* app = &call.app();
  // `kind` is moved into the closure because it runs later on the main thread; the handler answers
  // null without waiting for the window to open.
  shell::run_on_main([app, kind = std::move(kind)] { overlay::open_menu_window(*app, kind); });
  return nullptr;
}

Answer overlay_close_menu(Call& call) {
  shell::Application* app = &call.app();
  shell::run_on_main([app] { overlay::close_menu_window(*app); });
  return nullptr;
}

Answer overlay_set_countdown(Call& call, bool active) {
  MK_TRY(auto state, call.state());
  shell::Application* app = &call.app();
  // The orientation is read here, off the main thread, and handed to the closure by value.
  const overlay::Orientation orientation = overlay::load_orientation(state->data_dir);
  shell::run_on_main(
      [app, active, orientation] { overlay::set_countdown(*app, active, orientation); });
  return nullptr;
}

// Every row runs as Mode::Task.
const CommandRow kOverlayRows[] = {
    {.name = "overlay_get_orientation",
     .mode = Mode::Task,
     .handler = bind<overlay_get_orientation>},
    {.name = "overlay_set_orientation",
     .mode = Mode::Task,
     .handler = bind<overlay_set_orientation, "orientation">},
    {.name = "overlay_open_menu", .mode = Mode::Task, .handler = bind<overlay_open_menu, "kind">},
    {.name = "overlay_close_menu", .mode = Mode::Task, .handler = bind<overlay_close_menu>},
    {.name = "overlay_set_countdown",
     .mode = Mode::Task,
     .handler = bind<overlay_set_countdown, "active">},
};

}  // namespace

std::span<const CommandRow> overlay_rows() { return kOverlayRows; }

}  // namespace mk::commands
