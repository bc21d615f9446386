// api/subscription.hpp: the subscription requests that the tasks beside a recording make.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/models/subscription.hpp"
#include "core/error.hpp"

namespace mk::api {

// GET "/subscription/plans": the plan list.
Result<std::vector<models::SubscriptionPlan>> subscription_plans(const ApiClient& client);

// GET "/subscription", with "?organization_guid=" and the id when `org` is not blank (none or
// only white space: the personal subscription).
Result<models::SubscriptionState> subscription_state(const ApiClient& client,
                                                     const std::optional<std::string>& org);

}  // namespace mk::api
