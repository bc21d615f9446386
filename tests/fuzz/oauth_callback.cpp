// The sign-in callback listener's reading of what a browser (or anything on loopback) sent: the
// first line of at most the listener's byte limit, judged, and the error page made of it. An
// error text from the request never adds markup to the page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "auth/oauth_callback.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

std::size_t count_markup(const std::string& page) {
  return static_cast<std::size_t>(std::count(page.begin(), page.end(), '<'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mk;
  const auth::OAuthLimits limits;
  const std::string line =
      auth::request_first_line(fuzz::as_text(data, std::min(size, limits.request_bytes)));
  const auto outcome = auth::parse_oauth_callback(line, "7f3d2c1b-fuzz");
  if (!outcome) return 0;
  if (const auto* failure = std::get_if<auth::CallbackFailure>(&*outcome)) {
    static const std::size_t plain = count_markup(auth::oauth_error_html(""));
    fuzz::check(count_markup(auth::oauth_error_html(failure->text)) == plain,
                "the error text adds no markup");
  } else {
    fuzz::check(!std::get<auth::CallbackSuccess>(*outcome).access_token.empty(),
                "a success carries a token");
  }
  return 0;
}
