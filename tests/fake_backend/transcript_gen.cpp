/*
 * Builds deterministic JSON text for seeding transcripts, formatting it directly as strings rather
 * than through a JSON tree. Turn lengths, words and confidences all come from one generator seeded
 * by the caller, so the same seed yields the same bytes.
 */
#include "fake_backend/transcript_gen.hpp"

#include <array>
#include <random>
#include <string_view>

#include <fmt/format.h>

namespace mk::testing {

namespace {

constexpr std::array<std::string_view, 24> kWords = {
    "итак", "давайте",  "обсудим", "бюджет", "проекта", "на",       "следующий", "квартал",
    "мы",   "должны",   "успеть",  "к",      "релизу",  "согласен", "но",        "сначала",
    "the",  "deadline", "is",      "Friday", "команда", "задачи",   "клиент",    "отчёт",
};

}  // namespace

std::string make_speeches_json(std::chrono::seconds length, int speakers, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> turn_seconds(5, 40);
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  std::uniform_int_distribution<int> confidence(5000, 9999);
  const double end_of_meeting = static_cast<double>(length.count());
  std::string out = "[";
  double t = 0;
  // A zero length gives "[]". The last turn is cut short at the meeting's end.
  for (std::int64_t id = 1; t < end_of_meeting; ++id) {
    // Speakers rotate by id: with 3 speakers, id 4 gives (3 % 3) + 1 = 1.
    const int speaker = static_cast<int>((id - 1) % speakers) + 1;
    const double turn_end = std::min(end_of_meeting, t + turn_seconds(rng));
    if (id > 1) out += ',';
    // The uuid ends with the id padded to 12 digits, so id 7 ends in "000000000007".
    out += fmt::format(
        R"({{"id":{},"speaker_id":{},"timestamp":{:.2f},"uuid":"00000000-0000-4000-8000-{:012d}","text":[)",
        id, speaker, t, id);
    bool first = true;
    // About 3.3 words a second (two people talking over each other at times), each 0.28 s long with
    // a short pause.
    for (double w = t; w + 0.3 < turn_end; w += 0.3) {
      if (!first) out += ',';
      first = false;
      // The confidence prints as "0." followed by 5000 to 9999, giving 0.5000 to 0.9999.
      out += fmt::format(R"([{:.3f},{:.3f},0.{},"{}"])", w, w + 0.28, confidence(rng),
                         kWords[word(rng)]);
    }
    out += "]}";
    t = turn_end;
  }
  out += ']';
  return out;
}

std::string make_speakers_json(int speakers) {
  std::string out = "[";
  for (int id = 1; id <= speakers; ++id) {
    if (id > 1) out += ',';
    out += fmt::format(R"({{"id":{},"name":"Спикер {}","icon":null}})", id, id);
  }
  out += ']';
  return out;
}

}  // namespace mk::testing
