// The page's commands of the cloud MCP access: summary, connected apps, personal tokens, the
// instructions file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/integrations.hpp"
#include "commands/backend_read.hpp"
#include "commands/table.hpp"
#include "core/fs.hpp"
#include "core/granted_paths.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::integrations";

namespace cloud = api::integrations;

// The reply carries the plain token: it goes to the page and nowhere else.
Returns<cloud::PersonalTokenCreated> cloud_mcp_token_create(
    Call& call, std::string name, std::optional<std::uint32_t> expires_in_days) {
  MK_TRY(auto state, call.state());
  MK_TRY(cloud::PersonalTokenCreated created,
         cloud::mcp_token_create(*state->api_client, name, expires_in_days));
  return answer_record(created);
}

Answer cloud_mcp_token_revoke(Call& call, std::int64_t token_id) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(cloud::mcp_token_revoke(*state->api_client, token_id));
  return nullptr;
}

Answer cloud_mcp_connection_revoke(Call& call, std::int64_t grant_id) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(cloud::mcp_connection_revoke(*state->api_client, grant_id));
  return nullptr;
}

// Only where the user chose in the program's own save dialog, so the page cannot name a file;
// written whole through a private temporary file, so a failure leaves the old file as it was.
Answer cloud_mcp_save_instructions(Call&, std::string path, std::string content) {
  const auto target = granted_paths::resolve(path, granted_paths::Kind::Saved);
  if (!target) {
    MK_LOG_WARN(kLog,
                "cloud_mcp_save_instructions: refused, the path was not chosen in the save "
                "dialog");
    return AppError::api(ApiErrorCode("cloud_mcp.path_not_granted"));
  }
  MK_TRY_STATUS(fs::write_file_atomic(*target, content, {.mode = 0600}));
  MK_LOG_INFO(kLog, "cloud_mcp_save_instructions: файл записан");
  return nullptr;
}

const CommandRow kRows[] = {
    {.name = "cloud_mcp_summary",
     .mode = Mode::Task,
     .handler = bind<backend_read<&cloud::mcp_summary>>},
    {.name = "cloud_mcp_connections",
     .mode = Mode::Task,
     .handler = bind<backend_read<&cloud::mcp_connections>>},
    {.name = "cloud_mcp_tokens",
     .mode = Mode::Task,
     .handler = bind<backend_read<&cloud::mcp_tokens>>},
    {.name = "cloud_mcp_token_create",
     .mode = Mode::Task,
     .handler = bind<cloud_mcp_token_create, "name", "expiresInDays">},
    {.name = "cloud_mcp_token_revoke",
     .mode = Mode::Task,
     .handler = bind<cloud_mcp_token_revoke, "tokenId">},
    {.name = "cloud_mcp_connection_revoke",
     .mode = Mode::Task,
     .handler = bind<cloud_mcp_connection_revoke, "grantId">},
    {.name = "cloud_mcp_save_instructions",
     .mode = Mode::Task,
     .handler = bind<cloud_mcp_save_instructions, "path", "content">},
};

}  // namespace

std::span<const CommandRow> integration_rows() { return kRows; }

}  // namespace mk::commands
