/*
 * Reads and edits the user's recordings on the backend. Each call first checks or encodes the
 * identifiers it was given, then hands a builder lambda to `send_read_whole` (body read) or
 * `send_unread` (status only), and decodes a read body with `decode_reply`. `get_conferences`
 * parses the body itself, so that it can log the raw text and the parsed counts. Errors from the
 * two public-link calls are renamed by `map_public_link_error`; every other call returns errors as
 * they came.
 */
#include "api/conferences.hpp"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "api/error_keys.hpp"
#include "api/ids.hpp"
#include "api/organizations.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

// The excerpt caps, in bytes, for the reply logged on success and on a failed parse, and the
// number of items logged one per line.
constexpr std::string_view kLog = "mirekoda_recorder::api::conferences";
constexpr std::size_t kLoggedReply = 500;
constexpr std::size_t kLoggedBadReply = 1000;
constexpr std::size_t kLoggedItems = 5;

// Logs how many items are locked and how many carry `access_until`. It also logs whether the raw
// text contains that key at all. This separates a backend that never sends the field from one that
// sends it empty. For example, 20 items with 3 locked and no "access_until" in the body logs
// "locked=3 with_until=0 field_in_body=false".
void log_page(const std::string& path, const std::string& text,
              const models::ConferencesPage& page) {
  std::size_t locked = 0;
  std::size_t with_until = 0;
  for (const auto& item : page.items) {
    if (item.is_access_locked) ++locked;
    if (item.access_until) ++with_until;
  }
  const bool field_in_body = text.find("\"access_until\"") != std::string::npos;
  MK_LOG_INFO(kLog,
              "GET {} -> total={} returned={} access: locked={} with_until={} field_in_body={}",
              path, page.total_count, page.items.size(), locked, with_until, field_in_body);
  // The per-item lines are formatted only when debug is on for this target. Otherwise the loop and
  // its quoting are skipped.
  if (!logging::enabled(logging::Level::Debug, kLog)) return;
  // At most `kLoggedItems` (5) items, or fewer when the page is shorter.
  for (std::size_t i = 0; i < page.items.size() && i < kLoggedItems; ++i) {
    const auto& item = page.items[i];
    MK_LOG_DEBUG(kLog, "  transcripts[{}]: status={} topic={} conf.topic={} conf.guid={}", i,
                 item.status, debug_optional_text(item.topic),
                 debug_optional_text(item.conference.topic), item.conference.guid);
  }
}

}  // namespace

// A missing text gives "None". "a" gives Some("a"), with its escaping done by `debug_quote`.
std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

Result<models::ConferencesPage> get_conferences(const ApiClient& client, std::string_view org_guid,
                                                const ConferencesQuery& query) {
  // `folder_guid` takes precedence: the branch below tests it first and never adds
  // "&root_only=true" when it is set.
  if (query.folder_guid && query.root_only) {
    MK_LOG_WARN(kLog, "folder_guid и root_only переданы вместе — root_only игнорируется");
  }
  MK_TRY(std::string org, id_segment(org_guid));
  // With org "abc", page 1, size 20 and search "weekly", the path becomes
  // "/organizations/abc/transcripts?page=1&page_size=20&search=weekly".
  std::string path = fmt::format("/organizations/{}/transcripts?page={}&page_size={}", org,
                                 query.page, query.page_size);
  // An empty search text is still appended, as "&search=".
  if (query.search) path += "&search=" + percent::encode(*query.search);
  if (query.folder_guid) {
    MK_TRY(std::string folder, id_segment(*query.folder_guid));
    path += "&folder_guid=" + folder;
  } else if (query.root_only) {
    path += "&root_only=true";
  }
  // The lambda builds on `c`, the client the send passes in, rather than on the outer `client`.
  // `path` is captured by reference, which is valid only because the send completes before this
  // function returns.
  MK_TRY(WholeReply reply,
         send_read_whole(client, [&path](const ApiClient& c) { return c.get(path); }));
  MK_TRY(const std::string text, reply_text(reply, "Read body error"));
  MK_LOG_DEBUG(kLog, "Transcripts response ({} bytes): {}", text.size(),
               log_prefix(text, kLoggedReply));
  // This parses here instead of through `decode_reply`, so the failure can log the text it could
  // not read. The result is an Internal error carrying the parser's message.
  auto page = json::read_value<models::ConferencesPage>(text);
  if (!page.ok()) {
    std::string message = "Parse transcripts error: " + page.error().text();
    MK_LOG_ERROR(kLog, "{}", message);
    MK_LOG_DEBUG(kLog, "Response was: {}", log_prefix(text, kLoggedBadReply));
    return AppError::internal(std::move(message));
  }
  log_page(path, text, page.value());
  return std::move(page).value();
}

Result<models::ConferencesPage> search_conferences(const ApiClient& client,
                                                   std::string_view org_guid,
                                                   std::string_view query, std::uint32_t page,
                                                   std::uint32_t page_size) {
  MK_TRY(std::string org, id_segment(org_guid));
  // The query is always sent, even when empty. Only the query text is percent-encoded here; the
  // page numbers are plain decimals.
  const std::string path =
      fmt::format("/organizations/{}/transcripts/search?search={}&page={}&page_size={}", org,
                  percent::encode(query), page, page_size);
  MK_TRY(WholeReply reply,
         send_read_whole(client, [&path](const ApiClient& c) { return c.get(path); }));
  return decode_reply<models::ConferencesPage>(reply, "Parse search");
}

Result<models::ConferenceFull> get_conference(const ApiClient& client,
                                              std::string_view conference_guid) {
  MK_TRY(std::string id, id_segment(conference_guid));
  // The identifier goes in as a query value, already encoded by `id_segment`.
  MK_TRY(WholeReply reply, send_read_whole(client, [&id](const ApiClient& c) {
           return c.get("/get-conference?conference_id=" + id);
         }));
  return decode_reply<models::ConferenceFull>(reply, "Parse error");
}

Status edit_topic(const ApiClient& client, std::string_view conference_id, std::string_view topic) {
  // The identifier is only checked here and not encoded, because `form_query` encodes both key and
  // value itself.
  MK_TRY_STATUS(check_identifier(conference_id));
  // The body of a successful reply is never read. Only the send's status decides the result.
  auto response = send_unread(client, [&](const ApiClient& c) {
    return c.post("/conference/change_topic")
        .form_query("conference_id", conference_id)
        .form_query("new_topic", topic);
  });
  if (!response.ok()) return std::move(response).error();
  return {};
}

Status delete_conference(const ApiClient& client, std::string_view conference_id) {
  MK_TRY(std::string id, id_segment(conference_id));
  auto response = send_unread(client, [&id](const ApiClient& c) {
    return c.delete_("/conference/delete?conference_id=" + id);
  });
  if (!response.ok()) return std::move(response).error();
  return {};
}

Result<std::string> get_audio_url(const ApiClient& client, std::string_view conference_id) {
  MK_TRY(std::string id, id_segment(conference_id));
  MK_TRY(WholeReply reply, send_read_whole(client, [&id](const ApiClient& c) {
           return c.get("/conference/" + id + "/link");
         }));
  // Only `download_url` is kept; the rest of the link record is dropped.
  MK_TRY(models::AudioLink link, decode_reply<models::AudioLink>(reply, "Parse error"));
  return std::move(link.download_url);
}

Result<models::PublicLink> enable_public_link(const ApiClient& client,
                                              std::string_view conference_id, bool regenerate) {
  MK_TRY_STATUS(check_identifier(conference_id));
  auto reply = send_read_whole(client, [&](const ApiClient& c) {
    return c.post("/conference/public-link")
        .form_query("conference_id", conference_id)
        .form_query("regenerate", regenerate ? "true" : "false");
  });
  // Only send errors are renamed. A reply that does not decode returns its Internal error
  // unchanged.
  if (!reply.ok()) return map_public_link_error(std::move(reply).error());
  return decode_reply<models::PublicLink>(*reply, "Parse public link");
}

Status revoke_public_link(const ApiClient& client, std::string_view conference_id) {
  MK_TRY_STATUS(check_identifier(conference_id));
  auto response = send_unread(client, [&](const ApiClient& c) {
    return c.delete_("/conference/public-link").form_query("conference_id", conference_id);
  });
  if (!response.ok()) return map_public_link_error(std::move(response).error());
  return {};
}

Result<std::vector<models::OrganizationMember>> get_organization_members(
    const ApiClient& client, std::string_view org_guid) {
  MK_TRY(std::string segment, id_segment(org_guid));
  MK_TRY(WholeReply reply, send_read_whole(client, [&](const ApiClient& c) {
           return c.get("/organizations/" + segment + "/members");
         }));
  return decode_reply<std::vector<models::OrganizationMember>>(reply, "Parse organization members");
}

AppError map_public_link_error(AppError error) {
  // Pairs the backend's business key with the key given to the caller. A key not listed here
  // leaves the error as it was.
  static constexpr BusinessKeyRow kPublicLinkKeys[] = {
      {"public_link_not_allowed", "public_link.not_allowed"},
      {"item_not_found", "conference.not_found"},
      {"not_enough_access_rights", "not_enough_access_rights"},
  };
  return map_business_key(std::move(error), kPublicLinkKeys);
}

}  // namespace mk::api
