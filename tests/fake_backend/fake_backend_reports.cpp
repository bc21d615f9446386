// The backend test server's state of reports and exports.
#include <mutex>
#include <string>
#include <utility>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

// Keeps canned answers for a recording's reports list, for single reports and for exports, all
// under mu_, and reads them back. Each setter overwrites whatever its key held. Single reports and
// per-report exports use the key "conf_id/report_id", so one export_answers_ map serves both
// recording-wide and per-report exports. Reading a list also counts one read toward finishing that
// recording's pending runs.
void FakeBackend::set_reports(const std::string& conf_id, std::string reports_json) {
  std::lock_guard lock(mu_);
  reports_lists_[conf_id] = std::move(reports_json);
}

void FakeBackend::set_report(const std::string& conf_id, const std::string& report_id,
                             std::string report_json) {
  std::lock_guard lock(mu_);
  reports_[conf_id + "/" + report_id] = std::move(report_json);
}

void FakeBackend::set_export(const std::string& conf_id, ExportAnswer answer) {
  std::lock_guard lock(mu_);
  export_answers_[conf_id] = std::move(answer);
}

void FakeBackend::set_report_export(const std::string& conf_id, const std::string& report_id,
                                    ExportAnswer answer) {
  std::lock_guard lock(mu_);
  export_answers_[conf_id + "/" + report_id] = std::move(answer);
}

// i * 131 on its own repeats every 256 bytes, and the (i >> 16) * 7 term shifts the pattern every
// 65536 bytes. For i = 1: (131 + 0 + 3) & 0xFF = 134.
char FakeBackend::export_byte(std::size_t i) {
  // Not periodic over a piece, so a piece out of place shows.
  return static_cast<char>((i * 131 + (i >> 16) * 7 + 3) & 0xFF);
}

std::optional<std::string> FakeBackend::reports_of(const std::string& conf_id) {
  // A library recording that never had a report has an empty list.
  const bool in_library = library_recording(conf_id).has_value();
  std::lock_guard lock(mu_);
  const auto it = reports_lists_.find(conf_id);
  if (it == reports_lists_.end()) {
    if (!in_library) return std::nullopt;
    return R"({"report_status":"completed","reports":[],"should_poll":false})";
  }
  // The copy is taken before the read is counted, so runs that this read finishes show as
  // completed only on the next read.
  std::string list = it->second;
  count_reports_read_locked(conf_id);
  return list;
}

std::optional<std::string> FakeBackend::report_of(const std::string& conf_id,
                                                  const std::string& report_id) const {
  std::lock_guard lock(mu_);
  const auto it = reports_.find(conf_id + "/" + report_id);
  if (it == reports_.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeBackend::ExportAnswer> FakeBackend::export_of(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = export_answers_.find(key);
  if (it == export_answers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mk::testing
