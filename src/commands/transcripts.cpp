// The page's commands of the recordings library: transcripts (speeches, speakers) and snapshots.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/transcripts.hpp"
#include "commands/table.hpp"
#include "core/json_any.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::conferences";

// The previous speech as the log shows it: None, or Some("uuid").
std::string prev_debug(const std::optional<std::string>& prev) {
  if (!prev) return "None";
  std::string out = "Some(\"";
  for (char c : *prev) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

Answer conference_speeches(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::Speech> speeches, api::get_speeches(*state->api_client, id));
  return answer_record(speeches);
}

Answer conference_speakers(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::Speaker> speakers, api::get_speakers(*state->api_client, id));
  return answer_record(speakers);
}

Answer transcript_add_speech(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto speaker_id, call.arg<std::int64_t>("speakerId"));
  MK_TRY(auto prev, call.arg<std::optional<std::string>>("prevSpeechUuid"));
  MK_TRY(auto text, call.arg<json::AnyValue>("text"));
  MK_TRY(auto state, call.state());
  // The words themselves stay out of the log: their size says enough.
  MK_LOG_INFO(kLog, "transcript_add_speech: conf={}, speaker={}, prev={}, text_bytes={}, words={}",
              id, speaker_id, prev_debug(prev), text.text().size(), text.array_size());
  auto added = api::add_speech(*state->api_client, id, speaker_id, prev, text);
  if (!added.ok()) {
    MK_LOG_ERROR(kLog, "transcript_add_speech: error: {}", added.error().message());
    return std::move(added).error();
  }
  MK_LOG_INFO(kLog, "transcript_add_speech: success, uuid={}", added->uuid);
  return answer_record(*added);
}

Answer transcript_update_speech_text(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto speech, call.arg<std::string>("speechUuid"));
  MK_TRY(auto text, call.arg<json::AnyValue>("text"));
  MK_TRY(auto state, call.state());
  MK_LOG_INFO(kLog, "transcript_update_speech_text: conf={}, speech={}", id, speech);
  auto done = api::update_speech_text(*state->api_client, id, speech, text);
  if (!done.ok()) {
    MK_LOG_ERROR(kLog, "transcript_update_speech_text: error: {}", done.error().message());
    return std::move(done).error();
  }
  MK_LOG_INFO(kLog, "transcript_update_speech_text: success");
  return nullptr;
}

Answer transcript_delete_speech(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto speech, call.arg<std::string>("speechUuid"));
  MK_TRY(auto state, call.state());
  MK_LOG_INFO(kLog, "transcript_delete_speech: conf={}, speech={}", id, speech);
  auto done = api::delete_speech(*state->api_client, id, speech);
  if (!done.ok()) {
    MK_LOG_ERROR(kLog, "transcript_delete_speech: error: {}", done.error().message());
    return std::move(done).error();
  }
  MK_LOG_INFO(kLog, "transcript_delete_speech: success");
  return nullptr;
}

Answer transcript_change_speech_speaker(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto speech, call.arg<std::string>("speechUuid"));
  MK_TRY(auto speaker_id, call.arg<std::int64_t>("speakerId"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::change_speech_speaker(*state->api_client, id, speech, speaker_id));
  return nullptr;
}

Answer transcript_add_speaker(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto name, call.arg<std::string>("name"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Speaker speaker, api::add_speaker(*state->api_client, id, name));
  return answer_record(speaker);
}

Answer transcript_rename_speaker(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto speaker_id, call.arg<std::int64_t>("speakerId"));
  MK_TRY(auto name, call.arg<std::string>("name"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::rename_speaker(*state->api_client, id, speaker_id, name));
  return nullptr;
}

Answer transcript_delete_speaker(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto speaker_id, call.arg<std::int64_t>("speakerId"));
  MK_TRY(auto state, call.state());
  MK_LOG_INFO(kLog, "transcript_delete_speaker: conf={}, speaker={}", id, speaker_id);
  auto done = api::delete_speaker(*state->api_client, id, speaker_id);
  if (!done.ok()) {
    MK_LOG_ERROR(kLog, "transcript_delete_speaker: error: {}", done.error().message());
    return std::move(done).error();
  }
  MK_LOG_INFO(kLog, "transcript_delete_speaker: success");
  return nullptr;
}

Answer snapshot_list(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto skip, call.arg<std::optional<std::uint32_t>>("skip"));
  MK_TRY(auto limit, call.arg<std::optional<std::uint32_t>>("limit"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::SnapshotsPage page,
         api::get_snapshots(*state->api_client, conf_id, skip.value_or(0), limit.value_or(50)));
  return answer_record(page);
}

Answer snapshot_create(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto description, call.arg<std::optional<std::string>>("description"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::SnapshotOutput snapshot,
         api::create_snapshot(*state->api_client, conf_id, description));
  return answer_record(snapshot);
}

Answer snapshot_restore(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto guid, call.arg<std::string>("snapshotGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::SnapshotOutput snapshot,
         api::restore_snapshot(*state->api_client, conf_id, guid));
  return answer_record(snapshot);
}

Answer snapshot_delete(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto guid, call.arg<std::string>("snapshotGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_snapshot(*state->api_client, conf_id, guid));
  return nullptr;
}

const CommandRow kTranscriptRows[] = {
    {.name = "conference_speeches", .mode = Mode::Task, .handler = conference_speeches},
    {.name = "conference_speakers", .mode = Mode::Task, .handler = conference_speakers},
    {.name = "transcript_add_speech", .mode = Mode::Task, .handler = transcript_add_speech},
    {.name = "transcript_update_speech_text",
     .mode = Mode::Task,
     .handler = transcript_update_speech_text},
    {.name = "transcript_delete_speech", .mode = Mode::Task, .handler = transcript_delete_speech},
    {.name = "transcript_change_speech_speaker",
     .mode = Mode::Task,
     .handler = transcript_change_speech_speaker},
    {.name = "transcript_add_speaker", .mode = Mode::Task, .handler = transcript_add_speaker},
    {.name = "transcript_rename_speaker", .mode = Mode::Task, .handler = transcript_rename_speaker},
    {.name = "transcript_delete_speaker", .mode = Mode::Task, .handler = transcript_delete_speaker},
    {.name = "snapshot_list", .mode = Mode::Task, .handler = snapshot_list},
    {.name = "snapshot_create", .mode = Mode::Task, .handler = snapshot_create},
    {.name = "snapshot_restore", .mode = Mode::Task, .handler = snapshot_restore},
    {.name = "snapshot_delete", .mode = Mode::Task, .handler = snapshot_delete},
};

}  // namespace

std::span<const CommandRow> transcript_rows() { return kTranscriptRows; }

}  // namespace mk::commands
