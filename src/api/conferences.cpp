#include "api/conferences.hpp"

namespace mk::api {

Result<models::ConferencesPage> get_conferences(const ApiClient&, std::string_view,
                                                const ConferencesQuery&) {
  return AppError::internal("conferences are not built yet");
}
Result<models::ConferenceFull> get_conference(const ApiClient&, std::string_view) {
  return AppError::internal("conferences are not built yet");
}

}  // namespace mk::api
