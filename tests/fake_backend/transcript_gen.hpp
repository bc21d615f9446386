// fake_backend/transcript_gen.hpp: transcripts of realistic size, as the backend sends them, for
// the backend test server, the tests and the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mk::testing {

// The speeches of a meeting of `length` (a JSON array of speech objects: id, speaker_id,
// timestamp, uuid and text as an array of words [start, end, confidence, "word"]), speakers
// 1..`speakers` taking turns of 5 to 40 s, Russian and English words, the same text for the same
// seed. About 1.5 MB for three hours.
std::string make_speeches_json(std::chrono::seconds length, int speakers, std::uint32_t seed = 1);

// The speakers 1..`speakers` (id, name, icon).
std::string make_speakers_json(int speakers);

}  // namespace mk::testing
