// commands/table.hpp: the system's command table.
//
// Each file of this folder holds the rows of one area and closes with its table; `all_rows` joins
// them. A new command is one row in its area's file; a new area is one function below and one
// line in table.cpp.
#pragma once

#include <span>

#include "commands/call.hpp"

namespace mk::commands {

// Every row, in one table built once. Any thread.
std::span<const CommandRow> all_rows();

// The rows of each area.
std::span<const CommandRow> crash_rows();             // crash.cpp
std::span<const CommandRow> busy_rows();              // busy.cpp
std::span<const CommandRow> debug_rows();             // debug.cpp
std::span<const CommandRow> calldetect_rows();        // calldetect.cpp
std::span<const CommandRow> i18n_rows();              // i18n.cpp
std::span<const CommandRow> auth_rows();              // auth.cpp
std::span<const CommandRow> recording_rows();         // recording.cpp
std::span<const CommandRow> recording_device_rows();  // recording_devices.cpp
std::span<const CommandRow> draft_rows();             // drafts.cpp
std::span<const CommandRow> draft_sync_rows();        // drafts_sync.cpp
std::span<const CommandRow> order_rows();             // order.cpp
std::span<const CommandRow> conference_rows();        // conferences.cpp
std::span<const CommandRow> transcript_rows();        // transcripts.cpp
std::span<const CommandRow> report_rows();            // reports.cpp
std::span<const CommandRow> llm_rows();               // llm.cpp
std::span<const CommandRow> organization_rows();      // organizations.cpp
std::span<const CommandRow> folder_rows();            // folders.cpp
std::span<const CommandRow> subscription_rows();      // subscription.cpp
std::span<const CommandRow> payment_rows();           // payment.cpp
std::span<const CommandRow> notify_rows();            // notify.cpp
std::span<const CommandRow> overlay_rows();           // overlay.cpp
std::span<const CommandRow> permission_rows();        // permissions.cpp
std::span<const CommandRow> update_rows();            // update.cpp
std::span<const CommandRow> release_notes_rows();     // release_notes.cpp
std::span<const CommandRow> feedback_rows();          // feedback.cpp
std::span<const CommandRow> smart_report_rows();      // smart_reports.cpp
std::span<const CommandRow> integration_rows();       // integrations.cpp
std::span<const CommandRow> mcp_rows();               // mcp.cpp

}  // namespace mk::commands
