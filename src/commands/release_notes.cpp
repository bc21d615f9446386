// The program's release notes, page by page.
#include <cstdint>
#include <string>

#include "api/release_notes.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// The backend's page as it came, the errors unchanged; nothing is kept.
Answer release_notes_list(Call& call, std::string locale, std::uint32_t skip, std::uint32_t limit) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto notes, api::release_notes(*state->api_client, locale, skip, limit));
  return json::write_record(notes);
}

const CommandRow kReleaseNotesRows[] = {
    {.name = "release_notes_list",
     .mode = Mode::Task,
     .handler = bind<release_notes_list, "locale", "skip", "limit">},
};

}  // namespace

std::span<const CommandRow> release_notes_rows() { return kReleaseNotesRows; }

}  // namespace mk::commands
