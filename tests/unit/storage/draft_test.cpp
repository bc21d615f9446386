/*
 * Checks the JSON form of a Draft as kept in meta.json. write_pretty must reproduce kMeta byte for
 * byte, write_compact must give the same keys with no whitespace, and read_draft must accept or
 * reject edited copies of kMeta with specific error texts. sample() is the Draft that kMeta
 * describes, so round trips compare against it, while edited and replaced make one change to kMeta
 * and keep its key order. The reader rules shown here: missing newer keys take defaults, null is
 * allowed only for optional fields, duplicate known keys fail, unknown keys are skipped, and
 * numbers must fit their field type.
 */
#include "storage/draft.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mk::storage::drafts {
namespace {

// A meta.json as the store writes it; the rows below edit it.
constexpr const char* kMeta = R"({
  "id": "rec_01",
  "filename": "rec_01.mp3",
  "file_path": "/r/h/rec_01/recording.mp3",
  "duration_ms": 61000,
  "size_bytes": 1464000,
  "created_at": 1700000000,
  "include_mic": true,
  "system_device_id": "alsa_output.monitor",
  "mic_device_id": "alsa_input.mic",
  "status": "uploading",
  "upload": {
    "resumable_identifier": "res-1",
    "chunks_uploaded": [
      1,
      2
    ],
    "total_chunks": 3
  },
  "order_code": "ORD-7",
  "conference_id": null,
  "language": "auto",
  "speakers_count": -1,
  "denoiser": 0,
  "topic": "Weekly sync",
  "error": null,
  "declining_reason_code": null,
  "recovered": false,
  "error_code": null,
  "recording_session_id": "sess-9",
  "billing_source": null,
  "integrity": "suspect",
  "target_org_guid": "org-1",
  "target_folder_guid": null
})";

// Fields left unset keep their defaults, which must match the nulls and false in kMeta.
Draft sample() {
  Draft d;
  d.id = "rec_01";
  d.filename = "rec_01.mp3";
  d.file_path = "/r/h/rec_01/recording.mp3";
  d.duration_ms = 61000;
  d.size_bytes = 1464000;
  d.created_at = 1700000000;
  d.include_mic = true;
  d.system_device_id = "alsa_output.monitor";
  d.mic_device_id = "alsa_input.mic";
  d.status = DraftStatus::Uploading;
  d.upload = UploadState{"res-1", {1, 2}, 3};
  d.order_code = "ORD-7";
  d.language = "auto";
  d.speakers_count = -1;
  d.denoiser = 0;
  d.topic = "Weekly sync";
  d.recording_session_id = "sess-9";
  d.integrity = DraftIntegrity::Suspect;
  d.target_org_guid = "org-1";
  return d;
}

// kMeta with one edit made to its JSON value (keys stay in order).
std::string edited(const std::function<void(nlohmann::ordered_json&)>& edit) {
  // ordered_json keeps keys in the order read, so dump(2) gives back kMeta's layout apart from the
  // edit.
  auto j = nlohmann::ordered_json::parse(kMeta);
  edit(j);
  return j.dump(2);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Requires from to be present; a failed find would make replace throw out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

TEST(DraftJson, PrettyFormIsTheExactMetaBytes) {
  auto bytes = write_pretty(sample());
  ASSERT_TRUE(bytes.ok());
  // Exact equality fixes the two-space indentation, the key order and the written nulls.
  EXPECT_EQ(bytes.value(), kMeta);
  // Chunks sit on lines of their own, six spaces deep; no newline after the closing brace.
  EXPECT_NE(bytes.value().find("\n      1,\n      2\n"), std::string::npos);
  EXPECT_EQ(bytes.value().back(), '}');
}

TEST(DraftJson, CompactFormHasNoWhitespace) {
  Draft d = sample();
  // An empty chunk list checks that the compact form writes [].
  d.upload = UploadState{"r", {}, 0};
  const std::string text = write_compact(d);
  EXPECT_TRUE(text.starts_with(R"({"id":"rec_01","filename":"rec_01.mp3",)")) << text;
  EXPECT_NE(
      text.find(R"("upload":{"resumable_identifier":"r","chunks_uploaded":[],"total_chunks":0},)"),
      std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("target_org_guid":"org-1","target_folder_guid":null})"));
  // There is no newline, and no space after ':' or ',' anywhere; an empty vector of drafts gives
  // [].
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_EQ(write_compact(std::vector<Draft>{}), "[]");
}

TEST(DraftJson, OtherRecordsCompactAndLogForms) {
  EXPECT_EQ(write_compact(LocalRecording{"d1", "/r/a.mp3"}),
            R"({"draft_id":"d1","file_path":"/r/a.mp3"})");
  // Four distinct counts, so each field's place is checked in both outputs.
  const IntegrityReport report{1, 2, 3, 4};
  EXPECT_EQ(
      write_compact(report),
      R"({"recovered_orphans":1,"missing_recordings":2,"fixed_paths":3,"removed_empty_dirs":4})");
  EXPECT_EQ(log_text(report),
            "IntegrityReport { recovered_orphans: 1, missing_recordings: 2, fixed_paths: 3, "
            "removed_empty_dirs: 4 }");
  // fmt prints the status by its variant name, while status_text gives the lowercase form used in
  // meta.json.
  EXPECT_EQ(fmt::format("{}", DraftStatus::Processing), "Processing");
  EXPECT_EQ(status_text(DraftStatus::Failed), "failed");
}

TEST(DraftJson, TextsAreEscapedOnlyWhereJsonRequires) {
  Draft d = sample();
  d.filename = "a\"b\nВстреча\x01\\";
  auto bytes = write_pretty(d);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes.value().find(R"("filename": "a\"b\nВстреча\u0001\\",)"), std::string::npos)
      << bytes.value();
  auto back = read_draft(bytes.value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Reading the escaped text back must give the same Draft.
  EXPECT_EQ(back.value(), d);
}

TEST(DraftJson, TextThatIsNotUtf8CannotBeSaved) {
  Draft d = sample();
  // 0xFF never appears in valid UTF-8, so writing fails with a JSON error rather than saving the
  // text.
  d.topic = "bad \xFF byte";
  auto bytes = write_pretty(d);
  ASSERT_FALSE(bytes.ok());
  EXPECT_TRUE(bytes.error().text().starts_with("JSON error: "));
}

TEST(DraftJson, RoundTripKeepsEveryField) {
  Draft d = sample();
  d.conference_id = "conf";
  d.error = "e";
  d.declining_reason_code = "dr";
  d.recovered = true;
  d.error_code = "ec";
  d.billing_source = "bs";
  d.target_folder_guid = "fold";
  // UINT64_MAX checks that the largest duration survives the round trip exactly.
  d.duration_ms = UINT64_MAX;
  auto back = read_draft(write_pretty(d).value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value(), d);
}

struct ReadRow {
  const char* name;
  std::string text;
  const char* error;  // empty: accepted; else a part of the error text
};

TEST(DraftJson, ReaderRules) {
  using J = nlohmann::ordered_json;
  const ReadRow rows[] = {
      {"as written", kMeta, ""},
      {"leading and trailing whitespace", std::string(" \n\t") + kMeta + "\n  ", ""},
      {"keys in another order", J::parse(kMeta).dump(), ""},
      // Missing keys.
      {"missing newer optional keys", edited([](J& j) {
         for (auto k : {"recovered", "integrity", "error_code", "recording_session_id",
                        "billing_source", "target_org_guid", "target_folder_guid"}) {
           j.erase(k);
         }
       }),
       ""},
      {"missing status", edited([](J& j) { j.erase("status"); }), "missing field `status`"},
      {"missing id", edited([](J& j) { j.erase("id"); }), "missing field `id`"},
      {"first missing in field order", edited([](J& j) {
         // With two keys missing, the error names filename, which comes earlier in field order,
         // not the key erased first.
         j.erase("topic");
         j.erase("filename");
       }),
       "missing field `filename`"},
      {"missing upload", edited([](J& j) { j.erase("upload"); }), ""},
      // Null.
      {"null upload", edited([](J& j) { j["upload"] = nullptr; }), ""},
      {"null optional text", edited([](J& j) { j["order_code"] = nullptr; }), ""},
      {"null status", edited([](J& j) { j["status"] = nullptr; }), "invalid type: null"},
      {"null topic", edited([](J& j) { j["topic"] = nullptr; }), "invalid type: null"},
      {"null recovered", edited([](J& j) { j["recovered"] = nullptr; }), "invalid type: null"},
      {"null integrity", edited([](J& j) { j["integrity"] = nullptr; }), "invalid type: null"},
      // Duplicates.
      {"duplicate id with equal values",
       std::string(R"({"id": "rec_01", "id": "rec_01",)") + (kMeta + 1), "duplicate field `id`"},
      {"duplicate inside upload",
       replaced(kMeta, "\"total_chunks\": 3", "\"total_chunks\": 3, \"total_chunks\": 3"),
       "duplicate field `total_chunks`"},
      // Unknown keys are skipped whatever they hold, repeated keys inside them too.
      {"unknown keys", edited([](J& j) {
         // A nested unknown value and an extra key inside upload are both skipped.
         j["future"] = J::parse(R"({"a": [1, {"b": null}]})");
         j["upload"]["extra"] = "x";
       }),
       ""},
      {"repeats inside an unknown value",
       std::string(R"({"future": {"a": 1, "a": 2},)") + (kMeta + 1), ""},
      // Types.
      {"capitalised status", edited([](J& j) { j["status"] = "Recorded"; }),
       "unknown variant `Recorded`"},
      {"unknown integrity", edited([](J& j) { j["integrity"] = "broken"; }),
       "unknown variant `broken`"},
      {"negative speakers", edited([](J& j) { j["speakers_count"] = -1; }), ""},
      {"negative duration", edited([](J& j) { j["duration_ms"] = -1; }), "integer `-1`"},
      {"fraction duration", edited([](J& j) { j["duration_ms"] = 1.5; }), "floating point"},
      {"duration in quotes", edited([](J& j) { j["duration_ms"] = "5"; }), "string \"5\""},
      {"duration above u64",
       replaced(kMeta, "\"duration_ms\": 61000", "\"duration_ms\": 18446744073709551616"),
       "floating point"},
      {"speakers above i32", edited([](J& j) { j["speakers_count"] = 2147483648LL; }),
       "expected i32"},
      {"bool as number", edited([](J& j) { j["include_mic"] = 1; }), "expected a boolean"},
      {"chunk above u32", edited([](J& j) { j["upload"]["chunks_uploaded"] = {4294967296LL}; }),
       "expected u32"},
      {"empty upload", edited([](J& j) { j["upload"] = J::object(); }),
       "missing field `resumable_identifier`"},
      {"upload as list", edited([](J& j) { j["upload"] = J::array(); }),
       "expected struct UploadState"},
      // Documents.
      {"not an object", "[1, 2]", "expected struct Draft"},
      {"text after the object", std::string(kMeta) + " {}", "parse error"},
      {"truncated", std::string(kMeta).substr(0, 200), "parse error"},
      {"empty", "", "parse error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = read_draft(r.text);
    if (*r.error == '\0') {
      EXPECT_TRUE(d.ok()) << d.error().text();
    } else {
      ASSERT_FALSE(d.ok());
      // Only a substring is matched, so each row names the telling part of the message.
      EXPECT_NE(d.error().text().find(r.error), std::string::npos) << d.error().text();
    }
  }
}

TEST(DraftJson, MissingKeysReadAsDefaultsAndAreWrittenBack) {
  auto text = edited([](nlohmann::ordered_json& j) {
    for (auto k : {"recovered", "integrity", "error_code", "recording_session_id", "billing_source",
                   "target_org_guid", "target_folder_guid"}) {
      j.erase(k);
    }
    // An unknown key read in is dropped when the draft is written again.
    j["unknown"] = 1;
  });
  auto d = read_draft(text);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->recovered);
  // A missing integrity reads as Ok, not as kMeta's suspect.
  EXPECT_EQ(d->integrity, DraftIntegrity::Ok);
  EXPECT_FALSE(d->recording_session_id);
  EXPECT_FALSE(d->target_org_guid);
  // Writing the defaulted draft gives all 26 known keys back, with the absent optional ones
  // written as null.
  const auto again = nlohmann::ordered_json::parse(write_pretty(d.value()).value());
  EXPECT_EQ(again.size(), 26u);
  EXPECT_FALSE(again.contains("unknown"));
  EXPECT_TRUE(again["billing_source"].is_null());
}

}  // namespace
}  // namespace mk::storage::drafts
