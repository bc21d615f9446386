// mcp/transcript.hpp: a transcript as plain text for an assistant.
//
// A two-line header (title, date, minutes; the speakers), then one line per speaker turn,
// "[mm:ss] Name: text" (hours when the recording lasts an hour or more). Lines past 60000
// characters move to the next page behind "--- continued: from_sec=N ---". Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/models/transcript.hpp"

namespace mk::mcp::transcript {

inline constexpr std::size_t kPageLimitChars = 60000;

struct TranscriptHeader {
  std::string title;
  std::string date;
  double duration = 0;  // seconds
};

struct TranscriptOptions {
  std::optional<double> from_sec;  // inclusive
  std::optional<double> to_sec;    // exclusive
  bool timestamps = true;
};

struct TranscriptLabels {
  std::string speakers;
  std::string minutes;
  std::string unknown_speaker;  // with "{{id}}"
};

// One speaker turn.
struct Block {
  std::string speaker;
  std::string text;
  double start = 0;
};

std::string format_transcript(const TranscriptHeader& header,
                              const std::vector<api::models::Speech>& speeches,
                              const std::vector<api::models::Speaker>& speakers,
                              const TranscriptOptions& options, const TranscriptLabels& labels);

// A speech's text: a string, or the fourth elements of word arrays; white space normalised.
std::string words_to_text(const nlohmann::json& text);

}  // namespace mk::mcp::transcript
