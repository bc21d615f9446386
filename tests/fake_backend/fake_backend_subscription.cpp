// The backend test server's subscriptions: plans, each workspace's subscription and billing,
// purchases, plan changes, payments and seats.
#include <memory>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

struct FakeBackend::SubscriptionsState {};

FakeBackend::SubscriptionsState& FakeBackend::subscriptions_locked() const {
  if (!subscriptions_) subscriptions_ = std::make_shared<SubscriptionsState>();
  return *subscriptions_;
}

}  // namespace mk::testing
