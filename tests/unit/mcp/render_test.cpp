// The JSON and Markdown that the tools return, from records read as the backend sends them:
// dates, titles, paging values, workspace marks, the folder tree, reports.
#include "mcp/render.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace mk::mcp::tools {
namespace {

// Parses text into a model T with json::read_value; on failure it records a non-fatal test failure
// with the reader's error text and returns a default T, so the test goes on.
template <class T>
T read(std::string_view text) {
  auto result = json::read_value<T>(text);
  if (!result.ok()) {
    ADD_FAILURE() << result.error().text();
    return T{};
  }
  return std::move(result).value();
}

TEST(Render, DatePartAndCompact) {
  struct Row {
    std::string in;
    std::string want;
  };
  // date_part keeps the first ten bytes of a longer string and a shorter one whole. In
  // "2024-05-1éx" é takes bytes 9 and 10, so cutting after byte 10 would split it and the string
  // stays whole; in "2024-05-14é" é starts at byte 10, so the cut is clean.
  for (const auto& [in, want] : std::vector<Row>{
           {"2024-05-14T09:30:00Z", "2024-05-14"},
           {"2024-05-14T09:31:00+03:00", "2024-05-14"},
           {"2024-05-14", "2024-05-14"},
           {"2024-05-", "2024-05-"},
           {"", ""},
           {"2024-05-1\xC3\xA9x", "2024-05-1\xC3\xA9x"},  // the cut would split é: whole
           {"2024-05-14\xC3\xA9", "2024-05-14"},          // é begins at the cut: cut
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(date_part(in), want);
  }
  // Keys in byte order, characters beyond ASCII as they are, bad UTF-8 replaced.
  const nlohmann::json value = {{"b", "Встреча"}, {"a", {1, 2.0}}, {"B", "x\xFFy"}};
  // "B" (0x42) sorts before "a" and "b"; 2.0 keeps its decimal point; the 0xFF byte turns into
  // U+FFFD (EF BF BD), and Cyrillic is written unescaped.
  EXPECT_EQ(compact(value), "{\"B\":\"x\xEF\xBF\xBDy\",\"a\":[1,2.0],\"b\":\"Встреча\"}");
}

TEST(Render, PageDefaults) {
  struct Row {
    std::optional<std::uint32_t> in;
    std::uint32_t page;
    std::uint32_t size;
  };
  // The same optional feeds both defaults: absent gives page 1 and size 20, zero becomes 1 in
  // both, and page_size is capped at 100 while the page number is kept up to the uint32 maximum.
  for (const auto& [in, page, size] : std::vector<Row>{{std::nullopt, 1, 20},
                                                       {0u, 1, 1},
                                                       {1u, 1, 1},
                                                       {7u, 7, 7},
                                                       {100u, 100, 100},
                                                       {101u, 101, 100},
                                                       {4294967295u, 4294967295u, 100}}) {
    // Widened to int64 so 4294967295 prints as itself and an absent value as -1.
    SCOPED_TRACE(in ? static_cast<std::int64_t>(*in) : -1);
    EXPECT_EQ(page_or_default(in), page);
    EXPECT_EQ(page_size_or_default(in), size);
  }
}

TEST(Render, RecordingsAndTheirPage) {
  struct Row {
    const char* name;
    std::string item;
    std::string want;
  };
  // The title is the list item's topic when present, even if empty, else the conference topic; id
  // is the conference guid, not the numeric item id; date is cut from the conference
  // create_datetime, not creation_date; duration is a double (60 becomes 60.0); the folder guid
  // becomes id; absent optionals give null, false or 0; match appears only with search_highlight,
  // its snippet null when matched_substring is absent.
  const std::vector<Row> rows = {
      {"everything set",
       R"({"id":1,"topic":"Standup","speakers_count":3,"status":2,"creation_date":"x",
           "folder":{"guid":"f1","name":"Team"},"access_until":"2025-04-01T00:00:00Z",
           "is_access_locked":true,
           "conference":{"guid":"c1","topic":"Other","duration":60,"is_processed":true,
                         "create_datetime":"2025-03-14T09:30:00"}})",
       R"({"access_until":"2025-04-01","date":"2025-03-14","duration_sec":60.0,)"
       R"("folder":{"id":"f1","name":"Team"},"id":"c1","is_access_locked":true,)"
       R"("is_processed":true,"speakers_count":3,"status_code":2,"title":"Standup"})"},
      {"title from the recording, nothing optional",
       R"({"id":1,"status":1,"creation_date":"x",
           "conference":{"guid":"c2","topic":"Другое","duration":12.5,"create_datetime":"2025"}})",
       R"({"access_until":null,"date":"2025","duration_sec":12.5,"folder":null,"id":"c2",)"
       R"("is_access_locked":false,"is_processed":false,"speakers_count":null,"status_code":1,)"
       R"("title":"Другое"})"},
      {"no title anywhere", R"({"id":1,"creation_date":"x","conference":{"guid":"c3"}})",
       R"({"access_until":null,"date":"","duration_sec":0.0,"folder":null,"id":"c3",)"
       R"("is_access_locked":false,"is_processed":false,"speakers_count":null,"status_code":0,)"
       R"("title":""})"},
      {"an empty topic does not fall back",
       R"({"id":1,"topic":"","creation_date":"x","conference":{"guid":"c4","topic":"T"}})",
       R"({"access_until":null,"date":"","duration_sec":0.0,"folder":null,"id":"c4",)"
       R"("is_access_locked":false,"is_processed":false,"speakers_count":null,"status_code":0,)"
       R"("title":""})"},
      {"a search hit",
       R"({"id":1,"creation_date":"x","conference":{"guid":"c5"},
           "search_highlight":{"match_type":"transcript","matched_substring":"budget"}})",
       R"({"access_until":null,"date":"","duration_sec":0.0,"folder":null,"id":"c5",)"
       R"("is_access_locked":false,"is_processed":false,"match":{"snippet":"budget",)"
       R"("type":"transcript"},"speakers_count":null,"status_code":0,"title":""})"},
      {"a search hit without its substring",
       R"({"id":1,"creation_date":"x","conference":{"guid":"c6"},
           "search_highlight":{"match_type":"title"}})",
       R"({"access_until":null,"date":"","duration_sec":0.0,"folder":null,"id":"c6",)"
       R"("is_access_locked":false,"is_processed":false,"match":{"snippet":null,)"
       R"("type":"title"},"speakers_count":null,"status_code":0,"title":""})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(compact(recording_json(read<api::models::ConferenceListItem>(row.item))), row.want);
  }

  const auto page = read<api::models::ConferencesPage>(
      R"({"total_count":41,"items":[{"id":1,"creation_date":"x","conference":{"guid":"a"}},
                                    {"id":2,"creation_date":"x","conference":{"guid":"b"}}]})");
  // page and page_size are the arguments as passed, total is total_count, and items keep the list
  // order.
  nlohmann::json object = recordings_page_json(page, 3, 2);
  EXPECT_EQ(object["items"].size(), 2u);
  EXPECT_EQ(object["items"][1]["id"], "b");
  // Items are removed so that the rest can be compared as exact text.
  object.erase("items");
  EXPECT_EQ(compact(object), R"({"page":3,"page_size":2,"total":41})");
  // A default-constructed page renders as no items and a total of 0.
  EXPECT_EQ(compact(recordings_page_json({}, 1, 20)),
            R"({"items":[],"page":1,"page_size":20,"total":0})");
}

TEST(Render, RecordingDetails) {
  const auto conference = read<api::models::ConferenceFull>(
      R"({"guid":"c1","topic":"Plan","duration":61.5,"create_datetime":"2025-03-14T09:30:00Z",
          "processed_datetime":"2025-03-14T10:00:00Z","is_processed":true,"language":"ru",
          "speakers_count":2,"access_until":"2025-06-01T00:00:00Z"})");
  // The speaker names and the local-file flag are arguments, not part of the record; processed_at
  // and access_until are cut to their date.
  EXPECT_EQ(compact(recording_details_json(conference, {"Ann", "Bob"}, true)),
            R"({"access_until":"2025-06-01","date":"2025-03-14","duration_sec":61.5,"id":"c1",)"
            R"("is_access_locked":false,"is_processed":true,"language":"ru","local_file":true,)"
            R"("processed_at":"2025-03-14","speakers":["Ann","Bob"],"speakers_count":2,)"
            R"("title":"Plan"})");

  // Locked: no speaker names, the count stays; nothing optional: nulls.
  const auto locked = read<api::models::ConferenceFull>(
      R"({"guid":"c2","is_access_locked":true,"speakers_count":4,"create_datetime":"2025"})");
  // The name "Ann" passed in is dropped because the record is locked; absent optional fields give
  // null, false or 0.
  EXPECT_EQ(compact(recording_details_json(locked, {"Ann"}, false)),
            R"({"access_until":null,"date":"2025","duration_sec":0.0,"id":"c2",)"
            R"("is_access_locked":true,"is_processed":false,"language":null,"local_file":false,)"
            R"("processed_at":null,"speakers":[],"speakers_count":4,"title":""})");
}

TEST(Render, LocalRecordings) {
  struct Row {
    storage::drafts::DraftStatus status;
    std::uint64_t duration_ms;
    std::optional<std::string> conference;
    std::string want;
  };
  using storage::drafts::DraftStatus;
  // duration_sec is duration_ms divided by 1000 and truncated: 999 gives 0, 1900 gives 1, 60000
  // gives 60; status is a lowercase word; recording_id is conference_id or null; title is the
  // topic.
  const std::vector<Row> rows = {
      {DraftStatus::Recorded, 999, std::nullopt,
       R"({"created_at":1700000000,"duration_sec":0,"id":"d1","recording_id":null,)"
       R"("size_bytes":5000,"status":"recorded","title":"Звонок"})"},
      {DraftStatus::Uploading, 1900, std::nullopt,
       R"({"created_at":1700000000,"duration_sec":1,"id":"d1","recording_id":null,)"
       R"("size_bytes":5000,"status":"uploading","title":"Звонок"})"},
      {DraftStatus::Processing, 60000, "c9",
       R"({"created_at":1700000000,"duration_sec":60,"id":"d1","recording_id":"c9",)"
       R"("size_bytes":5000,"status":"processing","title":"Звонок"})"},
      {DraftStatus::Completed, 0, "c9",
       R"({"created_at":1700000000,"duration_sec":0,"id":"d1","recording_id":"c9",)"
       R"("size_bytes":5000,"status":"completed","title":"Звонок"})"},
      {DraftStatus::Failed, 0, std::nullopt,
       R"({"created_at":1700000000,"duration_sec":0,"id":"d1","recording_id":null,)"
       R"("size_bytes":5000,"status":"failed","title":"Звонок"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // Fields not set here keep their defaults.
    storage::drafts::Draft draft;
    draft.id = "d1";
    draft.topic = "Звонок";
    draft.created_at = 1700000000;
    draft.size_bytes = 5000;
    draft.status = row.status;
    draft.duration_ms = row.duration_ms;
    draft.conference_id = row.conference;
    EXPECT_EQ(compact(draft_json(draft)), row.want);
  }
}

TEST(Render, Workspaces) {
  // is_personal is true only for type exactly "personal" (so "Personal" is not) with an owner
  // whose id equals the user id 7; a workspace without an owner gets false; is_active marks the
  // guid equal to the active id.
  const auto workspaces = read<std::vector<api::models::Organization>>(R"([
      {"guid":"p","name":"Me","type":"personal","owner":{"id":7,"full_name":"A"}},
      {"guid":"o","name":"Org","type":"organization","owner":{"id":7,"full_name":"A"}},
      {"guid":"q","name":"Theirs","type":"personal","owner":{"id":8,"full_name":"B"}},
      {"guid":"r","name":"Case","type":"Personal","owner":{"id":7,"full_name":"A"}},
      {"guid":"s","name":"Ownerless","type":"personal"}])");
  EXPECT_EQ(compact(workspaces_json(workspaces, 7, std::string("o"))),
            R"([{"id":"p","is_active":false,"is_personal":true,"name":"Me"},)"
            R"({"id":"o","is_active":true,"is_personal":false,"name":"Org"},)"
            R"({"id":"q","is_active":false,"is_personal":false,"name":"Theirs"},)"
            R"({"id":"r","is_active":false,"is_personal":false,"name":"Case"},)"
            R"({"id":"s","is_active":false,"is_personal":false,"name":"Ownerless"}])");
  // No active workspace, or one that is not listed: nothing active.
  for (const auto& active : {std::optional<std::string>{}, std::optional<std::string>{"zz"}}) {
    for (const auto& entry : workspaces_json(workspaces, 7, active)) {
      EXPECT_FALSE(entry["is_active"].get<bool>());
    }
  }
  // A negative user id names nobody, not even the owner whose unsigned id has the same bits.
  const auto top = read<std::vector<api::models::Organization>>(
      R"([{"guid":"n","name":"N","type":"personal","owner":{"id":18446744073709551615}}])");
  EXPECT_FALSE(workspaces_json(top, -1, std::nullopt)[0]["is_personal"].get<bool>());
  // An empty list renders as an empty array, not null.
  EXPECT_EQ(compact(workspaces_json({}, 7, std::nullopt)), "[]");
}

TEST(Render, FolderTree) {
  struct Row {
    const char* name;
    std::string folders;
    std::string want;
  };
  // Roots are folders with no parent_guid or a null one; children follow list order under their
  // parent; count is transcripts_count as sent, -1 included, and 0 when absent. A missing or
  // empty-string parent drops the folder, and a self-parent or cycle drops every member of it.
  // With a duplicated guid, C appears once, under the later "A again", which itself hangs under
  // the first "a".
  const std::vector<Row> rows = {
      {"no folders", "[]", "[]"},
      {"nested in list order, counts as sent",
       R"([{"guid":"a","name":"A","transcripts_count":2},
           {"guid":"a2","name":"A2","parent_guid":"a","transcripts_count":-1},
           {"guid":"b","name":"B","parent_guid":null},
           {"guid":"a1","name":"A1","parent_guid":"a"},
           {"guid":"a11","name":"A11","parent_guid":"a1","transcripts_count":5}])",
       R"([{"children":[{"children":[],"count":-1,"id":"a2","name":"A2"},)"
       R"({"children":[{"children":[],"count":5,"id":"a11","name":"A11"}],"count":0,"id":"a1",)"
       R"("name":"A1"}],"count":2,"id":"a","name":"A"},)"
       R"({"children":[],"count":0,"id":"b","name":"B"}])"},
      {"orphan and empty parent left out",
       R"([{"guid":"a","name":"A"},{"guid":"o","name":"O","parent_guid":"gone"},
           {"guid":"e","name":"E","parent_guid":""}])",
       R"([{"children":[],"count":0,"id":"a","name":"A"}])"},
      {"a cycle is left out, the rest stays",
       R"([{"guid":"x","name":"X","parent_guid":"y"},{"guid":"y","name":"Y","parent_guid":"x"},
           {"guid":"s","name":"S","parent_guid":"s"},{"guid":"a","name":"A"}])",
       R"([{"children":[],"count":0,"id":"a","name":"A"}])"},
      {"a guid given twice neither loops nor repeats",
       R"([{"guid":"a","name":"A"},{"guid":"a","name":"A again","parent_guid":"a"},
           {"guid":"c","name":"C","parent_guid":"a"}])",
       R"([{"children":[{"children":[{"children":[],"count":0,"id":"c","name":"C"}],"count":0,)"
       R"("id":"a","name":"A again"}],"count":0,"id":"a","name":"A"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        compact(folder_tree_json(read<std::vector<api::models::OrganizationFolder>>(row.folders))),
        row.want);
  }

  // One long cycle with no way in: left out whole.
  std::vector<api::models::OrganizationFolder> chain(200000);
  // 200000 folders, each parented on the one before, with the first parented on the last: one ring
  // with no root, which must render as an empty array.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    chain[i].guid = std::to_string(i);
    if (i > 0) chain[i].parent_guid = std::to_string(i - 1);
  }
  chain.front().parent_guid = std::to_string(chain.size() - 1);
  EXPECT_EQ(compact(folder_tree_json(chain)), "[]");
}

TEST(Render, Reports) {
  // created_at is cut to its date, or null when absent; report_template_name becomes type;
  // report_status does not appear in the output.
  const auto list = read<api::models::ReportsResponse>(
      R"({"report_status":"done","reports":[
          {"guid":"r1","status":"completed","report_template_name":"Summary",
           "created_at":"2024-05-14T09:31:00+03:00"},
          {"guid":"r2","status":"processing","report_template_name":"Задачи"}]})");
  EXPECT_EQ(compact(report_list_json(list)),
            R"([{"created_at":"2024-05-14","id":"r1","status":"completed","type":"Summary"},)"
            R"({"created_at":null,"id":"r2","status":"processing","type":"Задачи"}])");
  EXPECT_EQ(compact(report_list_json({})), "[]");

  struct Row {
    const char* name;
    const char* payload;  // the "output_payload" member, or none
    std::string body;
  };
  // report_markdown writes "# " plus the template name and a blank line, then the body. The body
  // is empty for a missing or null payload and a string payload as it is. For an object it is the
  // first text key in a fixed order in which content precedes markdown, markdown precedes text,
  // and html precedes body. A non-string value is skipped, an empty string is taken, and an object
  // with no text key, or any other value, is written as compact JSON.
  const std::vector<Row> rows = {
      {"no payload", nullptr, ""},
      {"null payload", "null", ""},
      {"a string as it is", R"("## Points\n- one")", "## Points\n- one"},
      {"first key that holds text", R"({"content":5,"markdown":"**md**","text":"t"})", "**md**"},
      {"an empty string still wins", R"({"content":"","markdown":"md"})", ""},
      {"html passes unchanged", R"({"html":"<p>a</p>","body":"b"})", "<p>a</p>"},
      {"no text key: the object", R"({"z":1,"a":{"y":"é","b":[]}})",
       R"({"a":{"b":[],"y":"é"},"z":1})"},
      {"empty object", "{}", "{}"},
      {"number", "12.5", "12.5"},
      {"array", R"(["a",1])", R"(["a",1])"},
      {"flag", "true", "true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The payload is spliced in as raw JSON text, and the member is left out entirely for the row
    // without one.
    const std::string text =
        row.payload == nullptr
            ? R"({"guid":"g","status":"s","report_template_name":"Summary"})"
            : std::string(R"({"guid":"g","status":"s","report_template_name":"Summary",)") +
                  R"("output_payload":)" + row.payload + "}";
    EXPECT_EQ(report_markdown(read<api::models::Report>(text)), "# Summary\n\n" + row.body);
  }
}

}  // namespace
}  // namespace mk::mcp::tools
