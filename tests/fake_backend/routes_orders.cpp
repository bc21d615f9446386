// The route rows of the chunk upload, the recording sessions, the orders, the workspaces and the
// recordings.
#include <optional>
#include <string>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

// Headers go out, then the connection closes before the body: the client sees no answer.
void close_without_answer(httplib::Response& res) {
  // The declared length is 64, but the provider fails on its first call, so only the status and
  // headers are sent before the connection closes.
  res.status = 200;
  res.set_header("Connection", "close");
  res.set_content_provider(64, "application/json",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
}

// Tells an absent parameter (nullopt) apart from one that is present but empty.
std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

void chunk_presence(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  const auto number = param(req, "resumableChunkNumber");
  const auto identifier = param(req, "resumableIdentifier");
  std::uint32_t n = 0;
  // A value that is not a number or is out of range for stoul throws, and the catch turns it into
  // 0.
  try {
    n = number ? static_cast<std::uint32_t>(std::stoul(*number)) : 0;
  } catch (...) {
    n = 0;
  }
  // Chunk numbers start at 1, so a missing, zero or unparsable number, or a missing identifier,
  // gets 422.
  if (n == 0 || !identifier) {
    reply_json(res, 422, R"({"detail":[{"key":"invalid_chunk"}]})");
    return;
  }
  const int status = backend.chunk_presence(*user, *identifier, n);
  // A 204 goes out with no body.
  if (status == 204) {
    res.status = 204;
    return;
  }
  // Every status other than 200 or 204 gets the "not found" detail body.
  reply_json(res, status, status == 200 ? R"({"present":true})" : R"({"detail":"not found"})");
}

// Reads a body to its end and drops it. A multipart body goes through the part reader: the plain
// one is not called for it.
void drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  // Both readers accept every byte and every part, so the body is read to its end and thrown away.
  auto drop = [](const char*, size_t) { return true; };
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; }, drop);
  } else {
    reader(drop);
  }
}

// Registered as a reader handler, so the body has not been read yet when this runs; each early
// return below must drain it.
void chunk_post(FakeBackend& backend, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
  // An injected fault or a refusal is answered once the body is in (and dropped), so the client
  // sees the answer rather than a connection reset in the middle of its send.
  if (backend.answer_injected_fault(req, res)) {
    drain(req, reader);
    return;
  }
  const auto user = backend.authorize(req, res);
  if (!user) {
    drain(req, reader);
    return;
  }
  const FakeBackend::ChunkPost post = backend.receive_chunk(*user, req, reader);
  // A cut or a post with no answer sends headers only and closes, so the client sees the send
  // fail.
  if (post.cut || !post.answer) {
    close_without_answer(res);
    return;
  }
  reply_json(res, post.status, post.body);
}

void session_start(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.session_start(*user, req.body));
}

void session_heartbeat(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.session_heartbeat(*user, req.get_param_value("session_id")));
}

void session_stop(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.session_stop(*user, req.get_param_value("session_id")));
}

void order_create(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.order_create(*user, req.body));
}

void order_attach(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.order_attach(*user, req.get_param_value("order_code")));
}

void order_process(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  // organization_guid becomes an empty string when absent, while folder_guid stays absent as
  // nullopt.
  answer(res, backend.order_process(*user, req.get_param_value("order_code"),
                                    req.get_param_value("organization_guid"),
                                    param(req, "folder_guid")));
}

void order_status(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.order_status(*user, req.get_param_value("order_code")));
}

void order_get(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.order_get(*user, req.get_param_value("order_code")));
}

void order_estimate(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.order_estimate(*user, req.body));
}

void organizations_my(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.organizations_of(*user));
}

void organization(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.organization(*user, req.matches[1]));
}

// A page of a workspace's recordings as the list asks for it.
FakeBackend::ListQuery list_query(const httplib::Request& req) {
  // An absent parameter takes the fallback, but one that is present and unparsable becomes 0, not
  // the fallback: "page=abc" gives page 0, and no "page" gives 1.
  auto number = [&](const char* name, int fallback) {
    try {
      return req.has_param(name) ? std::stoi(req.get_param_value(name)) : fallback;
    } catch (...) {
      return 0;
    }
  };
  return {.page = number("page", 1),
          .page_size = number("page_size", 20),
          .search = param(req, "search"),
          .folder_guid = param(req, "folder_guid"),
          .root_only = req.get_param_value("root_only") == "true"};
}

void transcripts(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.transcripts(*user, req.matches[1], list_query(req)));
}

// The full-text search over titles and transcripts: the list's page with "search_highlight".
void search_transcripts(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  // Unlike the plain list, search is always set here, to an empty string when the parameter is
  // absent.
  FakeBackend::ListQuery query = list_query(req);
  query.search = req.get_param_value("search");
  query.in_transcripts = true;
  answer(res, backend.transcripts(*user, req.matches[1], query));
}

void get_conference(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.conference(*user, req.get_param_value("conference_id")));
}

// Chunk upload uses one path: GET asks whether a chunk is already present, and POST sends it with
// a streamed body.
const Route kRoutes[] = {
    {.method = "GET", .pattern = "/conference_order/upload_file", .handler = chunk_presence},
    {.method = "POST",
     .pattern = "/conference_order/upload_file",
     .handler = nullptr,
     .reader_handler = chunk_post},
    {.method = "POST", .pattern = "/recording_session/start", .handler = session_start},
    {.method = "POST", .pattern = "/recording_session/heartbeat", .handler = session_heartbeat},
    {.method = "POST", .pattern = "/recording_session/stop", .handler = session_stop},
    {.method = "POST", .pattern = "/conference_order/create", .handler = order_create},
    {.method = "POST", .pattern = "/conference_order/attach", .handler = order_attach},
    {.method = "POST", .pattern = "/conference_order/process", .handler = order_process},
    {.method = "GET", .pattern = "/conference_order/status", .handler = order_status},
    {.method = "GET", .pattern = "/conference_order/get", .handler = order_get},
    {.method = "POST", .pattern = "/conference_order/estimate_duration", .handler = order_estimate},
    {.method = "GET", .pattern = "/organizations/my", .handler = organizations_my},
    {.method = "GET", .pattern = R"(/organizations/([^/]+)/transcripts)", .handler = transcripts},
    {.method = "GET",
     .pattern = R"(/organizations/([^/]+)/transcripts/search)",
     .handler = search_transcripts},
    // After "/organizations/my", which it would match too.
    {.method = "GET", .pattern = R"(/organizations/([^/]+))", .handler = organization},
    {.method = "GET", .pattern = "/get-conference", .handler = get_conference},
};

}  // namespace

// The order, workspace and recording routes as one read-only span over the static table.
std::span<const Route> order_routes() { return kRoutes; }

}  // namespace mk::testing
