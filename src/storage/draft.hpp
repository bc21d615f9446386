// storage/draft.hpp: the draft record — one recording kept on the local disk from the moment it
// is stopped until the backend has processed it — and its JSON forms.
//
// A `Draft` is stored as "meta.json" (the pretty form, 2-space indent, no trailing newline), sent
// to the page in the compact form, and read back by strict rules (see `read_draft`). Every JSON
// form carries all 26 keys in declaration order; an absent optional value is written as null.
//
//   MK_TRY(std::string bytes, write_pretty(draft));     // meta.json
//   MK_TRY(Draft d, read_draft(text));                  // error text names the cause
//
// Plain values; copying a draft copies everything. No locks, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::storage::drafts {

// Where a draft stands on its way to the backend. The values are part of the file format.
enum class DraftStatus : std::uint8_t { Recorded = 0, Uploading, Processing, Completed, Failed };

// "recorded", "uploading", ...: what every JSON form carries.
std::string_view status_text(DraftStatus status);
// "Recorded", "Uploading", ...: how log lines print a status.
std::string_view status_log_text(DraftStatus status);
// The status of a JSON text, exactly as written (lower case), or none.
std::optional<DraftStatus> status_from_text(std::string_view text);

// Whether the recording file looked complete when the draft was made.
enum class DraftIntegrity : std::uint8_t { Ok = 0, Suspect = 1 };
std::string_view integrity_text(DraftIntegrity integrity);

// Progress of the resumable upload.
struct UploadState {
  std::string resumable_identifier;
  std::vector<std::uint32_t> chunks_uploaded;  // chunk numbers the backend holds, in arrival order
  std::uint32_t total_chunks = 0;

  friend bool operator==(const UploadState&, const UploadState&) = default;
};

// Draft: the 26 fields, in the order of every JSON form.
struct Draft {
  std::string id;         // also the name of the draft's folder
  std::string filename;   // shown to the user; "{id}.mp3" until the file is renamed
  std::string file_path;  // full path of the recording; meta.json lies beside it
  std::uint64_t duration_ms = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t created_at = 0;  // unix seconds
  bool include_mic = false;
  std::string system_device_id;
  std::string mic_device_id;
  DraftStatus status = DraftStatus::Recorded;
  std::optional<UploadState> upload;
  std::optional<std::string> order_code;
  std::optional<std::string> conference_id;
  std::string language;
  std::int32_t speakers_count = 0;
  std::int32_t denoiser = 0;
  std::string topic;
  std::optional<std::string> error;
  std::optional<std::string> declining_reason_code;
  bool recovered = false;  // rebuilt by the integrity check from a recording without a record
  std::optional<std::string> error_code;
  std::optional<std::string> recording_session_id;
  std::optional<std::string> billing_source;
  DraftIntegrity integrity = DraftIntegrity::Ok;
  std::optional<std::string> target_org_guid;
  std::optional<std::string> target_folder_guid;

  friend bool operator==(const Draft&, const Draft&) = default;
};

// The local audio file of a backend recording.
struct LocalRecording {
  std::string draft_id;
  std::string file_path;

  friend bool operator==(const LocalRecording&, const LocalRecording&) = default;
};

// What one run of the integrity check did.
struct IntegrityReport {
  std::uint32_t recovered_orphans = 0;
  std::uint32_t missing_recordings = 0;
  std::uint32_t fixed_paths = 0;
  std::uint32_t removed_empty_dirs = 0;

  friend bool operator==(const IntegrityReport&, const IntegrityReport&) = default;
};

// The JSON value of each record, keys in declaration order. Texts that are not UTF-8 make the
// dump (not this call) fail.
nlohmann::ordered_json to_json(const Draft& draft);
nlohmann::ordered_json to_json(const LocalRecording& rec);
nlohmann::ordered_json to_json(const IntegrityReport& report);

// Compact form: no whitespace anywhere. Invalid UTF-8 in a text becomes U+FFFD (the page's copy).
std::string write_compact(const Draft& draft);
std::string write_compact(const std::vector<Draft>& drafts);
std::string write_compact(const LocalRecording& rec);
std::string write_compact(const IntegrityReport& report);

// Pretty form, the bytes of meta.json. Fails with "JSON error: {}" when a text is not UTF-8.
Result<std::string> write_pretty(const Draft& draft);

// The log form: "IntegrityReport { recovered_orphans: 1, missing_recordings: 0, ... }".
std::string log_text(const IntegrityReport& report);

// Reads a whole meta.json text (only whitespace may follow the object). On failure the error is
// Internal with the reader's text: "missing field `status`", "duplicate field `id`", ...
Result<Draft> read_draft(std::string_view text);
// Reads a draft from an already parsed value (an element of the legacy drafts list).
Result<Draft> read_draft_value(const nlohmann::json& value);

// True for the objects of a draft document whose keys may not repeat; `prefix` is the key path
// of the draft object itself (empty for meta.json).
bool is_draft_record_path(const std::vector<std::string>& path, std::size_t prefix);

}  // namespace mk::storage::drafts

template <>
struct fmt::formatter<mk::storage::drafts::DraftStatus> : fmt::formatter<std::string_view> {
  auto format(mk::storage::drafts::DraftStatus s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(mk::storage::drafts::status_log_text(s), ctx);
  }
};
