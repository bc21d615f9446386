#include "mcp/settings.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::mcp::settings {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::mcp::settings";

// The system's text of a failed file operation, without the "IO error: " of `AppError::io`.
std::string io_text(const AppError& error) {
  std::string text = error.message();
  constexpr std::string_view kIoPrefix = "IO error: ";
  if (text.starts_with(kIoPrefix)) text.erase(0, kIoPrefix.size());
  return text;
}

}  // namespace

McpSettings McpSettings::load(const std::filesystem::path& file) {
  std::string text;
  if (fs::read_file(file, text) || !utf8::is_valid(text)) return {};
  auto read = json::read_value<McpSettings>(text);
  if (!read.ok()) {
    MK_LOG_WARN(kLog, "mcp_settings.json invalid, using defaults: {}", read.error().text());
    return {};
  }
  return std::move(read).value();
}

Status McpSettings::save(const std::filesystem::path& file) const {
  std::string bytes;
  try {
    bytes = json::write_record(*this).dump(2);
  } catch (const std::exception& e) {
    return AppError::internal(fmt::format("serialize mcp settings: {}", e.what()));
  }
  // Replaced whole, so a crash mid-save never leaves a file that loads as the defaults. Nothing
  // here is private: a new file gets the process's usual bits.
  auto st = fs::write_file_atomic(file, bytes, {.mode = 0666});
  if (!st.ok()) {
    return AppError::internal(fmt::format("write mcp settings: {}", io_text(st.error())));
  }
  return {};
}

}  // namespace mk::mcp::settings
