// The backend test server's subscription routes.
#include <string>
#include <utility>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

const Route kSubscriptionRoutes[] = {
    {"GET", "/subscription/placeholder", nullptr},
};

}  // namespace

std::span<const Route> subscription_routes() { return {kSubscriptionRoutes, 0}; }

}  // namespace mk::testing
