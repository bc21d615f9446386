#include "core/feedback_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace mk::feedback_logs {
namespace {

constexpr std::string_view kPrefix = "recorder.";
constexpr std::string_view kSuffix = ".log";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos;
       start = hit + from.size()) {
    out.append(text, start, hit - start);
    out.append(to);
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

Result<std::vector<std::filesystem::path>> log_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return AppError::io(ec);
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An entry the listing cannot give is passed over; the rest of the folder still counts.
    if (ec) {
      ec.clear();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix) && utf8::is_valid(name)) {
      files.push_back(it->path());
    }
  }
  return files;
}

std::string tail_logs(const std::filesystem::path& dir, std::uint64_t budget_bytes) {
  auto listed = log_files(dir);
  if (!listed.ok()) return {};
  std::vector<std::filesystem::path> files = std::move(listed).value();
  // The date in the names runs year, month, day: the descending order is newest first.
  std::sort(files.begin(), files.end());
  std::reverse(files.begin(), files.end());
  if (files.empty() || budget_bytes == 0) return {};

  std::vector<std::string> parts;  // newest first
  bool oldest_part_cut = false;
  std::uint64_t remaining = budget_bytes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Non-blocking, so that a pipe given a log file's name cannot hold the open.
    const fs::UniqueFd fd(::open(files[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) continue;
    const auto length = static_cast<std::uint64_t>(st.st_size);

    std::string part;
    bool cut = false;
    if (remaining >= length) {
      if (fs::read_to_end(fd.get(), 0, part)) continue;
    } else {
      // The byte before the tail tells whether the tail begins a line.
      std::string tail;
      if (fs::read_to_end(fd.get(), length - remaining - 1, tail) || tail.empty()) continue;
      cut = tail.front() != '\n';
      part = tail.substr(1);
    }
    const std::uint64_t kept = part.size();
    parts.push_back(std::move(part));
    oldest_part_cut = cut;
    if (i + 1 == files.size() || kept >= remaining) break;
    remaining -= kept;
  }

  std::string joined;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) joined += *it;
  if (oldest_part_cut) {
    const std::size_t newline = joined.find('\n');
    if (newline != std::string::npos) joined.erase(0, newline + 1);
  }
  return utf8::decode_lossy(joined);
}

std::string redact_home(std::string_view text, std::string_view home) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
  std::string out(text);
  if (home.size() < 3) return out;
  replace_all(out, home, "~");
  if (home.find('\\') != std::string_view::npos) {
    std::string doubled;
    for (char c : home) {
      doubled.push_back(c);
      if (c == '\\') doubled.push_back('\\');
    }
    replace_all(out, doubled, "~");
  }
  return out;
}

}  // namespace mk::feedback_logs
