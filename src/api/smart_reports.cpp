/*
 * Wraps the smart-report template, draft and report endpoints. Each public call first builds its
 * path, with ids passed through path_with or id_segment, so a refused id fails before logging or
 * sending. It then describes its call as a Request value: verb, path, optional JSON body and
 * optional per-send timeout. exchange logs that request once and exchange_logged sends it,
 * rebuilding it through build() for each send, and then decodes the whole reply with decode_reply.
 * exchange_unread serves deletes, whose answer is accepted at its head. update_draft calls the
 * logging and sending halves separately so that it can log an extra line in between.
 */
#include "api/smart_reports.hpp"

#include <utility>

#include "api/ids.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::smart_reports";

constexpr std::string_view kCategories = "/smart-reports/categories";
constexpr std::string_view kMyTemplates = "/smart-reports/templates/my";
constexpr std::string_view kDrafts = "/smart-reports/templates/draft";

enum class Verb { Get, Post, Put, Delete };

// Gives the text used in the "<VERB> <path>" log line. The return after the switch covers an
// out-of-range enum value, which is logged as "GET".
std::string_view verb_name(Verb verb) {
  switch (verb) {
    case Verb::Get:
      return "GET";
    case Verb::Post:
      return "POST";
    case Verb::Put:
      return "PUT";
    case Verb::Delete:
      return "DELETE";
  }
  return "GET";
}

// One request as every call here makes it: a JSON body when given, then the call's own limit.
struct Request {
  Verb verb = Verb::Get;
  std::string path;
  // When set, build sends this through json_text. When empty, the request goes out with no body.
  std::optional<std::string> body;  // JSON text
  // When empty, build leaves the builder's timeout untouched. When set, it is applied to every
  // request built from this value.
  std::optional<std::chrono::milliseconds> limit;
};

// Runs each time the send builds its request, so a resend carries the same verb, body and limit as
// the first attempt.
RequestBuilder build(const ApiClient& c, const Request& request) {
  // The immediately invoked lambda lets the builder be initialised from a switch. Get breaks out
  // of the switch to share the final c.get, and so does any out-of-range verb.
  RequestBuilder builder = [&] {
    switch (request.verb) {
      case Verb::Post:
        return c.post(request.path);
      case Verb::Put:
        return c.put(request.path);
      case Verb::Delete:
        return c.delete_(request.path);
      case Verb::Get:
        break;
    }
    return c.get(request.path);
  }();
  if (request.body) builder.json_text(*request.body);
  if (request.limit) builder.timeout(*request.limit);
  return builder;
}

void log_request(const Request& request) {
  MK_LOG_INFO(kLog, "{} {}", verb_name(request.verb), request.path);
}

// Sends `request` (logged already) and reads the whole reply as a T.
template <class T>
Result<T> exchange_logged(const ApiClient& client, const Request& request,
                          std::string_view parse_text) {
  // request is captured by reference. It lives in the caller's frame until this call returns.
  auto reply =
      send_read_whole(client, [&request](const ApiClient& c) { return build(c, request); });
  // Send errors are passed on unchanged. Only a failure while reading or decoding the body carries
  // parse_text.
  if (!reply.ok()) return std::move(reply).error();
  return decode_reply<T>(*reply, parse_text);
}

template <class T>
Result<T> exchange(const ApiClient& client, const Request& request, std::string_view parse_text) {
  // Logging happens here, outside the builder lambda, so the line is written once however many
  // times the request is built.
  log_request(request);
  return exchange_logged<T>(client, request, parse_text);
}

// A request whose accepted answer is not read: done at its head.
Status exchange_unread(const ApiClient& client, const Request& request) {
  log_request(request);
  // The response is used only to tell success from failure. Its body is never read.
  auto response = send_unread(client, [&request](const ApiClient& c) { return build(c, request); });
  if (!response.ok()) return std::move(response).error();
  return ok_status();
}

// `prefix` + the encoded id + `suffix`.
Result<std::string> path_with(std::string_view prefix, std::string_view id,
                              std::string_view suffix = {}) {
  // A refused id returns id_segment's error before the path is built. For example, prefix
  // "/smart-reports/templates/draft/", id "abc" and suffix "/test" give ".../draft/abc/test", with
  // the id as id_segment encodes it.
  MK_TRY(std::string segment, id_segment(id));
  std::string path(prefix);
  path += segment;
  path += suffix;
  return path;
}

}  // namespace

Result<std::vector<models::TemplateCategory>> get_template_categories(const ApiClient& client) {
  // The designated initialiser leaves verb Get, no body and no limit, so this is a plain GET under
  // the client's own timeout.
  return exchange<std::vector<models::TemplateCategory>>(
      client, Request{.path = std::string(kCategories)}, "Parse template categories error");
}

Result<std::vector<models::ReportTemplateMeta>> get_category_templates(const ApiClient& client,
                                                                       std::string_view slug) {
  MK_TRY(std::string path, path_with("/smart-reports/categories/", slug, "/templates"));
  return exchange<std::vector<models::ReportTemplateMeta>>(client, Request{.path = path},
                                                           "Parse category templates error");
}

Result<std::vector<models::ReportTemplateMeta>> get_my_templates(const ApiClient& client) {
  return exchange<std::vector<models::ReportTemplateMeta>>(
      client, Request{.path = std::string(kMyTemplates)}, "Parse my templates error");
}

Result<models::ReportTemplateDetail> get_my_template_detail(const ApiClient& client,
                                                            std::string_view guid) {
  MK_TRY(std::string path, path_with("/smart-reports/templates/my/", guid));
  return exchange<models::ReportTemplateDetail>(client, Request{.path = path},
                                                "Parse my template detail error");
}

Result<models::ReportTemplateMeta> create_my_template(const ApiClient& client,
                                                      const models::ReportTemplateDetail& body) {
  // The whole detail record is serialised as the body, but the answer is decoded only as metadata.
  return exchange<models::ReportTemplateMeta>(
      client,
      Request{
          .verb = Verb::Post, .path = std::string(kMyTemplates), .body = json::to_json_text(body)},
      "Parse create template error");
}

Result<std::vector<models::ReportTemplateDetail>> get_drafts(const ApiClient& client) {
  return exchange<std::vector<models::ReportTemplateDetail>>(
      client, Request{.path = std::string(kDrafts)}, "Parse drafts error");
}

Result<models::ReportTemplateDetail> get_draft_detail(const ApiClient& client,
                                                      std::string_view guid) {
  MK_TRY(std::string path, path_with("/smart-reports/templates/draft/", guid));
  return exchange<models::ReportTemplateDetail>(client, Request{.path = path},
                                                "Parse draft detail error");
}

Result<models::ReportTemplateDetail> generate_draft(
    const ApiClient& client, const std::string& description,
    const std::optional<std::string>& input_fields_description,
    const std::optional<std::string>& draft_guid, std::chrono::milliseconds limit) {
  // The optional fields are passed on as they are, and serialising them is left to the model's
  // JSON conversion.
  const models::DraftGenerateRequest body{.description = description,
                                          .input_fields_description = input_fields_description,
                                          .draft_guid = draft_guid};
  // Because limit sits in the Request, build re-applies it on every send, including the resend
  // after a refresh.
  return exchange<models::ReportTemplateDetail>(client,
                                                Request{.verb = Verb::Post,
                                                        .path = std::string(kDrafts) + "/generate",
                                                        .body = json::to_json_text(body),
                                                        .limit = limit},
                                                "Parse generate draft error");
}

Result<models::ReportTemplateDetail> update_draft(const ApiClient& client, std::string_view guid,
                                                  const models::ReportTemplateDetail& body) {
  MK_TRY(std::string path, path_with("/smart-reports/templates/draft/", guid));
  // The request is first made without a body, so log_request prints only the verb and path.
  const Request request{.verb = Verb::Put, .path = path};
  log_request(request);
  // The payload is derived from the detail record. Only its sizes are logged: characters counted
  // by utf8::length rather than bytes, plus the number of fields, never the contents.
  const auto update = models::UpdateDraftRequest::from_detail(body);
  MK_LOG_INFO(kLog, "PUT {}: name_chars={} prompt_chars={} fields={}", path,
              utf8::length(update.name), utf8::length(update.user_prompt_template),
              update.input_schema.size());
  // The body goes on a copy, which is then sent through exchange_logged rather than exchange so
  // that the "PUT <path>" line is not logged a second time.
  Request with_body = request;
  with_body.body = json::to_json_text(update);
  return exchange_logged<models::ReportTemplateDetail>(client, with_body,
                                                       "Parse update draft error");
}

Status delete_draft(const ApiClient& client, std::string_view guid) {
  MK_TRY(std::string path, path_with("/smart-reports/templates/draft/", guid));
  // There is no parse text, because the answer's body is never read.
  return exchange_unread(client, Request{.verb = Verb::Delete, .path = path});
}

Result<models::DraftTestResponse> test_draft(const ApiClient& client, std::string_view guid,
                                             const std::string& conference_guid,
                                             const models::InputValues& input_values,
                                             std::chrono::milliseconds limit) {
  MK_TRY(std::string path, path_with("/smart-reports/templates/draft/", guid, "/test"));
  // The draft is run against the given conference with these input values. This request carries
  // the per-send limit, like generate_draft.
  const models::DraftTestRequest body{.conference_guid = conference_guid,
                                      .input_values = input_values};
  return exchange<models::DraftTestResponse>(
      client,
      Request{.verb = Verb::Post, .path = path, .body = json::to_json_text(body), .limit = limit},
      "Parse test draft error");
}

Result<models::StatusResponse> confirm_draft(const ApiClient& client, std::string_view guid) {
  MK_TRY(std::string path, path_with("/smart-reports/templates/draft/", guid, "/confirm"));
  // The request has no body, so build sets neither JSON text nor a timeout.
  return exchange<models::StatusResponse>(client, Request{.verb = Verb::Post, .path = path},
                                          "Parse confirm draft error");
}

Result<models::GenerateReportResponse> generate_report(const ApiClient& client,
                                                       std::string_view conf_id,
                                                       const std::string& template_guid,
                                                       const models::InputValues& input_values) {
  // conf_id is encoded between "/smart-reports/" and "/generate". Unlike draft tests, this request
  // carries no per-send limit.
  MK_TRY(std::string path, path_with("/smart-reports/", conf_id, "/generate"));
  const models::GenerateReportRequest body{.template_guid = template_guid,
                                           .input_values = input_values};
  return exchange<models::GenerateReportResponse>(
      client, Request{.verb = Verb::Post, .path = path, .body = json::to_json_text(body)},
      "Parse generate report error");
}

Status delete_report(const ApiClient& client, std::string_view conf_id,
                     std::string_view report_guid) {
  // Both ids are checked before anything is logged. If either is refused, no request is made.
  MK_TRY(std::string conf, id_segment(conf_id));
  MK_TRY(std::string report, id_segment(report_guid));
  return exchange_unread(client, Request{.verb = Verb::Delete,
                                         .path = "/smart-reports/" + conf + "/reports/" + report});
}

}  // namespace mk::api
