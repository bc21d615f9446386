// api/models/orders.hpp: the records of the chunk upload, the processing orders and the backend
// recording sessions.
//
//   MK_TRY(auto status, json::read_record<OrderProcessingStatus>(body));
//   std::string text = json::to_json_text(CreateOrderRequest{{file}});   // compact, keys in order
//
// Reading follows core/json.hpp: unknown keys skipped, a repeated key or a wrong type fails the
// whole reply. Plain values; nothing here locks or blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mk::api::models {

// The backend's reply to one chunk; both numbers must be present, nobody uses them.
struct ChunkResponse {
  std::int32_t chunk_number = 0;
  std::int32_t total_chunks = 0;
};
MK_RECORD(ChunkResponse, MK_FIELD(chunk_number), MK_FIELD(total_chunks))

// One uploaded file of an order to create. Without a recording session the key is left out.
struct OrderFile {
  std::string language;
  std::int32_t speakers_count = 0;
  std::int32_t denoiser = 0;
  std::string filename;
  std::string identifier;  // the resumable identifier of its chunks
  std::optional<std::string> recording_session_id;
};

struct CreateOrderRequest {
  std::vector<OrderFile> files;
};

// The create request's body: compact, keys in declaration order, an absent session id left out.
std::string write_create_order_request(const CreateOrderRequest& request);

struct CreateOrderResponse {
  std::string order_code;
};
MK_RECORD(CreateOrderResponse, MK_FIELD(order_code))

struct AttachFile {
  std::optional<std::string> billing_source;
};
MK_RECORD(AttachFile, MK_FIELD(billing_source))

struct AttachResponse {
  std::vector<AttachFile> files;  // a missing key reads as empty
};
MK_RECORD(AttachResponse, MK_DEFAULT(files))

// One file of "/conference_order/status".
struct OrderFileProcessing {
  bool is_processed = false;  // missing: false; null is refused
  std::optional<std::string> conference_guid;
  std::optional<std::string> declining_reason_code;
};
MK_RECORD(OrderFileProcessing, MK_DEFAULT(is_processed), MK_FIELD(conference_guid),
          MK_FIELD(declining_reason_code))

// Reply of GET "/conference_order/status".
struct OrderProcessingStatus {
  std::vector<OrderFileProcessing> files;  // missing or null: empty
  std::optional<std::string> order_status;
};
MK_RECORD(OrderProcessingStatus, MK_NULL_AS_DEFAULT(files), MK_FIELD(order_status))

// One file of "/conference_order/get".
struct OrderFileStatus {
  std::string guid;
  std::string filename;
  std::optional<double> duration;  // seconds
};
MK_RECORD(OrderFileStatus, MK_FIELD(guid), MK_FIELD(filename), MK_FIELD(duration))

// Reply of GET "/conference_order/get".
struct OrderStatus {
  std::string order_code;
  std::string order_status;
  std::optional<std::vector<OrderFileStatus>> files;
  std::optional<double> time_left_seconds;
};
MK_RECORD(OrderStatus, MK_FIELD(order_code), MK_FIELD(order_status), MK_FIELD(files),
          MK_FIELD(time_left_seconds))

// Reply of POST "/recording_session/start".
struct RecordingSessionStarted {
  std::string session_id;
  std::string started_at;  // the backend's text; read and not used
};
MK_RECORD(RecordingSessionStarted, MK_FIELD(session_id), MK_FIELD(started_at))

// "/conference_order/estimate_duration": the media time the backend counts for uploaded files.
struct EstimateFileRef {
  std::string identifier;
};
MK_RECORD(EstimateFileRef, MK_FIELD(identifier))

struct EstimateSourceImportRef {
  std::string guid;
};
MK_RECORD(EstimateSourceImportRef, MK_FIELD(guid))

struct EstimateDurationRequest {
  std::vector<EstimateFileRef> files;
  std::vector<EstimateSourceImportRef> source_imports;
};
MK_RECORD(EstimateDurationRequest, MK_FIELD(files), MK_FIELD(source_imports))

// Handed to the page as read: absent optionals are written as null.
struct EstimateItem {
  std::string kind;  // null or missing: empty
  std::optional<std::string> identifier;
  std::optional<std::string> guid;
  std::string status;  // null or missing: empty
  std::optional<std::int64_t> duration_seconds;
};
MK_RECORD(EstimateItem, MK_NULL_AS_DEFAULT(kind), MK_FIELD(identifier), MK_FIELD(guid),
          MK_NULL_AS_DEFAULT(status), MK_FIELD(duration_seconds))

struct EstimateDurationResponse {
  std::int64_t total_duration_seconds = 0;
  std::vector<EstimateItem> items;
};
MK_RECORD(EstimateDurationResponse, MK_DEFAULT(total_duration_seconds), MK_DEFAULT(items))

}  // namespace mk::api::models
