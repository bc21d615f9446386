// calldetect/titles.hpp: which meeting service a browser's windows show.
//
// `window_titles` lists the X server's client windows of one process or browser (its own libxcb
// connection, the property requests of each step sent together, every error returned with its own
// request, so a window that vanishes mid-scan only shrinks the scan and can never end the process);
// `match_platform` reads a platform from their titles. The
// matchers are pure; the scan blocks on the X server and runs on a blocking worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calldetect/apps.hpp"

namespace mk::calldetect {

struct WindowScan {
  std::vector<std::string> titles;  // non-empty names of the selected windows, in list order
  std::uint64_t unnamed = 0;        // selected windows without a name
};

struct TitleMatch {
  VcPlatform platform;
  bool weak = false;
  std::string title;  // the title that matched
};

// Scans the default display's client windows of process `pid` and/or browser `browser`.
// Never fails: no display, or any error, only makes the scan smaller.
WindowScan window_titles(std::optional<std::uint32_t> pid, std::optional<BrowserKind> browser);

// The first title (in order) that any rule names a platform for.
std::optional<TitleMatch> match_platform(const std::vector<std::string>& titles,
                                         const UserWhitelist& user);
// "google meet", or "meet" + blank + a dash after the unread counter. `lower_title` lower-cased.
bool meet_brand_title(std::string_view lower_title);
// The title without a leading unread counter such as "(3) ", leading white space trimmed.
std::string_view strip_unread_prefix(std::string_view title);

}  // namespace mk::calldetect
