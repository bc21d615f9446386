// The route rows of the desktop program's own calls: the version policy, the release notes and
// the feedback messages (their bodies are among the requests seen).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

// Storing none makes the version-policy route answer 404; the text is kept under mu_ and
// version_policy hands back a copy of it.
void FakeBackend::set_version_policy(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  version_policy_ = std::move(body);
}

std::optional<std::string> FakeBackend::version_policy() const {
  std::lock_guard lock(mu_);
  return version_policy_;
}

// The text is stored unchecked; the release-notes route pages it only when it parses as a JSON
// array, and otherwise sends it as it is.
void FakeBackend::set_release_notes(std::string json_array) {
  std::lock_guard lock(mu_);
  release_notes_ = std::move(json_array);
}

std::string FakeBackend::release_notes() const {
  std::lock_guard lock(mu_);
  return release_notes_;
}

namespace {

// Gives 0 for a missing parameter and for one stoull cannot read, so a request without "limit"
// gets an empty page.
std::uint64_t number_param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return 0;
  try {
    return std::stoull(req.get_param_value(name));
  } catch (...) {
    return 0;
  }
}

void version_policy(FakeBackend& backend, const httplib::Request&, httplib::Response& res) {
  const auto body = backend.version_policy();
  if (!body) {
    reply_json(res, 404, R"({"detail":"not found"})");
    return;
  }
  reply_json(res, 200, *body);
}

void release_notes(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const std::string all = backend.release_notes();
  const auto list = nlohmann::json::parse(all, nullptr, false);
  // A stored text that is not an array is answered whole, with skip and limit ignored.
  if (!list.is_array()) {
    reply_json(res, 200, all);
    return;
  }
  // Clamping skip to the size keeps the loop start inside the list; with 5 notes, skip 3 and limit
  // 10 give items 3 and 4, and skip 9 is clamped to 5 and gives [].
  const std::uint64_t skip = std::min<std::uint64_t>(number_param(req, "skip"), list.size());
  const std::uint64_t limit = number_param(req, "limit");
  nlohmann::json page = nlohmann::json::array();
  // i - skip counts the items already taken, so at most limit items are copied.
  for (std::uint64_t i = skip; i < list.size() && i - skip < limit; ++i) page.push_back(list[i]);
  reply_json(res, 200, page.dump());
}

// Signed-out users may write too; a token that is sent must be valid.
void feedback(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  // Authorization is checked only when the header is present; returning on failure leaves res as
  // authorize set it.
  if (req.has_header("Authorization") && !backend.authorize(req, res)) return;
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  // Only a string "text" is required; other fields are neither checked nor kept here.
  if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) {
    reply_json(res, 422, R"({"detail":[{"key":"invalid_feedback"}]})");
    return;
  }
  reply_json(res, 200, R"({"ok":true})");
}

const Route kRoutes[] = {
    {.method = "GET", .pattern = "/desktop/v1/version-policy", .handler = version_policy},
    {.method = "GET", .pattern = "/desktop/v1/release-notes", .handler = release_notes},
    {.method = "POST", .pattern = "/feedback", .handler = feedback},
};

}  // namespace

std::span<const Route> desktop_routes() { return kRoutes; }

}  // namespace mk::testing
