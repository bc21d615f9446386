// The page's transcript and snapshot commands, through their table rows, against the backend test
// server: what the page receives, the argument rules, what reaches the backend (paths, queries,
// bodies), the state the edits leave there, the errors and the log lines.
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/models/transcript.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/transcript_gen.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Log target names that LogCapture filters by in messages_from. Command lines are expected under
// the conferences target and API lines under the transcripts target, even for the transcript
// commands.
constexpr std::string_view kCommandsLog = "mirekoda_recorder::commands::conferences";
constexpr std::string_view kApiLog = "mirekoda_recorder::api::transcripts";

// Seeded speeches for c1, each testing one read rule: an extra key the read drops, whole
// timestamps, a text object with members out of order, and a text that is a nested array.
const char* const kSpeeches = R"([
  {"id":1,"speaker_id":1,"timestamp":0,"uuid":"s-1","text":"Hello","extra":{"x":[1,2]}},
  {"id":2,"speaker_id":2,"timestamp":12.5,"uuid":"s-2","text":{"b":1,"a":2}},
  {"id":3,"speaker_id":1,"timestamp":30,"uuid":"s-3","text":[[0,1,0.9,"one"],[1,2,0.8,"two"]]}
])";
// Seeded speakers: a color key the read drops, one speaker with no icon key and one with icon
// null. Both of the last two read back as icon null.
const char* const kSpeakers = R"([
  {"id":1,"name":"Anna","icon":"a.png","color":"red"},
  {"id":2,"name":"Boris"},
  {"id":3,"name":"Idle","icon":null}
])";

// The run, backend_ and pair_ members come from BackendCommandsTest; this fixture only seeds c1
// and adds helpers.
class TranscriptsCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  // Every test starts with c1 holding three speeches and three speakers. Counts checked later in a
  // test (4, 3, 2 and so on) are reckoned from these.
  void SetUp() override { backend_.set_transcript("c1", kSpeeches, kSpeakers); }

  // The one request the backend saw since the last reset (its target and body).
  testing::SeenRequest only_request() {
    const auto seen = backend_.requests();
    EXPECT_EQ(seen.size(), 1u);
    // The count check is EXPECT so the test goes on. On no request, a default SeenRequest comes
    // back, so later target or body comparisons fail instead of reading past the end.
    return seen.empty() ? testing::SeenRequest{} : seen.back();
  }

  // One string for values, errors and refusals, so EXPECT_EQ and failure messages show any kind of
  // answer. The "error " and "refusal " prefixes keep them from matching a value's text.
  static std::string text_of(const Answer& a) {
    if (a.is_value()) return mk::json::dump_compact(a.value());
    if (a.is_error()) return "error " + a.error().debug();
    return "refusal " + a.refusal().text;
  }

  // Captures for the whole test; tests call clear() before each action whose lines they count or
  // list.
  testing::LogCapture logs_;
};

TEST_F(TranscriptsCommandsTest, ReadsGiveTheRecordsInTheWritersForm) {
  Answer speeches = run("conference_speeches", R"({"id":"c1"})");
  // Keys the backend adds are dropped, whole timestamps gain ".0", the text keeps its value with
  // object members in ascending order.
  EXPECT_EQ(text_of(speeches),
            R"([{"id":1,"speaker_id":1,"timestamp":0.0,"uuid":"s-1","text":"Hello"},)"
            R"({"id":2,"speaker_id":2,"timestamp":12.5,"uuid":"s-2","text":{"a":2,"b":1}},)"
            R"({"id":3,"speaker_id":1,"timestamp":30.0,"uuid":"s-3",)"
            R"("text":[[0,1,0.9,"one"],[1,2,0.8,"two"]]}])");
  // Speakers come back with id, name and icon in that order. The color is dropped, and a missing
  // icon becomes null.
  Answer speakers = run("conference_speakers", R"({"id":"c1"})");
  EXPECT_EQ(text_of(speakers), R"([{"id":1,"name":"Anna","icon":"a.png"},)"
                               R"({"id":2,"name":"Boris","icon":null},)"
                               R"({"id":3,"name":"Idle","icon":null}])");

  // An empty transcript is a value, not an error, for both reads.
  backend_.set_transcript("empty", "[]", "[]");
  EXPECT_EQ(text_of(run("conference_speeches", R"({"id":"empty"})")), "[]");
  EXPECT_EQ(text_of(run("conference_speakers", R"({"id":"empty"})")), "[]");
}

TEST_F(TranscriptsCommandsTest, ReadErrors) {
  // Bodies that are not an array of the records.
  for (const char* command : {"conference_speeches", "conference_speakers"}) {
    // null and {} are not arrays, "" is no JSON, [{"id":1}] lacks record fields, and "[] x" has
    // trailing text. All five give the same generic parse error. The prefix "/transcript/c1/"
    // covers both the speeches and the speakers path.
    for (const char* body : {"null", "{}", "", R"([{"id":1}])", "[] x"}) {
      SCOPED_TRACE(std::string(command) + " " + body);
      backend_.fail_next(200, 1, "/transcript/c1/", body);
      Answer a = run(command, R"({"id":"c1"})");
      ASSERT_TRUE(a.is_error()) << text_of(a);
      EXPECT_EQ(a.error().code(), "generic");
      EXPECT_EQ(a.error().message(), "Parse error: error decoding response body");
    }
  }

  // An unknown recording: the generic status error with the backend's body.
  Answer unknown = run("conference_speeches", R"({"id":"nope"})");
  // A recording the backend lacks is a 404, surfaced as api.http_error. The status is a string
  // parameter, and the backend's body is kept in the error.
  ASSERT_TRUE(unknown.is_error());
  const json page = unknown.error().to_json();
  EXPECT_EQ(page["code"], "api.http_error");
  EXPECT_EQ(page["params"]["status"], "404");
  EXPECT_NE(page["params"]["body"].get<std::string>().find("item_not_found"), std::string::npos);

  // Refused by the shell before anything is sent.
  backend_.reset_observations();
  // Missing id, null id, a numeric id, and confId (the snapshot commands' key) are all caught by
  // argument parsing. The refusal text names the bad key.
  for (const char* args : {"{}", R"({"id":null})", R"({"id":7})", R"({"confId":"c1"})"}) {
    SCOPED_TRACE(args);
    Answer a = run("conference_speakers", args);
    ASSERT_TRUE(a.is_refusal()) << text_of(a);
    EXPECT_TRUE(a.refusal().text.starts_with("invalid args `id` for command `conference_speakers`"))
        << a.refusal().text;
  }
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(TranscriptsCommandsTest, IdentifiersArePercentEncodedAndControlCharactersRefused) {
  // The call is expected to error because no such recording exists; only the target it produced is
  // checked.
  backend_.reset_observations();
  // "/" and "?" cannot reach another path or add a query: the id stays one path segment.
  Answer a = run("conference_speeches", R"({"id":"a/b?c d"})");
  EXPECT_TRUE(a.is_error());
  EXPECT_EQ(only_request().target, "/transcript/a%2Fb%3Fc%20d/speeches");

  backend_.reset_observations();
  // "#" is encoded as %23, so the speech uuid stays in the path and cannot become a fragment.
  Answer deleted = run("transcript_delete_speech", R"({"id":"c1","speechUuid":"x#y"})");
  EXPECT_TRUE(deleted.is_error());
  EXPECT_EQ(only_request().target, "/transcript/c1/speech/x%23y");

  backend_.reset_observations();
  // A newline in the path id, a NUL in a snapshot guid and a DEL in a query uuid are each
  // rejected. This is an api.invalid_identifier error, not a refusal as with wrong argument types,
  // and nothing reaches the backend.
  for (const auto& [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"conference_speeches", R"({"id":"c\n1"})"},
           {"snapshot_restore", R"({"confId":"c1","snapshotGuid":"g\u0000"})"},
           {"transcript_add_speech",
            R"({"id":"c1","speakerId":1,"prevSpeechUuid":"p\u007f","text":"x"})"}}) {
    SCOPED_TRACE(command);
    Answer refused = run(command, args);
    ASSERT_TRUE(refused.is_error()) << text_of(refused);
    EXPECT_EQ(refused.error().code(), "api.invalid_identifier");
  }
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(TranscriptsCommandsTest, ThreeHourTranscriptReachesThePageAsTheWriterWritesIt) {
  // A generated three-hour transcript with six speakers, going by the speakers check at the end.
  backend_.seed_transcript("long", std::chrono::hours(3), 6, 7);
  const std::string body = *backend_.speeches_of("long");
  // The body must exceed 1 MB so the read path is exercised on a large reply.
  ASSERT_GT(body.size(), 1'000'000u);
  // The expected page value is the Speech model's own round trip of the backend body, so the
  // command must add or lose nothing beyond what that reader and writer do.
  auto records = mk::json::read_value<std::vector<api::models::Speech>>(body);
  ASSERT_TRUE(records.ok()) << records.error().text();

  Answer a = run("conference_speeches", R"({"id":"long"})");
  // Only the first 300 characters go into the failure message, which keeps a megabyte answer out
  // of the output.
  ASSERT_TRUE(a.is_value()) << text_of(a).substr(0, 300);
  // The record counts are compared before the full text, so a mismatch shows as a count rather
  // than a huge diff.
  EXPECT_EQ(a.value().size(), records.value().size());
  EXPECT_EQ(mk::json::dump_compact(a.value()), mk::json::to_json_text(records.value()));

  Answer speakers = run("conference_speakers", R"({"id":"long"})");
  ASSERT_TRUE(speakers.is_value());
  EXPECT_EQ(speakers.value().size(), 6u);
}

// --- Speech edits ------------------------------------------------------------------------------

TEST_F(TranscriptsCommandsTest, AddSpeechQueryBodyAndReply) {
  // A version-4 UUID in lowercase: nibble 4 starts the third group, 8 to b starts the fourth. The
  // command draws this and sends it as speech_uuid.
  const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    const char* args;
    const char* tail;  // what follows speech_uuid=<uuid> in the target
    const char* body;
    // The words value expected in the API log line. Only the three-element array text gives a
    // nonzero count; the string "Hi there" logs 0.
    std::size_t words;
  };
  // Cases: a plain string; explicit nulls, where a null prev omits the query key but a null text
  // is sent as null; an array placed after s-2; an empty prev, kept as an empty query value, with
  // an object text re-sorted.
  const Case cases[] = {
      {R"({"id":"c1","speakerId":2,"text":"Hi there"})", "", R"("Hi there")", 0},
      {R"({"id":"c1","speakerId":2,"prevSpeechUuid":null,"text":null})", "", "null", 0},
      {R"({"id":"c1","speakerId":1,"prevSpeechUuid":"s-2","text":[[0,1,1,"a"],[1,2,1,"b"],[2,3,1,"c"]]})",
       "&prev_speech_uuid=s-2", R"([[0,1,1,"a"],[1,2,1,"b"],[2,3,1,"c"]])", 3},
      {R"({"id":"c1","speakerId":1,"prevSpeechUuid":"","text":{"z":1,"a":[]}})",
       "&prev_speech_uuid=", R"({"a":[],"z":1})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Per-case resets, so only_request and the log counts see this case only.
    backend_.reset_observations();
    logs_.clear();
    Answer a = run("transcript_add_speech", c.args);
    const testing::SeenRequest seen = only_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, c.body);
    std::smatch m;
    // regex_match anchors the whole target, so the tail must be all that follows the uuid.
    // speaker_id allows a minus sign for the negative ids tested later.
    const std::regex shape(
        std::string(R"(/transcript/c1/add_speech\?speaker_id=(-?\d+)&speech_uuid=([^&]+))") +
        c.tail);
    ASSERT_TRUE(std::regex_match(seen.target, m, shape)) << seen.target;
    const std::string uuid = m[2];
    EXPECT_TRUE(std::regex_match(uuid, kUuid)) << uuid;

    // The fourth case: the request still goes out, and the backend's 404 becomes the answer.
    if (std::string(c.tail) == "&prev_speech_uuid=") {
      // The backend holds no speech with an empty uuid: its refusal reaches the page.
      ASSERT_TRUE(a.is_error());
      EXPECT_EQ(a.error().to_json()["params"]["status"], "404");
      // The command module logs the failure exactly once at error level.
      EXPECT_EQ(logs_.messages_from(kCommandsLog, logging::Level::Error).size(), 1u);
      continue;
    }
    ASSERT_TRUE(a.is_value()) << text_of(a);
    // The reply carries the uuid that was sent, and the text comes back in the same canonical form
    // as the body.
    EXPECT_EQ(a.value()["uuid"], uuid);
    EXPECT_EQ(mk::json::dump_compact(a.value()["text"]), c.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.value().items()) keys.push_back(k);
    // Keys arrive in the writer's order, not the backend's.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "speaker_id", "timestamp", "uuid", "text"}));

    // The lines of both modules, none of them holding the words.
    EXPECT_EQ(logs_.count_exact(fmt::format("API POST {} words={}", seen.target, c.words)), 1u);
    EXPECT_EQ(logs_.count_exact("add_speech response: status=200 OK"), 1u);
    EXPECT_EQ(logs_.count_exact("transcript_add_speech: success, uuid=" + uuid), 1u);
    // No command line may contain the speech text itself.
    for (const auto& line : logs_.messages_from(kCommandsLog)) {
      EXPECT_EQ(line.find("Hi there"), std::string::npos) << line;
    }
  }
  // Only the fourth case has speaker 1 with an empty prev, shown as Some(""). text_bytes=14 is the
  // length of {"z":1,"a":[]} (and of its sorted form). count_prefix is used because the line may
  // carry more after words=0.
  EXPECT_EQ(logs_.count_prefix(
                "transcript_add_speech: conf=c1, speaker=1, prev=Some(\"\"), text_bytes=14, "
                "words=0"),
            1u);

  // The speeches now hold the insertions where they were asked for.
  auto now = json::parse(*backend_.speeches_of("c1"));
  std::vector<std::string> texts;
  for (const auto& s : now) texts.push_back(s["text"].dump());
  EXPECT_EQ(texts[0], "null");  // no previous speech: at the start
  EXPECT_EQ(texts[1], R"("Hi there")");
  EXPECT_EQ(texts[4], R"([[0,1,1,"a"],[1,2,1,"b"],[2,3,1,"c"]])");  // after s-2
}

TEST_F(TranscriptsCommandsTest, AddSpeechArgumentRules) {
  struct Case {
    const char* args;
    const char* key;
  };
  // Refused: 2.5 and 1e3 (exponent form, though integral); "5" as a string; 2^63, one past the
  // signed 64-bit maximum; null; a numeric prev; missing text; missing id. Each refusal names the
  // offending key.
  const Case refused[] = {
      {R"({"id":"c1","speakerId":2.5,"text":"x"})", "speakerId"},
      {R"({"id":"c1","speakerId":1e3,"text":"x"})", "speakerId"},
      {R"({"id":"c1","speakerId":"5","text":"x"})", "speakerId"},
      {R"({"id":"c1","speakerId":9223372036854775808,"text":"x"})", "speakerId"},
      {R"({"id":"c1","speakerId":null,"text":"x"})", "speakerId"},
      {R"({"id":"c1","speakerId":1,"prevSpeechUuid":5,"text":"x"})", "prevSpeechUuid"},
      {R"({"id":"c1","speakerId":1})", "text"},
      {R"({"speakerId":1,"text":"x"})", "id"},
  };
  backend_.reset_observations();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args);
    Answer a = run("transcript_add_speech", c.args);
    ASSERT_TRUE(a.is_refusal()) << text_of(a);
    EXPECT_TRUE(a.refusal().text.starts_with(
        fmt::format("invalid args `{}` for command `transcript_add_speech`", c.key)))
        << a.refusal().text;
  }
  // Every refusal happens before any request is made.
  EXPECT_TRUE(backend_.requests().empty());

  // The widest integers pass and go in decimal with their sign.
  for (const char* id : {"-1", "9223372036854775807", "-9223372036854775808"}) {
    backend_.reset_observations();
    Answer a =
        run("transcript_add_speech", fmt::format(R"({{"id":"c1","speakerId":{},"text":"x"}})", id));
    // The backend has no speaker with these ids, so the call errors after the request is sent.
    EXPECT_TRUE(a.is_error());  // no such speaker on the backend
    EXPECT_TRUE(only_request().target.starts_with(
        fmt::format("/transcript/c1/add_speech?speaker_id={}&speech_uuid=", id)));
  }
}

TEST_F(TranscriptsCommandsTest, AddSpeechResendCarriesTheSameUuidAndEmptyReplyFails) {
  // With the access token expired, the first add is rejected and the client refreshes once, then
  // sends again.
  backend_.expire_access_token(pair_.access_token);
  backend_.reset_observations();
  Answer a = run("transcript_add_speech", R"({"id":"c1","speakerId":1,"text":"again"})");
  ASSERT_TRUE(a.is_value()) << text_of(a);
  std::vector<std::string> targets;
  for (const auto& r : backend_.requests()) {
    if (r.path == "/transcript/c1/add_speech") targets.push_back(r.target);
  }
  ASSERT_EQ(targets.size(), 2u);
  // The resend has an identical target, with the same speech_uuid, so the backend gets one
  // insertion: 3 seeded + 1 = 4 speeches.
  EXPECT_EQ(targets[0], targets[1]);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(json::parse(*backend_.speeches_of("c1")).size(), 4u);

  // Each call draws its own uuid.
  Answer b = run("transcript_add_speech", R"({"id":"c1","speakerId":1,"text":"again"})");
  ASSERT_TRUE(b.is_value());
  // The uuid is drawn per call, not per text: two identical calls differ.
  EXPECT_NE(a.value()["uuid"], b.value()["uuid"]);

  // A 200 reply with an empty body is not a speech. The command fails with the parse error and
  // logs it once.
  backend_.fail_next(200, 1, "/transcript/c1/add_speech", "");
  logs_.clear();
  Answer empty = run("transcript_add_speech", R"({"id":"c1","speakerId":1,"text":"x"})");
  ASSERT_TRUE(empty.is_error());
  EXPECT_EQ(empty.error().message(), "Parse error: error decoding response body");
  EXPECT_EQ(
      logs_.count_exact("transcript_add_speech: error: Parse error: error decoding response body"),
      1u);
}

TEST_F(TranscriptsCommandsTest, UpdateAndDeleteSpeech) {
  backend_.reset_observations();
  logs_.clear();
  // A text whose tuple members are strings is passed through as sent, not coerced.
  Answer updated = run("transcript_update_speech_text",
                       R"({"id":"c1","speechUuid":"s-2","text":[["0","1","2","new"]]})");
  ASSERT_TRUE(updated.is_value()) << text_of(updated);
  // A 204 reply maps to a null value.
  EXPECT_TRUE(updated.value().is_null());
  EXPECT_EQ(only_request().body, R"([["0","1","2","new"]])");
  // The command lines are logged in order: the arguments first, then success.
  EXPECT_EQ(logs_.messages_from(kCommandsLog),
            (std::vector<std::string>{"transcript_update_speech_text: conf=c1, speech=s-2",
                                      "transcript_update_speech_text: success"}));
  // words=1 is for the one-element array text.
  EXPECT_EQ(logs_.messages_from(kApiLog),
            (std::vector<std::string>{"API POST /transcript/c1/change_speech/s-2 words=1",
                                      "update_speech_text response: status=204 No Content"}));

  // Null is a value and is sent; a missing text is refused.
  backend_.reset_observations();
  // A null text is a value and is sent as the body "null"; a missing text is refused without a
  // request.
  ASSERT_TRUE(run("transcript_update_speech_text", R"({"id":"c1","speechUuid":"s-1","text":null})")
                  .is_value());
  EXPECT_EQ(only_request().body, "null");
  EXPECT_TRUE(
      run("transcript_update_speech_text", R"({"id":"c1","speechUuid":"s-1"})").is_refusal());
  // s-1 is at index 0 and s-2 at index 1, so both edits show in place.
  auto now = json::parse(*backend_.speeches_of("c1"));
  EXPECT_TRUE(now[0]["text"].is_null());
  EXPECT_EQ(now[1]["text"], json::parse(R"([["0","1","2","new"]])"));

  logs_.clear();
  Answer deleted = run("transcript_delete_speech", R"({"id":"c1","speechUuid":"s-1"})");
  ASSERT_TRUE(deleted.is_value()) << text_of(deleted);
  EXPECT_TRUE(deleted.value().is_null());
  // Three speeches minus s-1 leaves 2.
  EXPECT_EQ(json::parse(*backend_.speeches_of("c1")).size(), 2u);
  // Unlike the POST lines, the DELETE line logs the full URL with the backend's base, not just the
  // target.
  EXPECT_EQ(logs_.messages_from(kApiLog),
            (std::vector<std::string>{"API DELETE " + backend_.url() + "/transcript/c1/speech/s-1",
                                      "delete_speech response: status=204 No Content"}));

  // A speech the backend does not hold: its refusal, logged once by the command.
  logs_.clear();
  // s-1 is already gone, so the backend refuses with an http error. The command logs it once at
  // error level.
  Answer gone = run("transcript_delete_speech", R"({"id":"c1","speechUuid":"s-1"})");
  ASSERT_TRUE(gone.is_error());
  EXPECT_EQ(gone.error().code(), "api.http_error");
  EXPECT_EQ(logs_.messages_from(kCommandsLog, logging::Level::Error).size(), 1u);
  EXPECT_TRUE(logs_.messages_from(kCommandsLog, logging::Level::Error)[0].starts_with(
      "transcript_delete_speech: error: "));
}

// --- Speaker edits -----------------------------------------------------------------------------

TEST_F(TranscriptsCommandsTest, SpeakerNamesAreCutAndEncoded) {
  // emoji70 is 70 copies of a four-byte UTF-8 sequence. The name is cut to 64 characters, not
  // bytes, so 64*4 bytes are stored and 64 encoded copies appear in the query.
  std::string emoji70;
  std::string emoji64_encoded;
  for (int i = 0; i < 70; ++i) emoji70 += "\xF0\x9F\x98\x80";
  for (int i = 0; i < 64; ++i) emoji64_encoded += "%F0%9F%98%80";
  const std::string a64(64, 'a');
  std::string cyr64;
  std::string cyr64_encoded;
  // cyr64 holds 64 two-byte characters. One more two-byte character is appended in the cases and
  // must be dropped whole, not split.
  for (int i = 0; i < 64; ++i) {
    cyr64 += "\xD0\x90";
    cyr64_encoded += "%D0%90";
  }
  struct Case {
    std::string name;
    std::string query;  // after "name="
    std::string stored;
  };
  // Cases: exactly 64 ASCII characters kept; 65 cut to 64; both multibyte cuts; an empty name
  // allowed; spaces encoded as %20, not "+"; reserved characters escaped; the unreserved "~-._"
  // left as is. The stored name is the cut, unencoded form.
  const Case cases[] = {
      {a64, a64, a64},
      {a64 + "b", a64, a64},
      {emoji70, emoji64_encoded, emoji70.substr(0, 64 * 4)},
      {cyr64 + "\xD0\x91", cyr64_encoded, cyr64},
      {"", "", ""},
      {"   ", "%20%20%20", "   "},
      {"a&b=c#d?e+f%g", "a%26b%3Dc%23d%3Fe%2Bf%25g", "a&b=c#d?e+f%g"},
      {"~-._", "~-._", "~-._"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    backend_.reset_observations();
    // Building args through json dump escapes the raw name bytes properly inside the argument
    // string.
    Answer added = run("transcript_add_speaker", json{{"id", "c1"}, {"name", c.name}}.dump());
    ASSERT_TRUE(added.is_value()) << text_of(added);
    EXPECT_EQ(only_request().target, "/transcript/c1/add_speaker?name=" + c.query);
    // The backend stores the cut name, which shows the cut happens before sending.
    EXPECT_EQ(added.value()["name"], c.stored);
    std::vector<std::string> keys;
    for (const auto& [k, v] : added.value().items()) keys.push_back(k);
    // A new speaker has id, name and icon in that order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon"}));

    backend_.reset_observations();
    // Speaker 2 is renamed to each name in turn. A rename reply is null, and speakers_of()[1]
    // stays speaker 2 while added speakers go after it.
    Answer renamed = run("transcript_rename_speaker",
                         json{{"id", "c1"}, {"speakerId", 2}, {"name", c.name}}.dump());
    ASSERT_TRUE(renamed.is_value()) << text_of(renamed);
    EXPECT_TRUE(renamed.value().is_null());
    EXPECT_EQ(only_request().target, "/transcript/c1/change_speaker/2?name=" + c.query);
    EXPECT_EQ(json::parse(*backend_.speakers_of("c1"))[1]["name"], c.stored);
  }
}

TEST_F(TranscriptsCommandsTest, SpeakerEditsChangeTheBackendAndRefuseBadArguments) {
  Answer moved =
      run("transcript_change_speech_speaker", R"({"id":"c1","speechUuid":"s-1","speakerId":3})");
  ASSERT_TRUE(moved.is_value()) << text_of(moved);
  EXPECT_TRUE(moved.value().is_null());
  // s-1 is at index 0 and now points to speaker 3.
  EXPECT_EQ(json::parse(*backend_.speeches_of("c1"))[0]["speaker_id"], 3);

  backend_.reset_observations();
  // A negative speaker id passes parsing and goes into the path as is; the backend has no such
  // speaker and answers 404.
  Answer negative = run("transcript_rename_speaker", R"({"id":"c1","speakerId":-3,"name":"X"})");
  ASSERT_TRUE(negative.is_error());
  EXPECT_EQ(only_request().target, "/transcript/c1/change_speaker/-3?name=X");
  EXPECT_EQ(negative.error().to_json()["params"]["status"], "404");

  backend_.reset_observations();
  // Refused: non-integer and string speaker ids, a missing speechUuid, a missing name, a null name
  // (unlike a null text, null is not accepted here), a numeric name, and 2^64-1, which is past the
  // signed range.
  for (const auto& [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"transcript_change_speech_speaker",
            R"({"id":"c1","speechUuid":"s-1","speakerId":2.5})"},
           {"transcript_change_speech_speaker",
            R"({"id":"c1","speechUuid":"s-1","speakerId":"2"})"},
           {"transcript_change_speech_speaker", R"({"id":"c1","speakerId":2})"},
           {"transcript_rename_speaker", R"({"id":"c1","speakerId":2})"},
           {"transcript_rename_speaker", R"({"id":"c1","speakerId":2,"name":null})"},
           {"transcript_add_speaker", R"({"id":"c1","name":5})"},
           {"transcript_delete_speaker", R"({"id":"c1","speakerId":18446744073709551615})"},
       }) {
    SCOPED_TRACE(args);
    EXPECT_TRUE(run(command, args).is_refusal());
  }
  EXPECT_TRUE(backend_.requests().empty());

  // A reply that is not a speaker, though the backend may hold the new one.
  backend_.fail_next(200, 1, "/transcript/c1/add_speaker", "ok");
  // The parse of the reply decides the answer, whatever the backend stored.
  Answer bad = run("transcript_add_speaker", R"({"id":"c1","name":"N"})");
  ASSERT_TRUE(bad.is_error());
  EXPECT_EQ(bad.error().message(), "Parse error: error decoding response body");
}

TEST_F(TranscriptsCommandsTest, DeleteSpeakerIsRefusedWhileSpeechesPointToIt) {
  backend_.reset_observations();
  logs_.clear();
  // Speaker 1 is used by s-1 and s-3. The delete asks with force_delete=false, so the backend
  // refuses with speaker_is_busy and all three speakers stay.
  Answer busy = run("transcript_delete_speaker", R"({"id":"c1","speakerId":1})");
  ASSERT_TRUE(busy.is_error());
  const json page = busy.error().to_json();
  EXPECT_EQ(page["code"], "api.http_error");
  EXPECT_NE(page["params"]["body"].get<std::string>().find("speaker_is_busy"), std::string::npos);
  EXPECT_EQ(only_request().target, "/transcript/c1/speaker/1?force_delete=false");
  // The command logs two lines: the info line with its arguments, then the error.
  const auto lines = logs_.messages_from(kCommandsLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "transcript_delete_speaker: conf=c1, speaker=1");
  EXPECT_TRUE(lines[1].starts_with("transcript_delete_speaker: error: ")) << lines[1];
  EXPECT_EQ(json::parse(*backend_.speakers_of("c1")).size(), 3u);

  logs_.clear();
  // No seeded speech uses speaker 3, so its deletion succeeds and 2 speakers remain.
  Answer freed = run("transcript_delete_speaker", R"({"id":"c1","speakerId":3})");
  ASSERT_TRUE(freed.is_value()) << text_of(freed);
  EXPECT_TRUE(freed.value().is_null());
  EXPECT_EQ(logs_.messages_from(kCommandsLog),
            (std::vector<std::string>{"transcript_delete_speaker: conf=c1, speaker=3",
                                      "transcript_delete_speaker: success"}));
  EXPECT_EQ(json::parse(*backend_.speakers_of("c1")).size(), 2u);

  // The info line goes out before the request, also when the request then fails.
  backend_.fail_next(503, 1, "/transcript/c1/speaker/");
  logs_.clear();
  EXPECT_TRUE(run("transcript_delete_speaker", R"({"id":"c1","speakerId":2})").is_error());
  EXPECT_EQ(logs_.messages_from(kCommandsLog, logging::Level::Info),
            (std::vector<std::string>{"transcript_delete_speaker: conf=c1, speaker=2"}));
}

// --- Snapshots ---------------------------------------------------------------------------------

TEST_F(TranscriptsCommandsTest, SnapshotListArguments) {
  struct Case {
    const char* args;
    const char* query;
  };
  // Missing or null skip and limit default to skip=0 and limit=50. A limit of 0 is sent, not
  // replaced. 4294967295, the unsigned 32-bit maximum, passes.
  const Case sent[] = {
      {R"({"confId":"c1"})", "skip=0&limit=50"},
      {R"({"confId":"c1","skip":null,"limit":null})", "skip=0&limit=50"},
      {R"({"confId":"c1","limit":0})", "skip=0&limit=0"},
      {R"({"confId":"c1","skip":4294967295,"limit":1000000})", "skip=4294967295&limit=1000000"},
  };
  for (const Case& c : sent) {
    SCOPED_TRACE(c.args);
    backend_.reset_observations();
    Answer a = run("snapshot_list", c.args);
    ASSERT_TRUE(a.is_value()) << text_of(a);
    EXPECT_EQ(only_request().target, std::string("/transcript/c1/snapshots?") + c.query);
    // c1 has no snapshots yet, so every list is empty.
    EXPECT_EQ(text_of(a), R"({"items":[],"total":0})");
  }
  backend_.reset_observations();
  // Refused: a negative skip, a fractional limit, 2^32 (past the 32-bit range), a string skip, and
  // a missing confId.
  for (const char* args :
       {R"({"confId":"c1","skip":-1})", R"({"confId":"c1","limit":2.5})",
        R"({"confId":"c1","limit":4294967296})", R"({"confId":"c1","skip":"1"})", "{}"}) {
    SCOPED_TRACE(args);
    EXPECT_TRUE(run("snapshot_list", args).is_refusal());
  }
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(TranscriptsCommandsTest, SnapshotCreateRestoreDelete) {
  struct Case {
    const char* args;
    const char* body;
  };
  // A missing description and a null one are both sent as null. An empty or padded description is
  // sent unchanged, not trimmed.
  const Case creates[] = {
      {R"({"confId":"c1"})", R"({"description":null})"},
      {R"({"confId":"c1","description":null})", R"({"description":null})"},
      {R"({"confId":"c1","description":""})", R"({"description":""})"},
      {R"({"confId":"c1","description":"  Before review "})",
       R"({"description":"  Before review "})"},
  };
  std::vector<std::string> guids;
  for (const Case& c : creates) {
    SCOPED_TRACE(c.args);
    backend_.reset_observations();
    Answer a = run("snapshot_create", c.args);
    ASSERT_TRUE(a.is_value()) << text_of(a);
    EXPECT_EQ(only_request().body, c.body);
    EXPECT_EQ(mk::json::dump_compact(a.value()["description"]),
              mk::json::dump_compact(json::parse(c.body)["description"]));
    // Each snapshot counts the three seeded speeches.
    EXPECT_EQ(a.value()["speeches_count"], 3);
    EXPECT_EQ(a.value()["user"]["email"], "anna@example.com");
    // Guids are kept in creation order for the restore and delete below.
    guids.push_back(a.value()["guid"]);
  }
  EXPECT_TRUE(run("snapshot_create", R"({"confId":"c1","description":5})").is_refusal());

  // Four snapshots exist; skip 1 with limit 2 returns two of them with total 4.
  Answer page = run("snapshot_list", R"({"confId":"c1","skip":1,"limit":2})");
  ASSERT_TRUE(page.is_value());
  EXPECT_EQ(page.value()["total"], 4);
  ASSERT_EQ(page.value()["items"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : page.value()["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"guid", "created_at", "trigger_type", "description",
                                            "user_id", "user", "speeches_count", "speakers_count",
                                            "tags_count", "annotations_count", "size_bytes"}));

  // An edit, then the restore brings the saved version back and keeps the edited one.
  ASSERT_TRUE(run("transcript_delete_speech", R"({"id":"c1","speechUuid":"s-3"})").is_value());
  Answer restored =
      run("snapshot_restore", json{{"confId", "c1"}, {"snapshotGuid", guids[0]}}.dump());
  ASSERT_TRUE(restored.is_value()) << text_of(restored);
  EXPECT_EQ(restored.value()["guid"], guids[0]);
  EXPECT_EQ(json::parse(*backend_.speeches_of("c1")).size(), 3u);
  // The restore adds a fifth snapshot holding the edited state. The newest one in the list is that
  // snapshot, with 2 speeches, so the edit is not lost.
  const auto all = backend_.snapshot_guids("c1");
  ASSERT_EQ(all.size(), 5u);
  Answer newest = run("snapshot_list", R"({"confId":"c1","limit":1})");
  ASSERT_TRUE(newest.is_value());
  EXPECT_EQ(newest.value()["items"][0]["guid"], all.back());
  EXPECT_EQ(newest.value()["items"][0]["speeches_count"], 2);

  backend_.reset_observations();
  Answer deleted =
      run("snapshot_delete", json{{"confId", "c1"}, {"snapshotGuid", guids[1]}}.dump());
  ASSERT_TRUE(deleted.is_value()) << text_of(deleted);
  EXPECT_TRUE(deleted.value().is_null());
  EXPECT_EQ(only_request().method, "DELETE");
  // Deleting one of five snapshots leaves 4.
  EXPECT_EQ(backend_.snapshot_guids("c1").size(), 4u);

  Answer unknown =
      run("snapshot_delete", json{{"confId", "c1"}, {"snapshotGuid", guids[1]}}.dump());
  ASSERT_TRUE(unknown.is_error());
  EXPECT_EQ(unknown.error().to_json()["params"]["status"], "404");
}

TEST_F(TranscriptsCommandsTest, SnapshotParseErrors) {
  struct Case {
    const char* command;
    const char* args;
    const char* prefix;
    const char* message;
  };
  // Each snapshot command has its own parse message prefix. The list and the create share a path
  // prefix, so one fail_next pattern serves both.
  const Case cases[] = {
      {"snapshot_list", R"({"confId":"c1"})", "/transcript/c1/snapshots",
       "Parse snapshots error: error decoding response body"},
      {"snapshot_create", R"({"confId":"c1"})", "/transcript/c1/snapshots",
       "Parse snapshot error: error decoding response body"},
      {"snapshot_restore", R"({"confId":"c1","snapshotGuid":"g"})", "/transcript/c1/snapshots/g",
       "Parse restore snapshot error: error decoding response body"},
  };
  for (const Case& c : cases) {
    // An empty body, a list without total, and a snapshot with only a guid: each is refused by all
    // three parsers.
    for (const char* body : {"", R"({"items":[]})", R"({"guid":"g"})"}) {
      SCOPED_TRACE(std::string(c.command) + " " + body);
      backend_.fail_next(200, 1, c.prefix, body);
      Answer a = run(c.command, c.args);
      ASSERT_TRUE(a.is_error()) << text_of(a);
      EXPECT_EQ(a.error().message(), c.message);
    }
  }
  // Any 2xx is a deletion, whatever its body.
  backend_.fail_next(200, 1, "/transcript/c1/snapshots/g", "not json");
  EXPECT_TRUE(run("snapshot_delete", R"({"confId":"c1","snapshotGuid":"g"})").is_value());
}

// --- The send with one refresh ------------------------------------------------------------------

TEST_F(TranscriptsCommandsTest, OneRefreshThenTheSecond498IsUnauthorized) {
  // An expired token makes the create go out twice with identical bodies, around exactly one
  // refresh.
  backend_.expire_access_token(pair_.access_token);
  backend_.reset_observations();
  Answer created = run("snapshot_create", R"({"confId":"c1","description":"d"})");
  ASSERT_TRUE(created.is_value()) << text_of(created);
  std::vector<std::string> bodies;
  for (const auto& r : backend_.requests()) {
    if (r.path == "/transcript/c1/snapshots") bodies.push_back(r.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"description":"d"})", R"({"description":"d"})"}));
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);

  backend_.reset_observations();
  // Two 498 replies: the first triggers the single refresh, the second is not retried and becomes
  // auth.unauthorized. That makes two speaker requests and still one refresh.
  backend_.fail_next(498, 2, "/transcript/c1/speakers");
  Answer a = run("conference_speakers", R"({"id":"c1"})");
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.error().code(), "auth.unauthorized");
  EXPECT_EQ(backend_.count("/transcript/c1/speakers"), 2u);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
}

}  // namespace
}  // namespace mk::commands
