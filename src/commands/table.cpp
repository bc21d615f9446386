/*
 * Joins every area's command rows into one table, built on the first call and kept for the rest of
 * the program's life.
 */
#include "commands/table.hpp"

#include <vector>

namespace mk::commands {

std::span<const CommandRow> all_rows() {
  // The language runs this initializer once even if several threads make the first call together.
  // Rows follow the order of the areas listed below, each area's rows in its own order.
  static const std::vector<CommandRow> rows = [] {
    std::vector<CommandRow> all;
    for (auto area :
         {crash_rows(),      busy_rows(),          debug_rows(),       calldetect_rows(),
          i18n_rows(),       auth_rows(),          recording_rows(),   recording_device_rows(),
          draft_rows(),      draft_sync_rows(),    order_rows(),       conference_rows(),
          transcript_rows(), report_rows(),        llm_rows(),         organization_rows(),
          folder_rows(),     notify_rows(),        overlay_rows(),     permission_rows(),
          update_rows(),     release_notes_rows(), feedback_rows(),    subscription_rows(),
          payment_rows(),    smart_report_rows(),  integration_rows(), mcp_rows()}) {
      all.insert(all.end(), area.begin(), area.end());
    }
    return all;
  }();
  return rows;
}

}  // namespace mk::commands
