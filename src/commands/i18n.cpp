// The interface language.
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// "ru" or "en".
Answer i18n_get_locale(Call& call) {
  MK_TRY(auto state, call.state());
  return nlohmann::ordered_json(state->locale->get());
}

const CommandRow kI18nRows[] = {
    {.name = "i18n_get_locale", .mode = Mode::Task, .handler = i18n_get_locale},
};

}  // namespace

std::span<const CommandRow> i18n_rows() { return kI18nRows; }

}  // namespace mk::commands
