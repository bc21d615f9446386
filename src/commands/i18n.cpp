// The interface language.
#include <string>

#include "commands/table.hpp"
#include "core/logging.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

namespace mk::commands {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::i18n";

// "ru" or "en".
Answer i18n_get_locale(Call& call) {
  MK_TRY(auto state, call.state());
  return nlohmann::ordered_json(state->locale->get());
}

// Exactly "en" gives English; any other text, "EN" and "en-US" included, gives Russian. The tray
// and the pages are told even when nothing changed, so a page that missed a switch catches up.
Answer i18n_set_locale(Call& call, std::string lang) {
  MK_TRY(auto state, call.state());
  shell::Application* app = &call.app();
  const std::string locale = lang == "en" ? "en" : "ru";
  state->locale->set(locale);
  MK_LOG_INFO(kLog, "Locale set to {}", locale);
  shell::run_on_main([app] { tray::update(*app); });
  app->emit("locale-changed", locale);
  return nullptr;
}

const CommandRow kI18nRows[] = {
    {.name = "i18n_get_locale", .mode = Mode::Task, .handler = bind<i18n_get_locale>},
    {.name = "i18n_set_locale", .mode = Mode::Task, .handler = bind<i18n_set_locale, "lang">},
};

}  // namespace

std::span<const CommandRow> i18n_rows() { return kI18nRows; }

}  // namespace mk::commands
