// The page's commands at the payment service: the price of a cart and a one-off payment.
#include <string>

#include "api/payment.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

const CommandRow kPaymentRows[] = {
    {.name = "payment_placeholder", .mode = Mode::Task, .handler = nullptr},
};

}  // namespace

std::span<const CommandRow> payment_rows() { return {kPaymentRows, 0}; }

}  // namespace mk::commands
