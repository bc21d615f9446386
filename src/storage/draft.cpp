/*
 * Maps draft statuses and integrity values to texts through two tables that follow the enum order.
 * It routes each JSON form (compact, pretty, log and read) to the generic record helpers of
 * core/json.
 */
#include "storage/draft.hpp"

#include <array>

namespace mk::storage::drafts {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kStatusTexts = {"recorded", "uploading", "processing",
                                                          "completed", "failed"};
constexpr std::array<std::string_view, 5> kStatusLogTexts = {"Recorded", "Uploading", "Processing",
                                                             "Completed", "Failed"};

}  // namespace

std::string_view status_text(DraftStatus status) {
  // `at` throws std::out_of_range for a value outside the five enumerators instead of reading past
  // the table.
  return kStatusTexts.at(static_cast<std::size_t>(status));
}

std::string_view status_log_text(DraftStatus status) {
  return kStatusLogTexts.at(static_cast<std::size_t>(status));
}

std::optional<DraftStatus> status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    // The index equals the enum value because the table follows the declaration order Recorded = 0
    // to Failed = 4; "processing" is found at index 2 and gives Processing. The match is exact, so
    // "Completed" gives none.
    if (kStatusTexts[i] == text) return static_cast<DraftStatus>(i);
  }
  return std::nullopt;
}

std::string_view integrity_text(DraftIntegrity integrity) {
  return integrity == DraftIntegrity::Suspect ? "suspect" : "ok";
}

std::string write_compact(const Draft& draft) { return json::to_json_text(draft); }
std::string write_compact(const std::vector<Draft>& drafts) { return json::to_json_text(drafts); }
std::string write_compact(const LocalRecording& rec) { return json::to_json_text(rec); }
std::string write_compact(const IntegrityReport& report) { return json::to_json_text(report); }

Result<std::string> write_pretty(const Draft& draft) {
  try {
    // The strict error handler makes the dump throw on invalid UTF-8 instead of replacing it, and
    // the catch turns that into a JSON error result.
    return json::write_record(draft).dump(2, ' ', false, OJson::error_handler_t::strict);
  } catch (const OJson::exception& e) {
    return AppError::json(e.what());
  }
}

std::string log_text(const IntegrityReport& report) { return json::debug_text(report); }

Result<Draft> read_draft(std::string_view text) { return json::read_stored_record<Draft>(text); }

}  // namespace mk::storage::drafts
