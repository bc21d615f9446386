// storage/draft.hpp: the draft record — one recording kept on the local disk from the moment it
// is stopped until the backend has processed it — and its JSON forms.
//
// A `Draft` is stored as "meta.json" (the pretty form, 2-space indent, no trailing newline), sent
// to the page in the compact form, and read back by strict rules (see `read_draft`). Each record
// is declared once, by its field table below; every JSON form carries all 26 keys in declaration
// order, and an absent optional value is written as null.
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
#include "core/json.hpp"

namespace mk::storage::drafts {

// Where a draft stands on its way to the backend. The values are part of the file format.
enum class DraftStatus : std::uint8_t { Recorded = 0, Uploading, Processing, Completed, Failed };
MK_ENUM(DraftStatus, MK_VARIANT(Recorded, "recorded"), MK_VARIANT(Uploading, "uploading"),
        MK_VARIANT(Processing, "processing"), MK_VARIANT(Completed, "completed"),
        MK_VARIANT(Failed, "failed"))

// "recorded", "uploading", ...: what every JSON form carries.
std::string_view status_text(DraftStatus status);
// "Recorded", "Uploading", ...: how log lines print a status.
std::string_view status_log_text(DraftStatus status);
// The status of a JSON text, exactly as written (lower case), or none.
std::optional<DraftStatus> status_from_text(std::string_view text);

// Whether the recording file looked complete when the draft was made.
enum class DraftIntegrity : std::uint8_t { Ok = 0, Suspect = 1 };
MK_ENUM(DraftIntegrity, MK_VARIANT(Ok, "ok"), MK_VARIANT(Suspect, "suspect"))
std::string_view integrity_text(DraftIntegrity integrity);

// Progress of the resumable upload.
struct UploadState {
  std::string resumable_identifier;
  std::vector<std::uint32_t> chunks_uploaded;  // chunk numbers the backend holds, in arrival order
  std::uint32_t total_chunks = 0;

  friend bool operator==(const UploadState&, const UploadState&) = default;
};
MK_RECORD(UploadState, MK_FIELD(resumable_identifier), MK_FIELD(chunks_uploaded),
          MK_FIELD(total_chunks))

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
// Optional members: a missing key or null is no value. MK_DEFAULT: a missing key keeps the
// initializer, null is refused. The status and the integrity are read by name only.
MK_RECORD(Draft, MK_FIELD(id), MK_FIELD(filename), MK_FIELD(file_path), MK_FIELD(duration_ms),
          MK_FIELD(size_bytes), MK_FIELD(created_at), MK_FIELD(include_mic),
          MK_FIELD(system_device_id), MK_FIELD(mic_device_id),
          MK_FIELD(status).read_with(json::by_name<DraftStatus>), MK_FIELD(upload),
          MK_FIELD(order_code), MK_FIELD(conference_id), MK_FIELD(language),
          MK_FIELD(speakers_count), MK_FIELD(denoiser), MK_FIELD(topic), MK_FIELD(error),
          MK_FIELD(declining_reason_code), MK_DEFAULT(recovered), MK_FIELD(error_code),
          MK_FIELD(recording_session_id), MK_FIELD(billing_source),
          MK_DEFAULT(integrity).read_with(json::by_name<DraftIntegrity>), MK_FIELD(target_org_guid),
          MK_FIELD(target_folder_guid))

// The local audio file of a backend recording.
struct LocalRecording {
  std::string draft_id;
  std::string file_path;

  friend bool operator==(const LocalRecording&, const LocalRecording&) = default;
};
MK_RECORD(LocalRecording, MK_FIELD(draft_id), MK_FIELD(file_path))

// What one run of the integrity check did.
struct IntegrityReport {
  std::uint32_t recovered_orphans = 0;
  std::uint32_t missing_recordings = 0;
  std::uint32_t fixed_paths = 0;
  std::uint32_t removed_empty_dirs = 0;

  friend bool operator==(const IntegrityReport&, const IntegrityReport&) = default;
};
MK_RECORD(IntegrityReport, MK_FIELD(recovered_orphans), MK_FIELD(missing_recordings),
          MK_FIELD(fixed_paths), MK_FIELD(removed_empty_dirs))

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
// Internal with the reader's text and place: "missing field `status` at line 27 column 1",
// "duplicate field `id` at line 2 column 6", "parse error: EOF while parsing an object at ...".
Result<Draft> read_draft(std::string_view text);

}  // namespace mk::storage::drafts

template <>
struct fmt::formatter<mk::storage::drafts::DraftStatus> : fmt::formatter<std::string_view> {
  auto format(mk::storage::drafts::DraftStatus s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(mk::storage::drafts::status_log_text(s), ctx);
  }
};
