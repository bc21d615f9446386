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

  // Only the oldest part's own partial line goes: a part without a line feed stays whole rather
  // than taking the next file's first line with it.
  if (oldest_part_cut && !parts.empty()) {
    std::string& oldest = parts.back();
    const std::size_t newline = oldest.find('\n');
    if (newline != std::string::npos) oldest.erase(0, newline + 1);
  }
  std::string joined;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) joined += *it;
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

namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_token_char(char c) {
  return is_alnum(c) || std::string_view("-._~+/=%").find(c) != std::string_view::npos;
}
bool is_local_char(char c) {
  return is_alnum(c) || std::string_view("._%+-").find(c) != std::string_view::npos;
}
bool is_domain_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

// `word` (lower case) at `at`, in any letter case, not preceded by a letter, digit or "_".
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  if (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '_')) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

std::size_t token_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_token_char(text[at])) ++at;
  return at;
}

// Query values of addresses: "?a=1&b=2" as "?a=<redacted>&b=<redacted>". A "?" counts only
// inside a word (an address or a path), never after white space.
std::string scrub_query_values(std::string_view text) {
  constexpr std::string_view kKeyStop = "=&# \t\r\n\"'<>";
  constexpr std::string_view kValueStop = "&# \t\r\n\"'<>";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    if (c != '?' || i < 2 || is_space(text[i - 2]) || text[i - 2] == '\n') continue;
    while (i < text.size()) {
      std::size_t key_end = i;
      while (key_end < text.size() && kKeyStop.find(text[key_end]) == std::string_view::npos) {
        ++key_end;
      }
      out.append(text, i, key_end - i);
      i = key_end;
      if (i < text.size() && text[i] == '=') {
        out += '=';
        ++i;
        std::size_t value_end = i;
        while (value_end < text.size() &&
               kValueStop.find(text[value_end]) == std::string_view::npos) {
          ++value_end;
        }
        if (value_end > i) out += kRedacted;
        i = value_end;
      }
      if (i >= text.size() || text[i] != '&') break;
      out += '&';
      ++i;
    }
  }
  return out;
}

// Tokens after a key: "Authorization: Bearer x", "access_token": "x", refresh_token=x; and
// every "Bearer x" on its own.
std::string scrub_tokens(std::string_view text) {
  static constexpr std::string_view kTokenKeys[] = {"access_token", "refresh_token", "accesstoken",
                                                    "refreshtoken"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t key_size = 0;
    bool header = false;
    if (word_at(text, i, "authorization")) {
      key_size = 13;
      header = true;
    } else if (word_at(text, i, "bearer")) {
      std::size_t j = i + 6;
      while (j < text.size() && is_space(text[j])) ++j;
      const std::size_t end = token_end(text, j);
      if (j > i + 6 && end > j) {
        out.append(text, i, j - i);
        out += kRedacted;
        i = end;
        continue;
      }
    } else {
      for (std::string_view key : kTokenKeys) {
        if (word_at(text, i, key)) key_size = key.size();
      }
    }
    if (key_size == 0) {
      out += text[i++];
      continue;
    }
    // Separators between the key and its value: quotes, spaces and one ":" or "=".
    std::size_t j = i + key_size;
    bool assigned = false;
    while (j < text.size() && (is_space(text[j]) || text[j] == '"' || text[j] == '\'' ||
                               ((text[j] == ':' || text[j] == '=') && !assigned))) {
      assigned = assigned || text[j] == ':' || text[j] == '=';
      ++j;
    }
    if (!assigned) {
      out.append(text, i, key_size);
      i += key_size;
      continue;
    }
    // A header value may name its scheme first, a word of letters ("Bearer x", "Basic x"): the
    // scheme stays. Anything else is taken as the secret itself.
    if (header) {
      std::size_t word = j;
      while (word < text.size() && is_alnum(text[word]) &&
             !(text[word] >= '0' && text[word] <= '9')) {
        ++word;
      }
      std::size_t after = word;
      while (after < text.size() && is_space(text[after])) ++after;
      if (word > j && after > word && token_end(text, after) > after) j = after;
    }
    const std::size_t end = token_end(text, j);
    out.append(text, i, j - i);
    if (end > j) out += kRedacted;
    i = end;
  }
  return out;
}

// "name@example.com": a local part and a domain with a dot inside it.
std::string scrub_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      out += text[i++];
      continue;
    }
    std::size_t local = 0;
    while (local < out.size() && is_local_char(out[out.size() - 1 - local])) ++local;
    std::size_t end = i + 1;
    while (end < text.size() && is_domain_char(text[end])) ++end;
    while (end > i + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    const std::string_view domain = text.substr(i + 1, end - i - 1);
    const std::size_t dot = domain.find('.');
    if (local == 0 || dot == std::string_view::npos || dot == 0) {
      out += text[i++];
      continue;
    }
    out.resize(out.size() - local);
    out += kRedacted;
    i = end;
  }
  return out;
}

}  // namespace

std::string scrub(std::string_view text, std::string_view home) {
  std::string out = redact_home(text, home);
  out = scrub_query_values(out);
  out = scrub_tokens(out);
  return scrub_emails(out);
}

}  // namespace mk::feedback_logs
