// The chat stream's lines. The input arrives in pieces cut at each byte 0xFF (the byte itself
// dropped); the lines must be those of the same bytes arriving at once, each read as a piece of
// the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/llm.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace mk;

struct Lines {
  api::LlmLineReader reader;
  std::vector<std::string> seen;

  void feed(std::string_view bytes) {
    reader.feed(bytes, [&](std::string_view line) {
      fuzz::check(line.find('\n') == std::string_view::npos, "a line holds no line feed");
      if (auto piece = api::parse_llm_line(line)) (void)json::to_json_text(*piece);
      seen.emplace_back(line);
      return true;
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Lines pieces;
  std::string whole;
  fuzz::for_each_piece(fuzz::as_text(data, size), [&](std::string_view piece) {
    pieces.feed(piece);
    whole.append(piece);
    return true;
  });
  Lines at_once;
  at_once.feed(whole);
  fuzz::check(pieces.seen == at_once.seen, "the lines do not depend on where the stream is cut");
  fuzz::check(pieces.reader.pending() == at_once.reader.pending(), "the same bytes wait");
  return 0;
}
