// The page's commands at the payment service: the price of a cart and a one-off payment.
//
// The payer is always the signed-in user: their id and e-mail come from the backend's profile
// for the current token, whatever the page put in `req`. With nobody signed in nothing is sent.
#include <string>

#include "api/auth.hpp"
#include "api/payment.hpp"
#include "auth/token_store.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// The signed-in user's profile, as the backend knows the stored token.
Result<api::models::UserProfile> payer(const api::ApiClient& client) {
  if (!client.token_store()->get_access_token()) return AppError::unauthorized();
  return api::auth::get_user(client);
}

Returns<nlohmann::json> payment_calculate_cart(Call& call, api::payment::CalculateCartRequest req) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::UserProfile user, payer(*state->api_client));
  req.user_id = user.id;
  MK_TRY(nlohmann::json price, api::payment_calculate_cart(*state->api_client, req));
  return answer_record(price);
}

Returns<api::models::RedirectUrl> payment_create(Call& call,
                                                 api::payment::CreatePaymentRequest req) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::UserProfile user, payer(*state->api_client));
  req.user_id = user.id;
  req.email = std::move(user.email);
  MK_TRY(api::models::RedirectUrl page, api::payment_create(*state->api_client, req));
  return answer_record(page);
}

const CommandRow kPaymentRows[] = {
    {.name = "payment_calculate_cart",
     .mode = Mode::Task,
     .handler = bind<payment_calculate_cart, "req">},
    {.name = "payment_create", .mode = Mode::Task, .handler = bind<payment_create, "req">},
};

}  // namespace

std::span<const CommandRow> payment_rows() { return kPaymentRows; }

}  // namespace mk::commands
