// The backend test server's routes of the recordings library (transcripts): speeches, speakers,
// their edits and snapshots, over a per-recording state that the edits change.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/transcript_gen.hpp"

namespace mk::testing {

using ojson = nlohmann::ordered_json;

// Holds every transcript the server knows, keyed by recording id, each with its speeches, speakers
// and snapshots. Routes reach it only through on_transcripts, which holds mu_ while they run.
struct FakeBackend::TranscriptsState {
  // A full copy of the speeches and speakers at the moment it was taken, with who took it and why.
  // snapshot_json derives its counts and size from these copies.
  struct Snapshot {
    std::string guid;
    std::string created_at;
    std::string trigger_type;
    std::optional<std::string> description;
    std::int64_t user_id = 0;
    std::optional<std::string> email;
    ojson speeches;
    ojson speakers;
  };
  struct Transcript {
    ojson speeches = ojson::array();
    ojson speakers = ojson::array();
    // create_snapshot and restore_snapshot only ever append, which keeps this order.
    // list_snapshots walks it backwards.
    std::vector<Snapshot> snapshots;  // oldest first
  };
  // Routes never create entries: a recording unknown here answers 404 "item_not_found" until
  // set_transcript or seed_transcript adds it.
  std::map<std::string, Transcript> transcripts;
  // One counter for all recordings, so guids such as "snap-1" and "snap-2" are unique across the
  // whole server and never reused after a delete.
  std::uint64_t next_snapshot = 1;
};

namespace {

using State = FakeBackend::TranscriptsState;
using Reply = std::pair<int, std::string>;

Reply business(int status, std::string_view key) { return {status, key_body(key)}; }

// Accepts only text that is entirely a decimal integer that fits in int64: "12" gives 12, while
// "", "12x", " 12", "+5" and out-of-range values give nullopt.
std::optional<std::int64_t> to_int(const std::string& text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Returns the first element whose `key` member equals `value` under JSON equality, so the number 3
// does not match the string "3". Elements lacking the key compare as null.
ojson::iterator find_by(ojson& list, const char* key, const ojson& value) {
  return std::find_if(list.begin(), list.end(),
                      [&](const ojson& item) { return item.value(key, ojson()) == value; });
}

// size_bytes is the summed length of the compact dumps, so a snapshot of two empty arrays reports
// 4 ("[]" + "[]"). Tag and annotation counts are always 0, and a missing description or email
// becomes null.
ojson snapshot_json(const State::Snapshot& s) {
  const std::size_t size = s.speeches.dump().size() + s.speakers.dump().size();
  return ojson{{"guid", s.guid},
               {"created_at", s.created_at},
               {"trigger_type", s.trigger_type},
               {"description", s.description ? ojson(*s.description) : ojson(nullptr)},
               {"user_id", s.user_id},
               {"user", ojson{{"email", s.email ? ojson(*s.email) : ojson(nullptr)}}},
               {"speeches_count", s.speeches.size()},
               {"speakers_count", s.speakers.size()},
               {"tags_count", 0},
               {"annotations_count", 0},
               {"size_bytes", size}};
}

// Copies the transcript's current arrays into the snapshot, so later edits leave it unchanged. It
// consumes one guid number, and the caller decides where to store the result.
State::Snapshot take_snapshot(State& st, const State::Transcript& t, std::string trigger,
                              std::optional<std::string> description, std::int64_t user_id,
                              std::optional<std::string> email) {
  return State::Snapshot{.guid = fmt::format("snap-{}", st.next_snapshot++),
                         .created_at = iso_now(),
                         .trigger_type = std::move(trigger),
                         .description = std::move(description),
                         .user_id = user_id,
                         .email = std::move(email),
                         .speeches = t.speeches,
                         .speakers = t.speakers};
}

// The handler's common start: the signed-in user, or the refusal already answered.
std::optional<std::int64_t> user_of(FakeBackend& backend, const httplib::Request& req,
                                    httplib::Response& res) {
  return backend.authorize(req, res);
}

// Runs `fn` on the addressed recording's transcript; 404 "item_not_found" for an unknown one.
template <class Fn>
void with_transcript(FakeBackend& backend, const httplib::Request& req, httplib::Response& res,
                     Fn fn) {
  // On refusal the response is already written, and the state is never touched.
  if (!user_of(backend, req, res)) return;
  const std::string conf_id = req.matches[1];
  // The whole lookup and `fn` run under the backend lock, so an edit never interleaves with
  // another request; answer writes the returned status and body.
  answer(res, backend.on_transcripts([&](State& st) -> Reply {
    auto it = st.transcripts.find(conf_id);
    if (it == st.transcripts.end()) return business(404, "item_not_found");
    return fn(st, it->second);
  }));
}

void get_speeches(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [](State&, State::Transcript& t) -> Reply {
    return {200, t.speeches.dump()};
  });
}

void get_speakers(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [](State&, State::Transcript& t) -> Reply {
    return {200, t.speakers.dump()};
  });
}

// The body of a speech edit: the speech's new text, any JSON value.
std::optional<ojson> text_body(const httplib::Request& req) {
  try {
    return ojson::parse(req.body);
  } catch (const ojson::parse_error&) {
    return std::nullopt;
  }
}

// Checks run in this order: 422 for a bad speaker_id, an empty uuid or an unparsable body; then
// 404 for an unknown speaker; then 409 for a duplicate uuid; then 404 for an unknown previous
// speech.
void add_speech(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    const auto speaker = to_int(req.get_param_value("speaker_id"));
    const std::string uuid = req.get_param_value("speech_uuid");
    const auto text = text_body(req);
    if (!speaker || uuid.empty() || !text) return business(422, "validation_error");
    if (find_by(t.speakers, "id", *speaker) == t.speakers.end()) {
      return business(404, "speaker_not_found");
    }
    if (find_by(t.speeches, "uuid", uuid) != t.speeches.end()) {
      return business(409, "speech_already_exists");
    }
    // Without prev_speech_uuid the speech goes first with timestamp 0. With it, the speech goes
    // right after that speech and copies its timestamp.
    auto at = t.speeches.begin();
    double timestamp = 0;
    if (req.has_param("prev_speech_uuid")) {
      auto prev = find_by(t.speeches, "uuid", req.get_param_value("prev_speech_uuid"));
      if (prev == t.speeches.end()) return business(404, "speech_not_found");
      timestamp = prev->value("timestamp", 0.0);
      at = prev + 1;
    }
    std::int64_t id = 0;
    // The new id is the largest present plus one: ids 1, 2 and 7 give 8, and an empty list gives
    // 1.
    for (const auto& s : t.speeches) id = std::max(id, s.value("id", std::int64_t{0}));
    ojson speech{{"id", id + 1},
                 {"speaker_id", *speaker},
                 {"timestamp", timestamp},
                 {"uuid", uuid},
                 {"text", *text}};
    // Dumped before the insert, because the insert moves `speech` out.
    const std::string reply = speech.dump();
    t.speeches.insert(at, std::move(speech));
    return {200, reply};
  });
}

// One route for both edits of a speech: "?speaker_id=" gives it to another speaker, a body
// replaces its text.
void change_speech(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    auto speech = find_by(t.speeches, "uuid", std::string(req.matches[2]));
    if (speech == t.speeches.end()) return business(404, "speech_not_found");
    // When speaker_id is present the body is ignored. The two edits also answer differently: 200
    // with {"ok":true} here, 204 for a text change.
    if (req.has_param("speaker_id")) {
      const auto speaker = to_int(req.get_param_value("speaker_id"));
      if (!speaker) return business(422, "validation_error");
      if (find_by(t.speakers, "id", *speaker) == t.speakers.end()) {
        return business(404, "speaker_not_found");
      }
      (*speech)["speaker_id"] = *speaker;
      return {200, R"({"ok":true})"};
    }
    const auto text = text_body(req);
    if (!text) return business(422, "validation_error");
    (*speech)["text"] = *text;
    return {204, ""};
  });
}

void delete_speech(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    // The uuid comes from the second path group; only the first matching speech is removed.
    auto speech = find_by(t.speeches, "uuid", std::string(req.matches[2]));
    if (speech == t.speeches.end()) return business(404, "speech_not_found");
    t.speeches.erase(speech);
    return {204, ""};
  });
}

void add_speaker(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    // Only the presence of "name" is checked, so an empty name or a duplicate name is accepted.
    if (!req.has_param("name")) return business(422, "validation_error");
    std::int64_t id = 0;
    // Same max-plus-one numbering as speeches, so deleting the highest speaker lets its id be
    // given out again.
    for (const auto& s : t.speakers) id = std::max(id, s.value("id", std::int64_t{0}));
    ojson speaker{{"id", id + 1}, {"name", req.get_param_value("name")}, {"icon", nullptr}};
    t.speakers.push_back(speaker);
    return {200, speaker.dump()};
  });
}

void change_speaker(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    // A non-numeric id answers 404 rather than 422, and an unknown speaker is reported before a
    // missing name.
    const auto id = to_int(req.matches[2]);
    auto speaker = id ? find_by(t.speakers, "id", *id) : t.speakers.end();
    if (speaker == t.speakers.end()) return business(404, "speaker_not_found");
    if (!req.has_param("name")) return business(422, "validation_error");
    (*speaker)["name"] = req.get_param_value("name");
    return {200, speaker->dump()};
  });
}

// Refused while speeches point to the speaker, unless forced (then they go with it).
void delete_speaker(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    const auto id = to_int(req.matches[2]);
    auto speaker = id ? find_by(t.speakers, "id", *id) : t.speakers.end();
    if (speaker == t.speakers.end()) return business(404, "speaker_not_found");
    // Only the exact value "true" forces the delete.
    const bool force = req.get_param_value("force_delete") == "true";
    const bool busy = find_by(t.speeches, "speaker_id", *id) != t.speeches.end();
    if (busy && !force) return business(409, "speaker_is_busy");
    t.speakers.erase(speaker);
    // Rebuilds the list with only the speeches whose speaker_id differs, dropping every speech of
    // the deleted speaker.
    if (busy) {
      ojson kept = ojson::array();
      for (auto& s : t.speeches) {
        if (s.value("speaker_id", ojson()) != ojson(*id)) kept.push_back(std::move(s));
      }
      t.speeches = std::move(kept);
    }
    return {204, ""};
  });
}

void list_snapshots(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    // skip defaults to 0 and limit to 50. A non-numeric or negative value answers 422.
    const auto skip = req.has_param("skip") ? to_int(req.get_param_value("skip")) : 0;
    const auto limit = req.has_param("limit") ? to_int(req.get_param_value("limit")) : 50;
    if (!skip || !limit || *skip < 0 || *limit < 0) return business(422, "validation_error");
    ojson items = ojson::array();
    // Newest first, as the backend lists them.
    const auto total = static_cast<std::int64_t>(t.snapshots.size());
    // Starts at the newest entry minus skip. With 5 snapshots, skip 1 and limit 2, i runs 3 then
    // 2. A skip at or past the total, or a limit of 0, gives no items, while "total" still counts
    // every snapshot.
    for (std::int64_t i = total - 1 - *skip; i >= 0 && std::cmp_less(items.size(), *limit); --i) {
      items.push_back(snapshot_json(t.snapshots[static_cast<std::size_t>(i)]));
    }
    return {200, ojson{{"items", std::move(items)}, {"total", total}}.dump()};
  });
}

// Authorization and the user lookup happen before the lock is taken. The email is copied in only
// when the user is known.
void create_snapshot(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = user_of(backend, req, res);
  if (!user) return;
  const auto who = backend.user(*user);
  const std::string conf_id = req.matches[1];
  answer(res, backend.on_transcripts([&](State& st) -> Reply {
    auto it = st.transcripts.find(conf_id);
    if (it == st.transcripts.end()) return business(404, "item_not_found");
    std::optional<std::string> description;
    try {
      const auto body = ojson::parse(req.body);
      // The body must be a JSON object that has a "description" key. A null description stores
      // none.
      if (!body.is_object() || !body.contains("description")) {
        return business(422, "validation_error");
      }
      // A non-string description makes get throw a type error, which the catch below turns into
      // 422 like a parse error.
      if (!body["description"].is_null()) description = body["description"].get<std::string>();
    } catch (const ojson::exception&) {
      return business(422, "validation_error");
    }
    auto& t = it->second;
    t.snapshots.push_back(take_snapshot(st, t, "manual", std::move(description), *user,
                                        who ? std::optional(who->email) : std::nullopt));
    return {201, snapshot_json(t.snapshots.back()).dump()};
  }));
}

// Replaces the transcript with the snapshot's copy, after keeping the current one as a snapshot
// of its own.
void restore_snapshot(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = user_of(backend, req, res);
  if (!user) return;
  const auto who = backend.user(*user);
  const std::string conf_id = req.matches[1];
  const std::string guid = req.matches[2];
  answer(res, backend.on_transcripts([&](State& st) -> Reply {
    auto it = st.transcripts.find(conf_id);
    if (it == st.transcripts.end()) return business(404, "item_not_found");
    auto& t = it->second;
    auto snap = std::find_if(t.snapshots.begin(), t.snapshots.end(),
                             [&](const State::Snapshot& s) { return s.guid == guid; });
    if (snap == t.snapshots.end()) return business(404, "snapshot_not_found");
    // Copied before push_back, because appending may reallocate the vector and leave `snap`
    // dangling.
    State::Snapshot restored = *snap;
    // The current state is saved first with trigger "before_restore", so the restore can itself be
    // undone. The reply describes the restored snapshot, not this new one.
    t.snapshots.push_back(take_snapshot(st, t, "before_restore", "before restore", *user,
                                        who ? std::optional(who->email) : std::nullopt));
    t.speeches = restored.speeches;
    t.speakers = restored.speakers;
    return {200, snapshot_json(restored).dump()};
  }));
}

void delete_snapshot(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  with_transcript(backend, req, res, [&](State&, State::Transcript& t) -> Reply {
    const std::string guid = req.matches[2];
    auto snap = std::find_if(t.snapshots.begin(), t.snapshots.end(),
                             [&](const State::Snapshot& s) { return s.guid == guid; });
    if (snap == t.snapshots.end()) return business(404, "snapshot_not_found");
    // Deleting does not rewind next_snapshot, so the removed guid is never handed out again.
    t.snapshots.erase(snap);
    return {204, ""};
  });
}

// The first group is always the recording id. The second is a speech uuid, speaker id or snapshot
// guid. [^/]+ keeps each group within one path segment, and the two "snapshots" routes differ only
// by method.
const Route kRoutes[] = {
    {.method = "GET", .pattern = R"(/transcript/([^/]+)/speeches)", .handler = get_speeches},
    {.method = "GET", .pattern = R"(/transcript/([^/]+)/speakers)", .handler = get_speakers},
    {.method = "POST", .pattern = R"(/transcript/([^/]+)/add_speech)", .handler = add_speech},
    {.method = "POST",
     .pattern = R"(/transcript/([^/]+)/change_speech/([^/]+))",
     .handler = change_speech},
    {.method = "DELETE",
     .pattern = R"(/transcript/([^/]+)/speech/([^/]+))",
     .handler = delete_speech},
    {.method = "POST", .pattern = R"(/transcript/([^/]+)/add_speaker)", .handler = add_speaker},
    {.method = "POST",
     .pattern = R"(/transcript/([^/]+)/change_speaker/([^/]+))",
     .handler = change_speaker},
    {.method = "DELETE",
     .pattern = R"(/transcript/([^/]+)/speaker/([^/]+))",
     .handler = delete_speaker},
    {.method = "GET", .pattern = R"(/transcript/([^/]+)/snapshots)", .handler = list_snapshots},
    {.method = "POST", .pattern = R"(/transcript/([^/]+)/snapshots)", .handler = create_snapshot},
    {.method = "POST",
     .pattern = R"(/transcript/([^/]+)/snapshots/([^/]+)/restore)",
     .handler = restore_snapshot},
    {.method = "DELETE",
     .pattern = R"(/transcript/([^/]+)/snapshots/([^/]+))",
     .handler = delete_snapshot},
};

}  // namespace

std::span<const Route> transcript_routes() { return kRoutes; }

// Creates the state on first use. Each shown caller that takes mu_ does so before calling this;
// transcript_match_locked takes no lock itself, so its caller must hold mu_.
FakeBackend::TranscriptsState& FakeBackend::transcripts_locked() const {
  if (!transcripts_) transcripts_ = std::make_shared<TranscriptsState>();
  return *transcripts_;
}

// Holds mu_ for the whole of `fn`, so each route's read and change of the state happens as one
// step.
std::pair<int, std::string> FakeBackend::on_transcripts(
    const std::function<std::pair<int, std::string>(TranscriptsState&)>& fn) {
  std::lock_guard lock(mu_);
  return fn(transcripts_locked());
}

// Both texts are parsed before locking, so a parse exception leaves the state untouched. An
// existing entry keeps its snapshots and only has its arrays replaced.
void FakeBackend::set_transcript(const std::string& conf_id, const std::string& speeches_json,
                                 const std::string& speakers_json) {
  auto speeches = ojson::parse(speeches_json);
  auto speakers = ojson::parse(speakers_json);
  std::lock_guard lock(mu_);
  auto& t = transcripts_locked().transcripts[conf_id];
  t.speeches = std::move(speeches);
  t.speakers = std::move(speakers);
}

void FakeBackend::seed_transcript(const std::string& conf_id, std::chrono::seconds length,
                                  int speakers, std::uint32_t seed) {
  set_transcript(conf_id, make_speeches_json(length, speakers, seed), make_speakers_json(speakers));
}

// Text is either a string or an array of words, whose fourth elements are joined with spaces. Only
// the haystack is lowered byte by byte, so the needle must already be lower case. The returned
// slice keeps the original case: "Friday is" with needle "day i" gives "day i".
std::optional<std::string> FakeBackend::transcript_match_locked(const std::string& conf_id,
                                                                const std::string& needle) const {
  const auto& all = transcripts_locked().transcripts;
  auto it = all.find(conf_id);
  if (it == all.end()) return std::nullopt;
  for (const auto& speech : it->second.speeches) {
    std::string text;
    const auto t = speech.find("text");
    if (t == speech.end()) continue;
    if (t->is_string()) {
      text = t->get<std::string>();
    } else if (t->is_array()) {
      for (const auto& word : *t) {
        // Words with fewer than four elements or a non-string fourth element are skipped.
        if (!word.is_array() || word.size() < 4 || !word[3].is_string()) continue;
        if (!text.empty()) text += ' ';
        text += word[3].get<std::string>();
      }
    }
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // tolower maps each byte to one byte, so offsets in `lower` match those in `text`.
    if (const auto at = lower.find(needle); at != std::string::npos) {
      return text.substr(at, needle.size());
    }
  }
  return std::nullopt;
}

// Returns nullopt for an unknown recording, as distinct from "[]" for one with no speeches.
std::optional<std::string> FakeBackend::speeches_of(const std::string& conf_id) const {
  std::lock_guard lock(mu_);
  const auto& all = transcripts_locked().transcripts;
  auto it = all.find(conf_id);
  if (it == all.end()) return std::nullopt;
  return it->second.speeches.dump();
}

std::optional<std::string> FakeBackend::speakers_of(const std::string& conf_id) const {
  std::lock_guard lock(mu_);
  const auto& all = transcripts_locked().transcripts;
  auto it = all.find(conf_id);
  if (it == all.end()) return std::nullopt;
  return it->second.speakers.dump();
}

// Guids come oldest first, and an unknown recording gives an empty list.
std::vector<std::string> FakeBackend::snapshot_guids(const std::string& conf_id) const {
  std::lock_guard lock(mu_);
  const auto& all = transcripts_locked().transcripts;
  std::vector<std::string> out;
  if (auto it = all.find(conf_id); it != all.end()) {
    for (const auto& s : it->second.snapshots) out.push_back(s.guid);
  }
  return out;
}

}  // namespace mk::testing
