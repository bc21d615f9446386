// core/feedback_logs.hpp: the newest part of the log files, for a feedback report.
//
// `tail_logs` gathers the newest bytes of the daily log files of a folder within a byte budget;
// `redact_home` masks the user's home folder in a text, `scrub` also secrets and addresses. All
// are plain functions without shared state. `tail_logs` blocks on file reads: run it on the
// blocking pool. It reads the files as they are at that moment, while the logger may still append
// to the newest one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace mk::feedback_logs {

// The budget the feedback command uses: 1 MiB.
inline constexpr std::uint64_t kFeedbackBudgetBytes = 1048576;

// The entries of `dir` whose names are valid UTF-8, begin with "recorder." and end with ".log",
// in no particular order. Entries the listing cannot read are passed over. Fails only when the
// folder cannot be listed.
Result<std::vector<std::filesystem::path>> log_files(const std::filesystem::path& dir);

// The newest `budget_bytes` of the log files in `dir`, oldest file first, joined without
// separators. A file that does not fit whole contributes its last bytes; when the oldest part kept
// was cut inside a line, the text starts after its first line feed. Invalid UTF-8 becomes U+FFFD.
// Never fails: a folder that cannot be listed gives "", a file that cannot be opened, measured or
// read is left out and uses none of the budget.
std::string tail_logs(const std::filesystem::path& dir, std::uint64_t budget_bytes);

// `text` with every occurrence of `home` (trailing "/" and "\" removed) replaced by "~"; a home
// written with backslashes is also masked in its doubled-backslash form. A home shorter than 3
// bytes ("", "/", "C:") leaves the text unchanged. Matches anywhere, also inside longer names.
std::string redact_home(std::string_view text, std::string_view home);

// What a feedback report may carry of a log text: `redact_home`, then "<redacted>" in place of
// every URL query value (keys stay: "?a=<redacted>&b=<redacted>"), the value of an Authorization
// header (its scheme stays), of "access_token" and "refresh_token" keys (JSON, query or "k: v"
// forms), every "Bearer x" token and every e-mail address.
std::string scrub(std::string_view text, std::string_view home);

}  // namespace mk::feedback_logs
