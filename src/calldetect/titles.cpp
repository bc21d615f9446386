/*
 * Recognises video-call platforms from window titles. match_platform lowercases the user's title
 * patterns once, then lowers each title in turn and passes it to match_one. match_one tries the
 * user patterns first, then built-in rules in a fixed order. The first title that matches wins and
 * is returned with its original casing, together with the platform and a weak flag for brand-only
 * matches. window_titles only forwards the scan to scan_client_windows at pipelined pace.
 */
#include "calldetect/titles.hpp"

#include <algorithm>
#include <array>

#include "calldetect/x_scan.hpp"
#include "core/utf8.hpp"

namespace mk::calldetect {
namespace {

using K = VcPlatform::Kind;

// En dash, em dash and hyphen after "meet", lowercase because titles are lowered before matching.
constexpr std::array<std::string_view, 3> kMeetCodeSeparators = {"meet \u2013 ", "meet \u2014 ",
                                                                 "meet - "};

// Words that open a Teams meeting window's title ("Meeting | Microsoft Teams") in the languages
// Teams ships; a chat window's title opens with something else.
constexpr std::array<std::string_view, 33> kMeetingWords = {
    "собрание", "meet",        "meeting",   "besprechung", "réunion",   "reunión", "riunione",
    "reunião",  "vergadering", "spotkanie", "toplantı",    "möte",      "møde",    "møte",
    "kokous",   "schůzka",     "schôdza",   "értekezlet",  "întâlnire", "σύσκεψη", "нарада",
    "събрание", "sastanak",    "会議",      "모임",        "会议",      "會議",    "اجتماع",
    "פגישה",    "การประชุม",    "cuộc họp",  "rapat",       "मीटिंग"};

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Decodes one code point at a time so that multibyte white space is skipped too. An empty or
// all-blank text gives an empty view.
std::string_view trim_start(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!utf8::is_white_space(utf8::next(text, i))) return text.substr(at);
  }
  return {};
}

// The first white-space-delimited word of `text`.
std::string_view first_word(std::string_view text) {
  text = trim_start(text);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (utf8::is_white_space(utf8::next(text, i))) return text.substr(0, at);
  }
  return text;
}

// Accepts only ASCII letters, digits and hyphens, with at least two hyphens: "abc-defg-hij"
// passes, "abc-defg" fails, and an empty word fails.
bool is_meet_code(std::string_view word) {
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return plain && std::count(word.begin(), word.end(), '-') >= 2;
}

bool meet_code(std::string_view lower_title) {
  for (auto sep : kMeetCodeSeparators) {
    const auto at = lower_title.find(sep);
    if (at == std::string_view::npos) continue;
    // The code must be the first word after the separator, e.g. "meet – abc-defg-hij - chrome"
    // matches.
    if (is_meet_code(first_word(lower_title.substr(at + sep.size())))) return true;
  }
  return false;
}

// Accepts e.g. "(2) meeting | microsoft teams": the unread prefix is stripped, then a meeting word
// must be followed, after optional white space, by "|".
bool teams_meeting(std::string_view lower_title) {
  if (!has(lower_title, "microsoft teams")) return false;
  const std::string_view stripped = strip_unread_prefix(lower_title);
  return std::any_of(kMeetingWords.begin(), kMeetingWords.end(), [&](std::string_view word) {
    return stripped.starts_with(word) && trim_start(stripped.substr(word.size())).starts_with('|');
  });
}

bool weak_platform(const VcPlatform& p) {
  switch (p.kind()) {
    case K::Discord:
    case K::SaluteJazz:
    case K::MtsLink:
    case K::VkWorkspace:
    case K::VkCalls:
      return true;
    default:
      return false;
  }
}

struct Found {
  VcPlatform platform;
  bool weak;
};

struct LoweredPattern {
  std::string contains;
  const UserTitlePattern* pattern;
};

// User patterns beat every built-in rule, and their weakness comes from the pattern's platform
// slug. Specific strong markers are checked before weak brand names, so "zoom meeting - discord"
// yields Zoom.
std::optional<Found> match_one(std::string_view t, const std::vector<LoweredPattern>& patterns) {
  for (const auto& p : patterns) {
    if (has(t, p.contains)) {
      VcPlatform platform = VcPlatform::from_slug(p.pattern->platform);
      const bool weak = weak_platform(platform);
      return Found{std::move(platform), weak};
    }
  }
  const auto strong = [](K kind) { return Found{VcPlatform(kind), false}; };
  const auto weak = [](K kind) { return Found{VcPlatform(kind), true}; };
  if (has(t, "zoom meeting") || has(t, "zoom webinar")) return strong(K::Zoom);
  if (meet_code(t)) return strong(K::Meet);
  if ((has(t, "телемост") && has(t, "звонок в")) || (has(t, "telemost") && has(t, "call"))) {
    return strong(K::Telemost);
  }
  if (teams_meeting(t)) return strong(K::Teams);
  if ((has(t, "slack") && has(t, "huddle")) || has(t, "huddle:")) return strong(K::Slack);
  if (has(t, "salutejazz")) return weak(K::SaluteJazz);
  if (has(t, "мтс линк") || has(t, "mts link") || has(t, "mts-link")) return weak(K::MtsLink);
  if (has(t, "vk workspace")) return weak(K::VkWorkspace);
  if (has(t, "vk звонки") || has(t, "vk calls")) return weak(K::VkCalls);
  if (has(t, "discord")) return weak(K::Discord);
  if (meet_brand_title(t)) return weak(K::Meet);
  return std::nullopt;
}

}  // namespace

WindowScan window_titles(std::optional<std::uint32_t> pid, std::optional<BrowserKind> browser) {
  return scan_client_windows(pid, browser, ScanPace::Pipelined);
}

std::optional<TitleMatch> match_platform(const std::vector<std::string>& titles,
                                         const UserWhitelist& user) {
  std::vector<LoweredPattern> patterns;
  for (const auto& p : user.title_patterns) {
    // An empty pattern would match every title, so it is dropped. The stored pointer refers into
    // user.title_patterns, which outlives this call.
    if (!p.contains.empty()) patterns.push_back({lower(p.contains), &p});
  }
  for (const auto& title : titles) {
    const std::string t = lower(title);
    if (t.empty()) continue;
    if (auto found = match_one(t, patterns)) {
      return TitleMatch{std::move(found->platform), found->weak, title};
    }
  }
  return std::nullopt;
}

bool meet_brand_title(std::string_view lower_title) {
  if (has(lower_title, "google meet")) return true;
  const std::string_view s = strip_unread_prefix(lower_title);
  constexpr std::string_view kMeet = "meet ";
  // Needs at least one code point after "meet ", so that character can be decoded. "meet – x"
  // matches, while "meet room" does not.
  if (!s.starts_with(kMeet) || s.size() == kMeet.size()) return false;
  std::size_t i = kMeet.size();
  const char32_t dash = utf8::next(s, i);
  return dash == U'\u2013' || dash == U'\u2014' || dash == U'-';
}

std::string_view strip_unread_prefix(std::string_view title) {
  const std::string_view t = trim_start(title);
  if (!t.starts_with('(')) return t;
  // Removes only up to the first ") ", e.g. "(3) chat" becomes "chat". Without ") " the trimmed
  // title is kept whole.
  const auto close = t.find(") ");
  return close == std::string_view::npos ? t : trim_start(t.substr(close + 2));
}

}  // namespace mk::calldetect
