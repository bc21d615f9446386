// The backend test server's routes of a workspace's folders and of moving recordings between them.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

// Needs a signed-in user, though the list comes from FakeBackend's static names and does not
// depend on the workspace.
void icons(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!backend.authorize(req, res)) return;
  auto list = nlohmann::json::array();
  for (const auto name : FakeBackend::folder_icon_names()) list.push_back(name);
  reply_json(res, 200, list.dump());
}

// matches[1] is the workspace segment of the path; the backend decides access and answer writes
// its status and body.
void list(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.folders_of(*user, req.matches[1]));
}

void create(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.folder_create(*user, req.matches[1], req.body));
}

// matches[2] is the folder segment, and the body goes to the backend unparsed.
void update(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.folder_update(*user, req.matches[1], req.matches[2], req.body));
}

// "recursive" must be exactly "true" or "false"; a missing parameter reads as an empty string and
// is refused 422 before the backend is asked.
void remove(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  const std::string recursive = req.get_param_value("recursive");
  if (recursive != "true" && recursive != "false") {
    reply_json(res, 422, R"({"detail":[{"type":"bool_parsing","loc":["query","recursive"]}]})");
    return;
  }
  answer(res, backend.folder_delete(*user, req.matches[1], req.matches[2], recursive == "true"));
}

// The move's body is passed to transcripts_move whole; the workspace comes from the path.
void move(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.transcripts_move(*user, req.matches[1], req.body));
}

// Each capture is [^/]+, so a workspace or folder segment never holds a slash; the icons path does
// not match the "/organizations/{guid}/folders" rows.
const Route kRoutes[] = {
    {.method = "GET", .pattern = "/organizations/folders/icons", .handler = icons},
    {.method = "GET", .pattern = R"(/organizations/([^/]+)/folders)", .handler = list},
    {.method = "POST", .pattern = R"(/organizations/([^/]+)/folders)", .handler = create},
    {.method = "PATCH", .pattern = R"(/organizations/([^/]+)/folders/([^/]+))", .handler = update},
    {.method = "DELETE", .pattern = R"(/organizations/([^/]+)/folders/([^/]+))", .handler = remove},
    {.method = "PATCH", .pattern = R"(/organizations/([^/]+)/transcripts/folder)", .handler = move},
};

}  // namespace

// default_routes inserts these rows before the order routes.
std::span<const Route> folder_routes() { return kRoutes; }

}  // namespace mk::testing
