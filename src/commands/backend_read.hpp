// commands/backend_read.hpp: the commands that read one thing from the backend and answer it as
// it came, so a table row names the read and nothing else:
//
//   {.name = "my_templates", .mode = Mode::Task, .handler = backend_read<&api::get_my_templates>},
//   {.name = "draft_detail", .mode = Mode::Task, .handler =
//   backend_read_by_guid<&api::get_draft_detail>},
#pragma once

#include <string>

#include "commands/call.hpp"
#include "state/app_state.hpp"

namespace mk::commands {

// `Read(client)`, no argument.
template <auto Read>
Answer backend_read(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto reply, Read(*state->api_client));
  return answer_record(reply);
}

// `Read(client, guid)` with the page's argument "guid".
template <auto Read>
Answer backend_read_by_guid(Call& call) {
  MK_TRY(auto guid, call.arg<std::string>("guid"));
  MK_TRY(auto state, call.state());
  MK_TRY(auto reply, Read(*state->api_client, guid));
  return answer_record(reply);
}

}  // namespace mk::commands
