// api/models/reports.hpp: a recording's AI reports and the options of the document export. A
// report in a list is a `ReportListItem` (api/models/library.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/models/library.hpp"
#include "core/json.hpp"
#include "core/json_any.hpp"

namespace mk::api::models {

// The reports list: the same four fields as the reports block of a recording read in full.
struct ReportsResponse {
  std::string report_status;
  std::vector<ReportListItem> reports;
  bool should_poll = false;
  std::optional<std::uint64_t> retry_after_ms;  // advice for the page only
};
MK_RECORD(ReportsResponse, MK_NULL_AS_DEFAULT(report_status), MK_DEFAULT(reports),
          MK_DEFAULT(should_poll), MK_FIELD(retry_after_ms))

// One report with its content.
struct Report {
  std::string guid;
  std::string status;
  std::string report_template_name;              // the page names an exported file after it
  std::optional<json::AnyValue> output_payload;  // null reads as none
};
MK_RECORD(Report, MK_NULL_AS_DEFAULT(guid), MK_NULL_AS_DEFAULT(status),
          MK_NULL_AS_DEFAULT(report_template_name), MK_FIELD(output_payload))

// The options of the document export; the initializers are the defaults for a missing key and
// for a missing or null `options` argument.
struct DocxExportOptions {
  bool timestamp = true;
  bool replica_numbering = false;
  bool partition_by_speakers = true;
  bool highlight_main_speaker = false;
  std::string version = "v2";
};
MK_RECORD(DocxExportOptions, MK_DEFAULT(timestamp), MK_DEFAULT(replica_numbering),
          MK_DEFAULT(partition_by_speakers), MK_DEFAULT(highlight_main_speaker),
          MK_DEFAULT(version))

}  // namespace mk::api::models
