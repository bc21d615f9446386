// api/transcripts.hpp: a recording's transcript: speeches, speakers and snapshots, and the reads
// the assistant tools run together.
//
// Every call blocks (the blocking pool) and goes through the send-with-refresh pattern. Recording
// ids, speech uuids and snapshot guids go into the path percent-encoded (an empty id, "." or ".."
// and control characters are refused as "api.invalid_identifier"); nothing else about them is
// checked.
//
//   MK_TRY(std::vector<models::Speech> speeches, api::get_speeches(client, conf_id));
//   MK_TRY(models::Speech added, api::add_speech(client, conf_id, 3, prev_uuid, text));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "api/models/transcript.hpp"
#include "core/error.hpp"
#include "core/json_any.hpp"

namespace mk::api {

// The first `count` characters (Unicode scalar values) of `text`; the whole text when shorter.
std::string truncate_chars(std::string_view text, std::size_t count);

// --- Reading -----------------------------------------------------------------------------------

// GET "/transcript/{}/speeches": the backend's list as it comes. Internal "Parse error: error
// decoding response body" when the body is not a JSON array of speeches.
Result<std::vector<models::Speech>> get_speeches(const ApiClient& client, std::string_view conf_id);
// GET "/transcript/{}/speakers"; the same parse error.
Result<std::vector<models::Speaker>> get_speakers(const ApiClient& client,
                                                  std::string_view conf_id);

// --- Speech edits ------------------------------------------------------------------------------

// POST "/transcript/{}/add_speech?speaker_id={}&speech_uuid={}[&prev_speech_uuid={}]" with `text`
// as the body; the new uuid is drawn once, so a resend after a refresh carries the same one.
// "&prev_speech_uuid=" is added whenever `prev_speech_uuid` is given, also when empty.
Result<models::Speech> add_speech(const ApiClient& client, std::string_view conf_id,
                                  std::int64_t speaker_id,
                                  const std::optional<std::string>& prev_speech_uuid,
                                  const json::AnyValue& text);
// POST "/transcript/{}/change_speech/{}" with `text` as the body; the reply is not read.
Status update_speech_text(const ApiClient& client, std::string_view conf_id,
                          std::string_view speech_uuid, const json::AnyValue& text);
// DELETE "/transcript/{}/speech/{}"; the reply is not read.
Status delete_speech(const ApiClient& client, std::string_view conf_id,
                     std::string_view speech_uuid);

// --- Speaker edits -----------------------------------------------------------------------------

// POST "/transcript/{}/change_speech/{}?speaker_id={}".
Status change_speech_speaker(const ApiClient& client, std::string_view conf_id,
                             std::string_view speech_uuid, std::int64_t speaker_id);
// POST "/transcript/{}/add_speaker?name={}": the name cut to 64 characters and percent-encoded.
// Internal "Parse error: error decoding response body" when the reply is not a speaker.
Result<models::Speaker> add_speaker(const ApiClient& client, std::string_view conf_id,
                                    std::string_view name);
// POST "/transcript/{}/change_speaker/{}?name={}", the name prepared as for `add_speaker`.
Status rename_speaker(const ApiClient& client, std::string_view conf_id, std::int64_t speaker_id,
                      std::string_view name);
// DELETE "/transcript/{}/speaker/{}?force_delete=false".
Status delete_speaker(const ApiClient& client, std::string_view conf_id, std::int64_t speaker_id);

// --- Snapshots ---------------------------------------------------------------------------------

// GET "/transcript/{}/snapshots?skip={}&limit={}". Internal "Parse snapshots error: ...".
Result<models::SnapshotsPage> get_snapshots(const ApiClient& client, std::string_view conf_id,
                                            std::uint32_t skip, std::uint32_t limit);
// POST "/transcript/{}/snapshots" with {"description": ...}. Internal "Parse snapshot error: ...".
Result<models::SnapshotOutput> create_snapshot(const ApiClient& client, std::string_view conf_id,
                                               const std::optional<std::string>& description);
// POST "/transcript/{}/snapshots/{}/restore". Internal "Parse restore snapshot error: ...".
Result<models::SnapshotOutput> restore_snapshot(const ApiClient& client, std::string_view conf_id,
                                                std::string_view snapshot_guid);
// DELETE "/transcript/{}/snapshots/{}"; any 2xx is success.
Status delete_snapshot(const ApiClient& client, std::string_view conf_id,
                       std::string_view snapshot_guid);

// --- Grouped reads of the assistant tools --------------------------------------------------------
//
// The reads of one group run at the same time, each on the client given (the assistant's copy
// made with `with_surface("mcp")`), and each keeps its own result: one failing changes nothing
// for the others. They meet a 498 each on their own; the client lets one refresh run and the
// others resend with its token.

struct ConferenceDetailsReads {
  Result<models::ConferenceFull> conference;
  Result<std::vector<models::Speaker>> speakers;
};

struct TranscriptReads {
  Result<models::ConferenceFull> conference;
  Result<std::vector<models::Speech>> speeches;
  Result<std::vector<models::Speaker>> speakers;
};

// `get_conference` and `get_speakers` together.
ConferenceDetailsReads read_conference_details(const ApiClient& client, std::string_view conf_id);
// `get_conference`, `get_speeches` and `get_speakers` together.
TranscriptReads read_transcript_group(const ApiClient& client, std::string_view conf_id);

}  // namespace mk::api
