#include "storage/draft.hpp"

#include <array>

#include "storage/local_json.hpp"

namespace mk::storage::drafts {
namespace {

using local_json::FieldReader;
using local_json::Json;
using OJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kStatusTexts = {"recorded", "uploading", "processing",
                                                          "completed", "failed"};
constexpr std::array<std::string_view, 5> kStatusLogTexts = {"Recorded", "Uploading", "Processing",
                                                             "Completed", "Failed"};

OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

Result<DraftStatus> read_status(const Json& v) {
  MK_TRY(std::string text, local_json::read_text(v));
  if (auto s = status_from_text(text)) return *s;
  return AppError::internal(fmt::format(
      "unknown variant `{}`, expected one of `recorded`, `uploading`, `processing`, `completed`, "
      "`failed`",
      text));
}

Result<DraftIntegrity> read_integrity(const Json& v) {
  MK_TRY(std::string text, local_json::read_text(v));
  if (text == "ok") return DraftIntegrity::Ok;
  if (text == "suspect") return DraftIntegrity::Suspect;
  return AppError::internal(fmt::format("unknown variant `{}`, expected `ok` or `suspect`", text));
}

Result<UploadState> read_upload(const Json& v) {
  UploadState u;
  FieldReader r(v, "struct UploadState");
  r.required("resumable_identifier", u.resumable_identifier);
  r.required("chunks_uploaded", u.chunks_uploaded);
  r.required("total_chunks", u.total_chunks);
  MK_TRY_STATUS(r.finish());
  return u;
}

}  // namespace

std::string_view status_text(DraftStatus status) {
  return kStatusTexts.at(static_cast<std::size_t>(status));
}

std::string_view status_log_text(DraftStatus status) {
  return kStatusLogTexts.at(static_cast<std::size_t>(status));
}

std::optional<DraftStatus> status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<DraftStatus>(i);
  }
  return std::nullopt;
}

std::string_view integrity_text(DraftIntegrity integrity) {
  return integrity == DraftIntegrity::Suspect ? "suspect" : "ok";
}

OJson to_json(const Draft& d) {
  OJson upload(nullptr);
  if (d.upload) {
    upload = OJson::object();
    upload["resumable_identifier"] = d.upload->resumable_identifier;
    upload["chunks_uploaded"] = OJson::array();
    for (auto n : d.upload->chunks_uploaded) upload["chunks_uploaded"].push_back(n);
    upload["total_chunks"] = d.upload->total_chunks;
  }
  OJson j = OJson::object();
  j["id"] = d.id;
  j["filename"] = d.filename;
  j["file_path"] = d.file_path;
  j["duration_ms"] = d.duration_ms;
  j["size_bytes"] = d.size_bytes;
  j["created_at"] = d.created_at;
  j["include_mic"] = d.include_mic;
  j["system_device_id"] = d.system_device_id;
  j["mic_device_id"] = d.mic_device_id;
  j["status"] = status_text(d.status);
  j["upload"] = std::move(upload);
  j["order_code"] = opt(d.order_code);
  j["conference_id"] = opt(d.conference_id);
  j["language"] = d.language;
  j["speakers_count"] = d.speakers_count;
  j["denoiser"] = d.denoiser;
  j["topic"] = d.topic;
  j["error"] = opt(d.error);
  j["declining_reason_code"] = opt(d.declining_reason_code);
  j["recovered"] = d.recovered;
  j["error_code"] = opt(d.error_code);
  j["recording_session_id"] = opt(d.recording_session_id);
  j["billing_source"] = opt(d.billing_source);
  j["integrity"] = integrity_text(d.integrity);
  j["target_org_guid"] = opt(d.target_org_guid);
  j["target_folder_guid"] = opt(d.target_folder_guid);
  return j;
}

OJson to_json(const LocalRecording& rec) {
  OJson j = OJson::object();
  j["draft_id"] = rec.draft_id;
  j["file_path"] = rec.file_path;
  return j;
}

OJson to_json(const IntegrityReport& report) {
  OJson j = OJson::object();
  j["recovered_orphans"] = report.recovered_orphans;
  j["missing_recordings"] = report.missing_recordings;
  j["fixed_paths"] = report.fixed_paths;
  j["removed_empty_dirs"] = report.removed_empty_dirs;
  return j;
}

namespace {
std::string compact(const OJson& j) {
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}
}  // namespace

std::string write_compact(const Draft& draft) { return compact(to_json(draft)); }

std::string write_compact(const std::vector<Draft>& drafts) {
  OJson list = OJson::array();
  for (const Draft& d : drafts) list.push_back(to_json(d));
  return compact(list);
}

std::string write_compact(const LocalRecording& rec) { return compact(to_json(rec)); }
std::string write_compact(const IntegrityReport& report) { return compact(to_json(report)); }

Result<std::string> write_pretty(const Draft& draft) {
  try {
    return to_json(draft).dump(2, ' ', false, OJson::error_handler_t::strict);
  } catch (const OJson::exception& e) {
    return AppError::json(e.what());
  }
}

std::string log_text(const IntegrityReport& r) {
  return fmt::format(
      "IntegrityReport {{ recovered_orphans: {}, missing_recordings: {}, fixed_paths: {}, "
      "removed_empty_dirs: {} }}",
      r.recovered_orphans, r.missing_recordings, r.fixed_paths, r.removed_empty_dirs);
}

bool is_draft_record_path(const std::vector<std::string>& path, std::size_t prefix) {
  if (path.size() == prefix) return true;
  return path.size() == prefix + 1 && path.back() == "upload";
}

Result<Draft> read_draft_value(const Json& v) {
  Draft d;
  FieldReader r(v, "struct Draft");
  r.required("id", d.id);
  r.required("filename", d.filename);
  r.required("file_path", d.file_path);
  r.required("duration_ms", d.duration_ms);
  r.required("size_bytes", d.size_bytes);
  r.required("created_at", d.created_at);
  r.required("include_mic", d.include_mic);
  r.required("system_device_id", d.system_device_id);
  r.required("mic_device_id", d.mic_device_id);
  r.required_with<DraftStatus>("status", d.status, read_status);
  r.optional_with<UploadState>("upload", d.upload, read_upload);
  r.optional("order_code", d.order_code);
  r.optional("conference_id", d.conference_id);
  r.required("language", d.language);
  r.required("speakers_count", d.speakers_count);
  r.required("denoiser", d.denoiser);
  r.required("topic", d.topic);
  r.optional("error", d.error);
  r.optional("declining_reason_code", d.declining_reason_code);
  r.defaulted("recovered", d.recovered);
  r.optional("error_code", d.error_code);
  r.optional("recording_session_id", d.recording_session_id);
  r.optional("billing_source", d.billing_source);
  r.defaulted_with<DraftIntegrity>("integrity", d.integrity, read_integrity);
  r.optional("target_org_guid", d.target_org_guid);
  r.optional("target_folder_guid", d.target_folder_guid);
  MK_TRY_STATUS(r.finish());
  return d;
}

Result<Draft> read_draft(std::string_view text) {
  MK_TRY(Json doc, local_json::parse_document(text, [](const local_json::KeyPath& p) {
           return is_draft_record_path(p, 0);
         }));
  return read_draft_value(doc);
}

}  // namespace mk::storage::drafts
