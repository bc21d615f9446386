// The page's commands of a media import: each decodes its arguments and calls the body in
// commands/order/.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/order/env.hpp"
#include "commands/order/extract.hpp"
#include "commands/order/pre_check.hpp"
#include "commands/order/submit.hpp"
#include "commands/order/upload_file.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// The answer is a JSON array of verdicts in the order of `paths`; a path whose check threw has no
// entry, so the array can be shorter than `paths`. No app state is needed.
Answer order_pre_check(Call&, std::vector<std::string> paths) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : order::order_pre_check(paths)) out.push_back(json::write_record(r));
  return out;
}

// If the call has no state or the extraction fails, MK_TRY returns that error at once. Otherwise
// the extraction result is written as a record.
Answer order_prepare_audio(Call& call, std::string path) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto result, order::order_prepare_audio(order::env_for(call.app(), state), path));
  return json::write_record(result);
}

// The answer is null whatever the removal did, because the body reports nothing back.
Answer order_cleanup_extract(Call& call, std::string path) {
  MK_TRY(auto state, call.state());
  order::order_cleanup_extract(order::env_for(call.app(), state), path);
  return nullptr;
}

Answer order_upload_file(Call& call, std::string id, std::string path, std::string identifier,
                         std::string filename) {
  MK_TRY(auto state, call.state());
  Status sent =
      order::order_upload_file(order::env_for(call.app(), state), id, path, identifier, filename);
  // A failed upload's error goes to the page as the answer, and success answers null.
  if (!sent.ok()) return std::move(sent).error();
  return nullptr;
}

Answer order_estimate_duration(Call& call, std::vector<std::string> identifiers) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto reply,
         order::order_estimate_duration(order::env_for(call.app(), state), identifiers));
  return json::write_record(reply);
}

// `folder_guid` stays empty when the page leaves out "folderGuid". The order code is answered as a
// JSON string.
Answer order_submit(Call& call, std::vector<order::OrderFileInput> files, std::string org_guid,
                    std::optional<std::string> folder_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto code,
         order::order_submit(order::env_for(call.app(), state), files, org_guid, folder_guid));
  return nlohmann::ordered_json(code);
}

// Each `bind` maps the quoted argument names, in order, onto the handler's parameters after
// `Call`. The page sends "orgGuid" and "folderGuid" in camelCase, while its other keys match the
// parameter names. Every row is `Mode::Task`, as every body here blocks its thread.
const CommandRow kOrderRows[] = {
    {.name = "order_pre_check", .mode = Mode::Task, .handler = bind<order_pre_check, "paths">},
    {.name = "order_prepare_audio",
     .mode = Mode::Task,
     .handler = bind<order_prepare_audio, "path">},
    {.name = "order_cleanup_extract",
     .mode = Mode::Task,
     .handler = bind<order_cleanup_extract, "path">},
    {.name = "order_upload_file",
     .mode = Mode::Task,
     .handler = bind<order_upload_file, "id", "path", "identifier", "filename">},
    {.name = "order_estimate_duration",
     .mode = Mode::Task,
     .handler = bind<order_estimate_duration, "identifiers">},
    {.name = "order_submit",
     .mode = Mode::Task,
     .handler = bind<order_submit, "files", "orgGuid", "folderGuid">},
};

}  // namespace

// The span points at the static table, so it stays valid for the whole run.
std::span<const CommandRow> order_rows() { return kOrderRows; }

}  // namespace mk::commands
