#include "api/organizations.hpp"

namespace mk::api {

Result<std::vector<models::Organization>> get_organizations(const ApiClient&) {
  return AppError::internal("organizations are not built yet");
}

}  // namespace mk::api
