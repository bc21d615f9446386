#include "api/models/record_text.hpp"

#include <array>
#include <string_view>

#include "core/utf8.hpp"

namespace mk::api::models {

namespace {

// Runs of white space as one space, none at the ends.
std::string squeeze_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = utf8::next(text, i);
    if (utf8::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

}  // namespace

std::string speech_plain_text(const json::AnyValue& text) {
  if (text.is_string()) return squeeze_white_space(text.to_json().get_ref<const std::string&>());
  if (!text.is_array()) return "";
  // Walked as text, not as a tree: a long meeting holds hundreds of thousands of words, and only
  // the fourth element of each is wanted.
  std::string joined;
  try {
    json::Reader words(text.text());
    words.open("an array", false, true);
    bool first_word = true;
    while (words.next_element(first_word)) {
      const std::string_view word = words.skip_value_text();
      if (word.front() != '[') continue;
      json::Reader parts(word);
      parts.open("an array", false, true);
      bool first_part = true;
      for (int index = 0; parts.next_element(first_part); ++index) {
        if (index != 3) {
          parts.skip_value();
          continue;
        }
        const std::string_view part = parts.skip_value_text();
        if (part.front() != '"') break;
        if (!joined.empty()) joined.push_back(' ');
        joined += json::Reader(part).read_string();
        break;
      }
    }
  } catch (const json::ReadFailure&) {
    // The canonical text always reads; keep what was read if it ever does not.
  }
  return squeeze_white_space(joined);
}

std::string report_text(const std::optional<json::AnyValue>& payload) {
  if (!payload) return "";
  const nlohmann::json value = payload->to_json();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    static constexpr std::array<std::string_view, 6> kKeys = {"content", "markdown", "text",
                                                              "html",    "body",     "output"};
    for (const std::string_view key : kKeys) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return payload->text();
}

}  // namespace mk::api::models
