// The record reader over backend replies and the files the app keeps. The first byte picks the
// record, the rest is its text. What reads must write, read back and write the same bytes again,
// through the direct writer and the tree alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/models/auth.hpp"
#include "api/models/library.hpp"
#include "api/models/orders.hpp"
#include "api/models/subscription.hpp"
#include "api/models/transcript.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "mcp/settings.hpp"
#include "storage/draft.hpp"
#include "storage/paths.hpp"

namespace {

using namespace mk;

template <class T>
void read_one(std::string_view text) {
  auto first = json::read_value<T>(text);
  if (!first.ok()) {
    (void)first.error().labelled_text();
    return;
  }
  const std::string written = json::to_json_text(first.value());
  fuzz::check(json::dump_compact(json::write_record(first.value())) == written,
              "the direct writer and the tree give the same bytes");
  auto again = json::read_value<T>(written);
  fuzz::check(again.ok(), "a written record reads back");
  fuzz::check(json::to_json_text(again.value()) == written, "a record read back writes the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      read_one<api::models::AuthResponse>(text);
      break;
    case 1:
      read_one<api::models::UserProfile>(text);
      break;
    case 2:
      read_one<api::models::ConferencesPage>(text);
      break;
    case 3:
      read_one<api::models::ConferenceFull>(text);
      break;
    case 4:
      read_one<api::models::SnapshotsPage>(text);
      break;
    case 5:
      read_one<api::models::OrderStatus>(text);
      break;
    case 6:
      read_one<api::models::Subscription>(text);
      break;
    case 7:
      read_one<storage::drafts::Draft>(text);
      break;
    case 8:
      read_one<storage::paths::PathsHistoryData>(text);
      break;
    default:
      read_one<mcp::settings::McpSettings>(text);
      break;
  }
  return 0;
}
