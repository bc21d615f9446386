#include "api/read_reply.hpp"

#include <utility>

#include "auth/token_store.hpp"

namespace mk::api {

Result<WholeReply> send_read_whole(const ApiClient& client,
                                   const std::function<RequestBuilder(const ApiClient&)>& build) {
  // Set once the first byte of a 2xx answer's body arrives; reset for the resend.
  bool body_began = false;
  const auto attempt = [&]() {
    body_began = false;
    RequestBuilder builder = build(client);
    builder.on_head([&body_began](long status, const HeaderList&) {
      body_began = status >= 200 && status <= 299;
      return true;
    });
    return client.send_timed(builder);
  };
  const auto finish = [&](HttpResult result) -> Result<WholeReply> {
    if (!result.ok()) {
      const TransportError& e = result.error();
      if (body_began && !e.cancelled && !e.build) {
        return WholeReply{.response = {}, .body_failed = true, .failure = e.chain()};
      }
      return e.to_app_error();
    }
    MK_TRY(HttpResponse accepted, check_response(std::move(result).response()));
    return WholeReply{.response = std::move(accepted)};
  };

  const std::optional<std::string> sent_token = client.token_store()->get_access_token();
  HttpResult first = attempt();
  if (!first.ok() || first.response().status != 498) return finish(std::move(first));
  MK_TRY_STATUS(client.refresh_token_after(sent_token));
  return finish(attempt());
}

}  // namespace mk::api
