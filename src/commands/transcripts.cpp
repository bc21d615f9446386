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

// The target under which every log line in this file is written, the snapshot handlers' lines
// included.
constexpr std::string_view kLog = "mirekoda_recorder::commands::conferences";

// The previous speech as the log shows it: None, or Some("uuid").
std::string prev_debug(const std::optional<std::string>& prev) {
  // An absent previous speech is written as the bare word None, so it cannot be confused with any
  // present value, which always comes out quoted inside Some(...).
  if (!prev) return "None";
  std::string out = "Some(\"";
  for (char c : *prev) {
    // Quotes and backslashes get a backslash in front, so the quoted form stays unambiguous: an id
    // a"b is logged as Some("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// Fetches the speeches of conference `id` through the state's shared API client. A failed state
// lookup or a failed request ends the command with that error, so the page gets a record only on
// success.
Returns<std::vector<api::models::Speech>> conference_speeches(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::Speech> speeches, api::get_speeches(*state->api_client, id));
  return answer_record(speeches);
}

// Same path as conference_speeches, for the conference's speakers.
Returns<std::vector<api::models::Speaker>> conference_speakers(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::Speaker> speakers, api::get_speakers(*state->api_client, id));
  return answer_record(speakers);
}

// Adds a speech by `speaker_id` to conference `id`. It passes `prev` (the page's prevSpeechUuid)
// and the text through to the API unchanged, and answers with the created speech as a record.
Returns<api::models::Speech> transcript_add_speech(Call& call, std::string id,
                                                   std::int64_t speaker_id,
                                                   std::optional<std::string> prev,
                                                   json::AnyValue text) {
  MK_TRY(auto state, call.state());
  // The words themselves stay out of the log: their size says enough.
  MK_LOG_INFO(kLog, "transcript_add_speech: conf={}, speaker={}, prev={}, text_bytes={}, words={}",
              id, speaker_id, prev_debug(prev), text.text().size(), text.array_size());
  // The result is checked by hand rather than through MK_TRY, so that both the failure and the
  // success can be logged before the answer goes back.
  auto added = api::add_speech(*state->api_client, id, speaker_id, prev, text);
  if (!added.ok()) {
    MK_LOG_ERROR(kLog, "transcript_add_speech: error: {}", added.error().message());
    // The request's own error becomes the command's answer, moved out of the result after its
    // message has been logged.
    return std::move(added).error();
  }
  // The created speech's uuid is logged, so later update or delete lines in the log can be matched
  // to it.
  MK_LOG_INFO(kLog, "transcript_add_speech: success, uuid={}", added->uuid);
  return answer_record(*added);
}

// Replaces the text of speech `speech` in conference `id`. Only the two ids are logged, never the
// text, and success is answered with null because there is no record to return.
Answer transcript_update_speech_text(Call& call, std::string id, std::string speech,
                                     json::AnyValue text) {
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

// Deletes one speech, logging its ids before the request and the outcome after it; success is
// answered with null.
Answer transcript_delete_speech(Call& call, std::string id, std::string speech) {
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

// Moves a speech to another speaker. Unlike its neighbours this logs nothing: MK_TRY_STATUS hands
// any failure straight back as the answer.
Answer transcript_change_speech_speaker(Call& call, std::string id, std::string speech,
                                        std::int64_t speaker_id) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::change_speech_speaker(*state->api_client, id, speech, speaker_id));
  return nullptr;
}

// Creates a speaker called `name` in conference `id` and answers with the record the API returns.
Returns<api::models::Speaker> transcript_add_speaker(Call& call, std::string id, std::string name) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Speaker speaker, api::add_speaker(*state->api_client, id, name));
  return answer_record(speaker);
}

// Renames speaker `speaker_id`; a failure is returned as is, and success is answered with null.
Answer transcript_rename_speaker(Call& call, std::string id, std::int64_t speaker_id,
                                 std::string name) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::rename_speaker(*state->api_client, id, speaker_id, name));
  return nullptr;
}

// Deletes speaker `speaker_id` from conference `id`, with the same before-and-after logging as
// transcript_delete_speech.
Answer transcript_delete_speaker(Call& call, std::string id, std::int64_t speaker_id) {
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

// Lists one page of a conference's snapshots. An absent `skip` becomes 0 and an absent `limit`
// becomes 50, so a call with neither asks for (0, 50), and skip 100 with no limit asks for (100,
// 50).
Returns<api::models::SnapshotsPage> snapshot_list(Call& call, std::string conf_id,
                                                  std::optional<std::uint32_t> skip,
                                                  std::optional<std::uint32_t> limit) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::SnapshotsPage page,
         api::get_snapshots(*state->api_client, conf_id, skip.value_or(0), limit.value_or(50)));
  return answer_record(page);
}

// Creates a snapshot of conference `conf_id`; an absent description is passed on as absent, not as
// an empty text.
Returns<api::models::SnapshotOutput> snapshot_create(Call& call, std::string conf_id,
                                                     std::optional<std::string> description) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::SnapshotOutput snapshot,
         api::create_snapshot(*state->api_client, conf_id, description));
  return answer_record(snapshot);
}

// Restores snapshot `guid` and answers with the snapshot record the API returns for it.
Returns<api::models::SnapshotOutput> snapshot_restore(Call& call, std::string conf_id,
                                                      std::string guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::SnapshotOutput snapshot,
         api::restore_snapshot(*state->api_client, conf_id, guid));
  return answer_record(snapshot);
}

// Deletes snapshot `guid`; success is answered with null.
Answer snapshot_delete(Call& call, std::string conf_id, std::string guid) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_snapshot(*state->api_client, conf_id, guid));
  return nullptr;
}

// The command table. Each row ties a name the page invokes to a handler, and the quoted argument
// names map, in order, onto the handler's parameters after Call. For example,
// transcript_add_speech maps id, speakerId, prevSpeechUuid and text onto id, speaker_id, prev and
// text. Every row here runs in Mode::Task.
const CommandRow kTranscriptRows[] = {
    {.name = "conference_speeches", .mode = Mode::Task, .handler = bind<conference_speeches, "id">},
    {.name = "conference_speakers", .mode = Mode::Task, .handler = bind<conference_speakers, "id">},
    {.name = "transcript_add_speech",
     .mode = Mode::Task,
     .handler = bind<transcript_add_speech, "id", "speakerId", "prevSpeechUuid", "text">},
    {.name = "transcript_update_speech_text",
     .mode = Mode::Task,
     .handler = bind<transcript_update_speech_text, "id", "speechUuid", "text">},
    {.name = "transcript_delete_speech",
     .mode = Mode::Task,
     .handler = bind<transcript_delete_speech, "id", "speechUuid">},
    {.name = "transcript_change_speech_speaker",
     .mode = Mode::Task,
     .handler = bind<transcript_change_speech_speaker, "id", "speechUuid", "speakerId">},
    {.name = "transcript_add_speaker",
     .mode = Mode::Task,
     .handler = bind<transcript_add_speaker, "id", "name">},
    {.name = "transcript_rename_speaker",
     .mode = Mode::Task,
     .handler = bind<transcript_rename_speaker, "id", "speakerId", "name">},
    {.name = "transcript_delete_speaker",
     .mode = Mode::Task,
     .handler = bind<transcript_delete_speaker, "id", "speakerId">},
    {.name = "snapshot_list",
     .mode = Mode::Task,
     .handler = bind<snapshot_list, "confId", "skip", "limit">},
    {.name = "snapshot_create",
     .mode = Mode::Task,
     .handler = bind<snapshot_create, "confId", "description">},
    {.name = "snapshot_restore",
     .mode = Mode::Task,
     .handler = bind<snapshot_restore, "confId", "snapshotGuid">},
    {.name = "snapshot_delete",
     .mode = Mode::Task,
     .handler = bind<snapshot_delete, "confId", "snapshotGuid">},
};

}  // namespace

// The table is a namespace-scope array, so the span stays valid for the whole life of the program.
std::span<const CommandRow> transcript_rows() { return kTranscriptRows; }

}  // namespace mk::commands
