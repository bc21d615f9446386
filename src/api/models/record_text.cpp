#include "api/models/record_text.hpp"

#include <array>
#include <string_view>

#include "core/utf8.hpp"

namespace mk::api::models {

namespace {

// Runs of white space as one space, none at the ends. Words are copied whole.
std::string squeeze_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t word = std::string_view::npos;  // where the word being passed over began
  const auto end_word = [&](std::size_t at) {
    if (word == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(word, at - word));
    word = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    // Most of a transcript is ASCII, whose white space is tab to carriage return and the space.
    const bool space = byte < 0x80 ? (++i, byte == ' ' || (byte >= '\t' && byte <= '\r'))
                                   : utf8::is_white_space(utf8::next(text, i));
    if (space) {
      end_word(at);
    } else if (word == std::string_view::npos) {
      word = at;
    }
  }
  end_word(text.size());
  return out;
}

}  // namespace

std::string speech_plain_text(const json::AnyValue& text) {
  if (text.is_string()) return squeeze_white_space(text.to_json().get_ref<const std::string&>());
  if (!text.is_array()) return "";
  // Scanned as text, not read as a tree: a long meeting holds hundreds of thousands of words, and
  // only the string in the fourth place of each word array is wanted, never its numbers. The text
  // is valid compact JSON, so brackets and commas outside strings are structure.
  const std::string_view all = text.text();
  std::string joined;
  int depth = 0;
  bool in_word = false;  // inside an array that is an element of the outer one
  int place = 0;         // of the current element in that word array
  for (std::size_t i = 0; i < all.size(); ++i) {
    const char c = all[i];
    if (c == '"') {
      const std::size_t start = i;
      bool escaped = false;
      for (++i; all[i] != '"'; ++i) {
        if (all[i] == '\\') {
          escaped = true;
          ++i;
        }
      }
      if (in_word && depth == 2 && place == 3) {
        if (!joined.empty()) joined.push_back(' ');
        if (!escaped) {
          joined.append(
              all.substr(start + 1, i - start - 1));  // a string without escapes is itself
          continue;
        }
        try {
          joined += json::Reader(all.substr(start, i + 1 - start)).read_string();
        } catch (const json::ReadFailure&) {
          // Cannot happen for valid text; the word is left out.
        }
      }
    } else if (c == '[' || c == '{') {
      ++depth;
      if (depth == 2) {
        in_word = c == '[';
        place = 0;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 2) {
      ++place;
    }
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
