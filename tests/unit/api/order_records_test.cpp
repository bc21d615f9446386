// The records of the orders, the recording sessions, the recordings and the workspaces, read from
// the backend's JSON.
#include <functional>

#include <gtest/gtest.h>

#include "api/models/library.hpp"
#include "api/models/orders.hpp"

namespace mk::api::models {
namespace {

// One reply text and what reading it must give: nothing (unreadable) or a value to check.
template <class T>
struct Row {
  const char* json;
  // An empty check marks a row whose text must fail to read.
  std::function<void(const T&)> check;  // empty: the text must not read
};

template <class T>
void run(std::initializer_list<Row<T>> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto read = json::read_value<T>(row.json);
    if (!row.check) {
      EXPECT_FALSE(read.ok());
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().text();
    row.check(read.value());
  }
}

TEST(OrderRecordsTest, ProcessingStatus) {
  // Missing or null files give an empty list, and unknown keys such as "x" are ignored. A missing
  // is_processed defaults to false, but a null one fails. A duplicate key fails, and order_status
  // must be text.
  run<OrderProcessingStatus>({
      {"{}",
       [](const auto& s) {
         EXPECT_TRUE(s.files.empty());
         EXPECT_FALSE(s.order_status.has_value());
       }},
      {R"({"files":null,"order_status":null})",
       [](const auto& s) {
         EXPECT_TRUE(s.files.empty());
         EXPECT_FALSE(s.order_status.has_value());
       }},
      {R"({"files":[{"conference_guid":"c1"}],"order_status":"paid","x":{"y":[]}})",
       [](const auto& s) {
         ASSERT_EQ(s.files.size(), 1u);
         EXPECT_FALSE(s.files[0].is_processed);
         EXPECT_EQ(s.files[0].conference_guid, "c1");
         EXPECT_FALSE(s.files[0].declining_reason_code.has_value());
         EXPECT_EQ(s.order_status, "paid");
       }},
      {R"({"files":[{"is_processed":true,"conference_guid":null,"declining_reason_code":"r"}]})",
       [](const auto& s) {
         EXPECT_TRUE(s.files[0].is_processed);
         EXPECT_FALSE(s.files[0].conference_guid.has_value());
         EXPECT_EQ(s.files[0].declining_reason_code, "r");
       }},
      {R"({"files":[{"is_processed":null}]})", nullptr},
      {R"({"files":[],"files":[]})", nullptr},
      {R"({"order_status":5})", nullptr},
  });
}

TEST(OrderRecordsTest, OrderAndItsFiles) {
  // order_status is required and may not be null; files and time_left_seconds are optional. A file
  // needs a filename, while its duration may be missing, and an integer duration reads as 12.0.
  run<OrderStatus>({
      {R"({"order_code":"o","order_status":"paid"})",
       [](const auto& o) {
         EXPECT_EQ(o.order_code, "o");
         EXPECT_FALSE(o.files.has_value());
         EXPECT_FALSE(o.time_left_seconds.has_value());
       }},
      {R"({"order_code":"o","order_status":"paid","time_left_seconds":1.5,)"
       R"("files":[{"guid":"g","filename":"a.mp3","duration":12},{"guid":"h","filename":"b"}]})",
       [](const auto& o) {
         EXPECT_EQ(o.time_left_seconds, 1.5);
         ASSERT_EQ(o.files->size(), 2u);
         EXPECT_EQ(o.files->at(0).duration, 12.0);
         EXPECT_FALSE(o.files->at(1).duration.has_value());
       }},
      {R"({"order_code":"o"})", nullptr},
      {R"({"order_code":"o","order_status":null})", nullptr},
      {R"({"order_code":"o","order_status":"paid","files":[{"guid":"g"}]})", nullptr},
  });
}

TEST(OrderRecordsTest, CreateAttachChunkAndSessionReplies) {
  // order_code is required and may not be null; extra keys are ignored.
  run<CreateOrderResponse>({
      {R"({"order_code":"o-1","extra":true})",
       [](const auto& r) { EXPECT_EQ(r.order_code, "o-1"); }},
      {"{}", nullptr},
      {R"({"order_code":null})", nullptr},
  });
  // files defaults to empty, and an empty file object reads with no billing_source.
  run<AttachResponse>({
      {"{}", [](const auto& r) { EXPECT_TRUE(r.files.empty()); }},
      {R"({"files":[{},{"billing_source":"x"}]})",
       [](const auto& r) {
         ASSERT_EQ(r.files.size(), 2u);
         EXPECT_FALSE(r.files[0].billing_source.has_value());
         EXPECT_EQ(r.files[1].billing_source, "x");
       }},
  });
  // Both counts are required integers: a text or a fraction fails the read.
  run<ChunkResponse>({
      {R"({"chunk_number":1,"total_chunks":3,"x":null})",
       [](const auto& r) {
         EXPECT_EQ(r.chunk_number, 1);
         EXPECT_EQ(r.total_chunks, 3);
       }},
      {R"({"chunk_number":1})", nullptr},
      {R"({"chunk_number":"1","total_chunks":3})", nullptr},
      {R"({"chunk_number":1.5,"total_chunks":3})", nullptr},
  });
  // started_at is required, and a repeated session_id fails the read.
  run<RecordingSessionStarted>({
      {R"({"session_id":"s","started_at":"2026-01-01T00:00:00"})",
       [](const auto& r) { EXPECT_EQ(r.session_id, "s"); }},
      {R"({"session_id":"s"})", nullptr},
      {R"({"session_id":"s","session_id":"t","started_at":""})", nullptr},
  });
}

TEST(OrderRecordsTest, WriteCreateRequestLeavesOutAnAbsentSession) {
  // The OrderFile fields are language, speakers_count, denoiser, filename, identifier and
  // recording session, in that order, as the written text shows. The quotes in the first filename
  // must come out escaped.
  CreateOrderRequest request{{OrderFile{"en", 1, 0, "a \"b\".mp3", "id-1", std::nullopt},
                              OrderFile{"ru", 3, 2, "c.mp3", "id-2", "rs-1"}}};
  EXPECT_EQ(
      write_create_order_request(request),
      R"({"files":[{"language":"en","speakers_count":1,"denoiser":0,)"
      R"("filename":"a \"b\".mp3","identifier":"id-1"},{"language":"ru","speakers_count":3,)"
      R"("denoiser":2,"filename":"c.mp3","identifier":"id-2","recording_session_id":"rs-1"}]})");
}

TEST(LibraryRecordsTest, RecordingsAndWorkspaces) {
  // A page needs non-null items and total_count, and each item needs an id. A null creation_date,
  // conference or user reads as a default value, and status defaults to 0.
  run<ConferencesPage>({
      {R"({"items":[],"total_count":0})", [](const auto& p) { EXPECT_TRUE(p.items.empty()); }},
      {R"({"items":null,"total_count":0})", nullptr},  // a page's items are required
      {R"({"items":[]})", nullptr},                    // and so is its total
      {R"({"total_count":1,"items":[{"id":7,"creation_date":null,"conference":null,"user":null}]})",
       [](const auto& p) {
         ASSERT_EQ(p.items.size(), 1u);
         EXPECT_EQ(p.items[0].id, 7);
         EXPECT_EQ(p.items[0].creation_date, "");
         EXPECT_EQ(p.items[0].conference.guid, "");
         EXPECT_EQ(p.items[0].user.id, 0);
         EXPECT_EQ(p.items[0].status, 0);
       }},
      {R"({"total_count":1,"items":[{"id":8,"draft_id":"d","topic":"t","status":3,"declining_reason_code":"r",)"
       R"("conference":{"guid":"g","topic":"ct","duration":5},"user":{"id":4,"full_name":"A"},)"
       R"("folder":{"guid":"f"}}]})",
       [](const auto& p) {
         const auto& i = p.items[0];
         EXPECT_EQ(i.draft_id, "d");
         EXPECT_EQ(i.status, 3);
         EXPECT_EQ(i.declining_reason_code, "r");
         EXPECT_EQ(i.conference.guid, "g");
         EXPECT_EQ(i.conference.topic, "ct");
         EXPECT_EQ(i.user.id, 4);
       }},
      {R"({"total_count":1,"items":[{"status":2}]})", nullptr},  // an item without id
  });
  // An organization needs more than its guid, and a null owner reads as absent.
  run<std::vector<Organization>>({
      {R"([{"guid":"p","type":"personal","owner":{"id":4},"name":"x"},{"guid":"o","type":"team",)"
       R"("owner":null,"name":"y"}])",
       [](const auto& orgs) {
         ASSERT_EQ(orgs.size(), 2u);
         EXPECT_EQ(orgs[0].owner->id, 4u);
         EXPECT_FALSE(orgs[1].owner.has_value());
       }},
      {R"([{"guid":"p"}])", nullptr},
      // Owner ids are unsigned: the whole 64-bit range reads, a negative id fails the list.
      {R"([{"guid":"p","name":"x","type":"personal","owner":{"id":18446744073709551615}}])",
       [](const auto& orgs) { EXPECT_EQ(orgs[0].owner->id, UINT64_MAX); }},
      {R"([{"guid":"p","name":"x","type":"personal","owner":{"id":-1}}])", nullptr},
  });
  // guid is not required here, and a null topic reads as absent.
  run<ConferenceFull>({
      {R"({"guid":"g","topic":null})", [](const auto& c) { EXPECT_FALSE(c.topic.has_value()); }},
      {R"({"topic":"t"})", [](const auto& c) { EXPECT_EQ(c.topic, "t"); }},
  });
}

}  // namespace
}  // namespace mk::api::models
