// The sign-in texts that need no client: the callback listener reads with these too.
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"

namespace mk::api::auth {

// Decodes first and then checks the result: when the decoded bytes are not valid UTF-8, as with
// "%FF", the undecoded input comes back unchanged.
std::string percent_decode(std::string_view text) {
  std::string out = percent::decode(text);
  if (!utf8::is_valid(out)) return std::string(text);
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    // utf8::next moves i past one whole character, so `at` marks where that character began and no
    // piece ever ends inside a character.
    const bool space = utf8::is_white_space(utf8::next(text, i));
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece that runs to the end of the text is kept; an empty or all-space text gives no pieces.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace mk::api::auth
