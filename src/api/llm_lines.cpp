// The chat stream's lines, apart from the calls that fetch them: reading them needs no client.
#include <utility>

#include "api/llm.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

bool LlmLineReader::feed(std::string_view bytes,
                         const std::function<bool(std::string_view line)>& line) {
  if (skipping_) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return true;
    skipping_ = false;
    bytes.remove_prefix(lf + 1);
  }
  // Only the new bytes can hold a line feed: the buffer never keeps one.
  std::size_t scan = buffer_.size();
  buffer_.append(bytes);
  std::size_t start = 0;
  bool go_on = true;
  while (go_on) {
    const std::size_t lf = buffer_.find('\n', scan);
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    while (end > start && buffer_[end - 1] == '\r') --end;
    const std::string_view raw(buffer_.data() + start, end - start);
    // A line feed never stands inside a multi-byte character, so each line decodes whole.
    if (utf8::is_valid(raw)) {
      go_on = line(raw);
    } else {
      go_on = line(utf8::decode_lossy(raw));
    }
    start = lf + 1;
    scan = start;
  }
  buffer_.erase(0, start);
  if (go_on && buffer_.size() > kMaxLineBytes) {
    buffer_.clear();
    skipping_ = true;
  }
  return go_on;
}

std::optional<models::LlmChunkEvent> parse_llm_line(std::string_view line) {
  if (!line.starts_with(kDataPrefix)) return std::nullopt;
  auto piece = json::read_value<models::LlmChunkEvent>(line.substr(kDataPrefix.size()));
  if (!piece.ok()) return std::nullopt;
  return std::move(piece).value();
}

}  // namespace mk::api
