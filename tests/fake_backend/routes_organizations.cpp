// The backend test server's routes of team workspaces: creation, renaming, invitations, members
// and usage. The list and the lookup of one stay with the order routes (routes_orders.cpp).
#include <string>
#include <utility>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

// Each route: the caller from the bearer token (else the 401 or 498 is already answered), then
// the state's answer.
void create(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  // The request body goes to org_create as it is, without parsing.
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_create(*user, req.body));
}

// The first capture is the workspace guid; the new name comes from the query, and an absent name
// becomes an empty string.
void rename(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_rename(*user, req.matches[1], req.get_param_value("new_name")));
}

// The invitee's address comes from the "email" query parameter, an empty string when absent.
void invite(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_invite(*user, req.matches[1], req.get_param_value("email")));
}

// Has no path capture: the invitations received belong to the caller and are not tied to one
// workspace.
void received(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_invitations_received(*user));
}

// Accept and decline share org_invitation_answer and differ only in the flag passed to it.
void accept(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_invitation_answer(*user, req.matches[1], true));
}

void decline(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_invitation_answer(*user, req.matches[1], false));
}

void sent(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_invitations_sent(*user, req.matches[1]));
}

// Revokes by the email in the query on the same path that invite posts to, so the HTTP method
// decides which handler runs.
void revoke(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_invitation_revoke(*user, req.matches[1], req.get_param_value("email")));
}

void members(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_members(*user, req.matches[1]));
}

// Two captures: the first is the workspace guid, the second is the member to remove.
void member_remove(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_member_remove(*user, req.matches[1], req.matches[2]));
}

// The usage period is fixed by the path ("last-month"); nothing in the query changes it.
void usage(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.org_usage(*user, req.matches[1]));
}

// Before the order routes, whose "/organizations/{guid}" would take "/organizations/invitations".
const Route kRoutes[] = {
    {.method = "POST", .pattern = "/organizations", .handler = create},
    {.method = "GET", .pattern = "/organizations/invitations", .handler = received},
    {.method = "PATCH", .pattern = R"(/organizations/([^/]+)/name)", .handler = rename},
    {.method = "POST",
     .pattern = R"(/organizations/([^/]+)/invitations/accept)",
     .handler = accept},
    {.method = "POST",
     .pattern = R"(/organizations/([^/]+)/invitations/decline)",
     .handler = decline},
    {.method = "POST", .pattern = R"(/organizations/([^/]+)/invitations)", .handler = invite},
    {.method = "GET", .pattern = R"(/organizations/([^/]+)/invitations)", .handler = sent},
    {.method = "DELETE", .pattern = R"(/organizations/([^/]+)/invitations)", .handler = revoke},
    {.method = "GET", .pattern = R"(/organizations/([^/]+)/members)", .handler = members},
    {.method = "DELETE",
     .pattern = R"(/organizations/([^/]+)/members/([^/]+))",
     .handler = member_remove},
    {.method = "GET",
     .pattern = R"(/organizations/([^/]+)/metrics/usage/last-month)",
     .handler = usage},
};

}  // namespace

// The workspace routes as a span over the static table, whose row order is kept as written.
std::span<const Route> organization_routes() { return kRoutes; }

}  // namespace mk::testing
