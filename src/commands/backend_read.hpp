// commands/backend_read.hpp: the commands that read one thing from the backend and answer it as
// it came, so a table row names the read and nothing else:
//
//   {.name = "my_templates", .mode = Mode::Task,
//    .handler = bind<backend_read<&api::get_my_templates>>},
//   {.name = "draft_detail", .mode = Mode::Task,
//    .handler = bind<backend_read_by_guid<&api::get_draft_detail>, "guid">},
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "commands/call.hpp"
#include "state/app_state.hpp"

namespace mk::commands {

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

// The record that `Read` answers.
template <auto Read, class... Args>
using ReadRecord =
    typename ResultValue<std::remove_cvref_t<std::invoke_result_t<decltype(Read), Args...>>>::type;

// `Read(client)`, no argument.
template <auto Read>
Returns<ReadRecord<Read, const api::ApiClient&>> backend_read(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto reply, Read(*state->api_client));
  return answer_record(reply);
}

// `Read(client, guid)` with the page's argument, bound under its key by the row.
template <auto Read>
Returns<ReadRecord<Read, const api::ApiClient&, const std::string&>> backend_read_by_guid(
    Call& call, std::string guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto reply, Read(*state->api_client, guid));
  return answer_record(reply);
}

}  // namespace mk::commands
