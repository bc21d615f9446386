// The extraction commands: the scratch folder, the busy entry, the cleanup.
#include "commands/order/extract.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/granted_paths.hpp"
#include "media/scratch.hpp"
#include "rt/busy.hpp"
#include "rt/cancel.hpp"

namespace mk::commands::order {

namespace {
constexpr std::chrono::seconds kImportTtl{900};
constexpr std::chrono::seconds kKeepAlivePeriod{60};
}  // namespace

Result<media::audio_extractor::ExtractionResult> order_prepare_audio(const Env& env,
                                                                     const std::string& path) {
  namespace ax = media::audio_extractor;
  // What is extracted gets uploaded, so only a file the user chose may be read here.
  const auto source = granted_paths::resolve(path, granted_paths::Kind::Opened);
  if (!source) return AppError::api(ApiErrorCode("order.path_not_granted"));

  const std::filesystem::path scratch = media::scratch::scratch_dir(env.data_dir);
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  if (ec)
    return AppError::internal(fmt::format("Failed to create scratch dir: {}", os_error_text(ec)));

  rt::CancellationToken token;
  auto run = [&] { return ax::extract(*source, scratch, token); };
  ax::ExtractionResult result = [&] {
    if (!env.busy) return run();
    auto guard = busy::BusyGuard::begin(env.busy, busy::BusyKind::FileImport, kImportTtl, token);
    return guard.keep_alive_while(kKeepAlivePeriod, run);
  }();
  // A result that points at the source names it as the page does: a non-UTF-8 name stays in the
  // text the page was shown (and resolves to the same file again).
  if (result.action != ax::ExtractionAction::Extracted) result.new_path = path;
  return result;
}

void order_cleanup_extract(const Env& env, const std::string& path) {
  media::scratch::remove_extracted(path, media::scratch::scratch_dir(env.data_dir));
}

}  // namespace mk::commands::order
