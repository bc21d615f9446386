/*
 * Wraps the backend's transcript endpoints for one recording. Each public call first passes its
 * ids through `id_segment` and stops on its error, then builds the path and sends through a local
 * helper. `read_get` and `read_post` read the whole reply and decode it under a parse label;
 * `send_post`, `send_post_json` and `send_delete` drop the reply unread, and `done` keeps only
 * their error. Every helper hands the send a lambda that builds the request from the client it is
 * given, so a resend after a token refresh rebuilds it from the same path and body.
 */
#include "api/transcripts.hpp"

#include <future>
#include <utility>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/conferences.hpp"
#include "api/ids.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace mk::api {
namespace {

// Logging target shared by the log lines of this file.
constexpr std::string_view kLog = "mirekoda_recorder::api::transcripts";

// The speeches of a long meeting, as the backend writes them: about 1.5 MB for three hours.
constexpr std::size_t kSpeechesMaxBytes = std::size_t{64} << 20;

// GETs `path` and reads the reply as one `T` (`max_body`: the cap of its body).
template <class T>
Result<T> read_get(const ApiClient& client, const std::string& path, std::string_view what,
                   std::size_t max_body = kRecordBodyMaxBytes) {
  // The lambda runs once per send, so a resend after a refresh builds a fresh GET with the same
  // cap; a body over `max_body` is not decoded here.
  MK_TRY(WholeReply reply, send_read_whole(client, [&](const ApiClient& c) {
           return std::move(c.get(path).max_body(max_body));
         }));
  // `what` becomes the prefix of the Internal parse error, for example "Parse error" in the speech
  // and speaker reads.
  return decode_reply<T>(reply, what);
}

// The edits below send with `send_unread`: their 2xx replies are not read.
Result<HttpResponse> send_post(const ApiClient& client, const std::string& path) {
  // `path` is captured by reference; it lives in the caller until `send_unread` returns, resends
  // included.
  return send_unread(client, [&path](const ApiClient& c) { return c.post(path); });
}

// The body text is built once by the caller, and each resend attaches that same text.
Result<HttpResponse> send_post_json(const ApiClient& client, const std::string& path,
                                    const std::string& body) {
  // Only the error of the send matters to callers; `update_speech_text` also logs the status of
  // the reply.
  return send_unread(client,
                     [&path, &body](const ApiClient& c) { return c.post(path).json_text(body); });
}

// POSTs `path` (with the JSON `body` when given) and reads the reply as one `T`.
template <class T>
Result<T> read_post(const ApiClient& client, const std::string& path, std::string_view what,
                    const std::optional<std::string>& body = std::nullopt) {
  // The body is attached only when given, so `restore_snapshot` sends a POST with no body at all.
  MK_TRY(WholeReply reply, send_read_whole(client, [&](const ApiClient& c) {
           RequestBuilder builder = c.post(path);
           if (body) builder.json_text(*body);
           return builder;
         }));
  // Same decoding as `read_get`, under the caller's label.
  return decode_reply<T>(reply, what);
}

// Used by `delete_speech`, `delete_speaker` and `delete_snapshot`, whose replies are dropped.
Result<HttpResponse> send_delete(const ApiClient& client, const std::string& path) {
  return send_unread(client, [&path](const ApiClient& c) { return c.delete_(path); });
}

// A call whose 2xx reply is dropped unread.
Status done(Result<HttpResponse> response) {
  // A failed send passes its error through unchanged; a 2xx reply is dropped.
  if (!response.ok()) return std::move(response).error();
  return {};
}

// A speaker name as the query takes it: at most 64 characters, every byte outside the unreserved
// set escaped, so "&", "=" or "#" in a name cannot break the query.
std::string prepared_name(std::string_view name) {
  // Cut before encoding, so the 64-character limit counts characters of the name, not escaped
  // bytes: "A&B" goes out as "A%26B".
  return percent::encode(truncate_chars(name, 64));
}

}  // namespace

// Walks forward one character per step with `utf8::next`, then cuts at the byte offset reached.
// For "héllo" with `count` 2 the offset ends at 3 (the "é" takes two bytes), giving "hé"; `count`
// 0 gives an empty string.
std::string truncate_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // The loop stops at the end of the text too, so a shorter text comes back whole.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) utf8::next(text, i);
  return std::string(text.substr(0, i));
}

Result<std::vector<models::Speech>> get_speeches(const ApiClient& client,
                                                 std::string_view conf_id) {
  // An id `id_segment` refuses ends the call before anything is sent.
  MK_TRY(std::string id, id_segment(conf_id));
  // Speeches get the larger cap, 64 << 20 = 67,108,864 bytes; the other reads keep the default
  // `kRecordBodyMaxBytes`.
  return read_get<std::vector<models::Speech>>(client, "/transcript/" + id + "/speeches",
                                               "Parse error", kSpeechesMaxBytes);
}

// Same route as `get_speeches`, under the default body cap.
Result<std::vector<models::Speaker>> get_speakers(const ApiClient& client,
                                                  std::string_view conf_id) {
  MK_TRY(std::string id, id_segment(conf_id));
  return read_get<std::vector<models::Speaker>>(client, "/transcript/" + id + "/speakers",
                                                "Parse error");
}

// Returns the speech the backend made, decoded from the whole reply.
Result<models::Speech> add_speech(const ApiClient& client, std::string_view conf_id,
                                  std::int64_t speaker_id,
                                  const std::optional<std::string>& prev_speech_uuid,
                                  const json::AnyValue& text) {
  // The uuid is drawn after the id check, so a refused id draws none.
  MK_TRY(std::string id, id_segment(conf_id));
  // Drawn once: the resend after a refresh must not make a second speech.
  std::string path = fmt::format("/transcript/{}/add_speech?speaker_id={}&speech_uuid={}", id,
                                 speaker_id, uuid::v4());
  // The previous uuid goes through `id_query_value` as a query value; an error from it ends the
  // call before any send.
  if (prev_speech_uuid) {
    MK_TRY(std::string prev, id_query_value(*prev_speech_uuid));
    path += "&prev_speech_uuid=" + prev;
  }
  // The log line carries the array size of `text`, not its content.
  MK_LOG_INFO(kLog, "API POST {} words={}", path, text.array_size());
  // The lambda captures `path` by reference, so every resend carries the same uuid.
  MK_TRY(WholeReply reply, send_read_whole(client, [&](const ApiClient& c) {
           return std::move(c.post(path).json_text(text.text()));
         }));
  // Logged before decoding, so the status shows even when the body then fails to parse.
  MK_LOG_INFO(kLog, "add_speech response: status={}", auth::status_text(reply.response.status));
  return decode_reply<models::Speech>(reply, "Parse error");
}

// Both ids are checked before the path is built, so a bad speech uuid sends nothing.
Status update_speech_text(const ApiClient& client, std::string_view conf_id,
                          std::string_view speech_uuid, const json::AnyValue& text) {
  MK_TRY(std::string id, id_segment(conf_id));
  MK_TRY(std::string speech, id_segment(speech_uuid));
  // The route shared with `change_speech_speaker`; here the new text goes as the JSON body instead
  // of a query.
  const std::string path = fmt::format("/transcript/{}/change_speech/{}", id, speech);
  MK_LOG_INFO(kLog, "API POST {} words={}", path, text.array_size());
  // A failed send returns its error; on success the response is only logged.
  MK_TRY(HttpResponse response, send_post_json(client, path, text.text()));
  MK_LOG_INFO(kLog, "update_speech_text response: status={}", auth::status_text(response.status));
  return {};
}

// Removes one speech; its reply is only logged.
Status delete_speech(const ApiClient& client, std::string_view conf_id,
                     std::string_view speech_uuid) {
  MK_TRY(std::string id, id_segment(conf_id));
  MK_TRY(std::string speech, id_segment(speech_uuid));
  const std::string path = fmt::format("/transcript/{}/speech/{}", id, speech);
  // The log line holds the full address: the client's base URL joined to the path.
  MK_LOG_INFO(kLog, "API DELETE {}{}", client.base_url(), path);
  MK_TRY(HttpResponse response, send_delete(client, path));
  MK_LOG_INFO(kLog, "delete_speech response: status={}", auth::status_text(response.status));
  return {};
}

// Moves a speech to another speaker.
Status change_speech_speaker(const ApiClient& client, std::string_view conf_id,
                             std::string_view speech_uuid, std::int64_t speaker_id) {
  MK_TRY(std::string id, id_segment(conf_id));
  MK_TRY(std::string speech, id_segment(speech_uuid));
  // The speaker id is an integer printed in decimal, so it needs no escaping in the query.
  return done(send_post(client, fmt::format("/transcript/{}/change_speech/{}?speaker_id={}", id,
                                            speech, speaker_id)));
}

// Creates a speaker and returns it as the backend wrote it.
Result<models::Speaker> add_speaker(const ApiClient& client, std::string_view conf_id,
                                    std::string_view name) {
  MK_TRY(std::string id, id_segment(conf_id));
  // The name goes through `prepared_name`, so it is cut and escaped before it enters the query.
  return read_post<models::Speaker>(
      client, fmt::format("/transcript/{}/add_speaker?name={}", id, prepared_name(name)),
      "Parse error");
}

// Renames a speaker; its reply is dropped.
Status rename_speaker(const ApiClient& client, std::string_view conf_id, std::int64_t speaker_id,
                      std::string_view name) {
  MK_TRY(std::string id, id_segment(conf_id));
  // Same name handling as `add_speaker`, with the speaker id as a path segment.
  return done(send_post(client, fmt::format("/transcript/{}/change_speaker/{}?name={}", id,
                                            speaker_id, prepared_name(name))));
}

// Removes a speaker; its reply is dropped.
Status delete_speaker(const ApiClient& client, std::string_view conf_id, std::int64_t speaker_id) {
  MK_TRY(std::string id, id_segment(conf_id));
  // The query always carries "force_delete=false"; this call has no way to send true.
  return done(send_delete(
      client, fmt::format("/transcript/{}/speaker/{}?force_delete=false", id, speaker_id)));
}

// Reads one page of a recording's snapshots.
Result<models::SnapshotsPage> get_snapshots(const ApiClient& client, std::string_view conf_id,
                                            std::uint32_t skip, std::uint32_t limit) {
  MK_TRY(std::string id, id_segment(conf_id));
  // `skip` and `limit` are passed through as given, with no range check here.
  return read_get<models::SnapshotsPage>(
      client, fmt::format("/transcript/{}/snapshots?skip={}&limit={}", id, skip, limit),
      "Parse snapshots error");
}

// Creates a snapshot, with an optional description.
Result<models::SnapshotOutput> create_snapshot(const ApiClient& client, std::string_view conf_id,
                                               const std::optional<std::string>& description) {
  MK_TRY(std::string id, id_segment(conf_id));
  // The body is serialized once before sending, so a resend after a refresh posts the same text.
  const std::string body =
      json::to_json_text(models::SnapshotCreateRequest{.description = description});
  // Read under the label "Parse snapshot error".
  return read_post<models::SnapshotOutput>(client, "/transcript/" + id + "/snapshots",
                                           "Parse snapshot error", body);
}

// Restores a snapshot and returns the snapshot record from the reply.
Result<models::SnapshotOutput> restore_snapshot(const ApiClient& client, std::string_view conf_id,
                                                std::string_view snapshot_guid) {
  MK_TRY(std::string id, id_segment(conf_id));
  // The snapshot guid is checked like the recording id before the path is built.
  MK_TRY(std::string guid, id_segment(snapshot_guid));
  // Sent with no body, since `read_post` gets none here.
  return read_post<models::SnapshotOutput>(
      client, fmt::format("/transcript/{}/snapshots/{}/restore", id, guid),
      "Parse restore snapshot error");
}

// Removes a snapshot; its reply is dropped.
Status delete_snapshot(const ApiClient& client, std::string_view conf_id,
                       std::string_view snapshot_guid) {
  MK_TRY(std::string id, id_segment(conf_id));
  MK_TRY(std::string guid, id_segment(snapshot_guid));
  // Any error from the send comes back through `done`; a 2xx reply is dropped.
  return done(send_delete(client, fmt::format("/transcript/{}/snapshots/{}", id, guid)));
}

// The reads of a group each get a thread of their own: every send blocks until its reply is in,
// and the caller's thread takes the recording itself.
ConferenceDetailsReads read_conference_details(const ApiClient& client, std::string_view conf_id) {
  // Owned copy of the id: the spawned thread holds a reference to it, and the `get` in the return
  // waits for that thread before `id` goes out of scope.
  const std::string id(conf_id);
  auto speakers =
      std::async(std::launch::async, [&client, &id] { return get_speakers(client, id); });
  // Runs on the caller's thread while the speakers read is in flight.
  auto conference = get_conference(client, id);
  // `speakers.get()` blocks until the other thread's read is done; each field keeps its own
  // success or error.
  return {.conference = std::move(conference), .speakers = speakers.get()};
}

// Same pattern as `read_conference_details`, with speeches added on a second thread.
TranscriptReads read_transcript_group(const ApiClient& client, std::string_view conf_id) {
  // Copied for the same reason: both threads reference `id` until their `get` calls return.
  const std::string id(conf_id);
  auto speeches =
      std::async(std::launch::async, [&client, &id] { return get_speeches(client, id); });
  auto speakers =
      std::async(std::launch::async, [&client, &id] { return get_speakers(client, id); });
  // The conference read overlaps the two thread reads; the result is built only after both `get`
  // calls return.
  auto conference = get_conference(client, id);
  return {
      .conference = std::move(conference), .speeches = speeches.get(), .speakers = speakers.get()};
}

}  // namespace mk::api
