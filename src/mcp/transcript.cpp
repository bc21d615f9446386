#include "mcp/transcript.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "api/models/record_text.hpp"
#include "core/json_any.hpp"
#include "core/utf8.hpp"

namespace mk::mcp::transcript {

namespace {

constexpr std::string_view kContinued = "--- continued: from_sec=";

// A float to an unsigned count: negatives and NaN as 0, too large as the largest count.
std::uint64_t saturate(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "mm:ss", or "h:mm:ss" for a recording of an hour or more; minutes go past 59 in a shorter one.
std::string clock_text(double start, bool with_hours) {
  const std::uint64_t t = saturate(std::floor(start));
  const std::uint64_t h = t / 3600;
  const std::uint64_t m = (t % 3600) / 60;
  const std::uint64_t s = t % 60;
  if (with_hours) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{:02}:{:02}", h * 60 + m, s);
}

// The start of the block that did not fit, in a form that a later call's from_sec reads back.
std::string continue_at(double start) {
  if (std::isfinite(start) && start == std::trunc(start)) {
    return fmt::format("{}", saturate(start));
  }
  std::string text = fmt::format("{:.3f}", start);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

}  // namespace

std::string format_transcript(const TranscriptHeader& header,
                              const std::vector<api::models::Speech>& speeches,
                              const std::vector<api::models::Speaker>& speakers,
                              const TranscriptOptions& options, const TranscriptLabels& labels) {
  const std::uint64_t minutes = saturate(std::round(header.duration / 60));
  std::string speaker_list;
  std::unordered_map<std::int64_t, const std::string*> names;
  for (const auto& speaker : speakers) {
    if (&speaker != &speakers.front()) speaker_list += ", ";
    speaker_list += speaker.name;
    names.emplace(speaker.id, &speaker.name);  // the first of an id names it
  }
  std::string out = fmt::format("# {}, {}, {} {}\n{}: {}\n\n", header.title, header.date, minutes,
                                labels.minutes, labels.speakers, speaker_list);

  std::vector<const api::models::Speech*> kept;
  kept.reserve(speeches.size());
  for (const auto& speech : speeches) {
    if (options.from_sec && !(speech.timestamp >= *options.from_sec)) continue;
    if (options.to_sec && !(speech.timestamp < *options.to_sec)) continue;
    kept.push_back(&speech);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->timestamp < b->timestamp; });

  // Turns are written as soon as the next speaker starts, so that the speeches past the page are
  // never turned into text: that costs most of a long meeting's call.
  const bool with_hours = header.duration >= 3600;
  std::size_t written_chars = 0;
  std::size_t written_blocks = 0;
  // Writes `block`, or the continuation mark when it does not fit; false once the page is full.
  const auto write = [&](const Block& block) {
    const std::string line = options.timestamps
                                 ? fmt::format("[{}] {}: {}\n", clock_text(block.start, with_hours),
                                               block.speaker, block.text)
                                 : fmt::format("{}: {}\n", block.speaker, block.text);
    written_chars += utf8::length(line);
    if (written_blocks++ > 0 && written_chars > kPageLimitChars) {
      out += fmt::format("{}{} ---\n", kContinued, continue_at(block.start));
      return false;
    }
    out += line;
    return true;
  };

  std::optional<Block> block;
  std::int64_t block_speaker = 0;
  for (const auto* speech : kept) {
    std::string text = api::models::speech_plain_text(speech->text);
    if (text.empty()) continue;
    if (block && block_speaker == speech->speaker_id) {
      block->text += ' ';
      block->text += text;
      continue;
    }
    if (block && !write(*block)) return out;
    const auto name = names.find(speech->speaker_id);
    std::string speaker = name != names.end() ? *name->second
                                              : replace_all(labels.unknown_speaker, "{{id}}",
                                                            fmt::format("{}", speech->speaker_id));
    block = Block{std::move(speaker), std::move(text), speech->timestamp};
    block_speaker = speech->speaker_id;
  }
  if (block) write(*block);
  return out;
}

std::string words_to_text(const nlohmann::json& text) {
  return api::models::speech_plain_text(json::AnyValue::from_json(text));
}

}  // namespace mk::mcp::transcript
