// The backend test server's team workspaces: the members' roles, invitations and usage.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

struct FakeBackend::WorkspacesState {
  // Roles other than the default, by workspace and user.
  std::map<std::pair<std::string, std::int64_t>, std::string> roles;
};

FakeBackend::WorkspacesState& FakeBackend::workspaces_locked() const {
  if (!workspaces_) workspaces_ = std::make_shared<WorkspacesState>();
  return *workspaces_;
}

std::optional<std::string> FakeBackend::role_of_locked(const std::string& org_guid,
                                                       std::int64_t user_id) const {
  const auto owner = workspace_owner_locked(org_guid, user_id);
  if (!owner) return std::nullopt;
  if (*owner == user_id) return "owner";
  const auto& roles = workspaces_locked().roles;
  const auto it = roles.find({org_guid, user_id});
  return it != roles.end() ? it->second : "editor";
}

std::optional<std::string> FakeBackend::role_of(const std::string& org_guid,
                                                std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  return role_of_locked(org_guid, user_id);
}

void FakeBackend::set_member_role(const std::string& org_guid, std::int64_t user_id,
                                  std::string role) {
  std::lock_guard lock(mu_);
  workspaces_locked().roles[{org_guid, user_id}] = std::move(role);
}

}  // namespace mk::testing
