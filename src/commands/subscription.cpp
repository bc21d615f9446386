// The page's subscription commands: the state and the plans (which feed the recorder's limits),
// purchase, plan change, cancellation, card update, payment history and seats.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/subscription.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

const CommandRow kSubscriptionRows[] = {
    {.name = "subscription_placeholder", .mode = Mode::Task, .handler = nullptr},
};

}  // namespace

std::span<const CommandRow> subscription_rows() { return {kSubscriptionRows, 0}; }

}  // namespace mk::commands
