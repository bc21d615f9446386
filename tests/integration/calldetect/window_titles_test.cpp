// The window scan against real X windows: a private Xvfb with openbox keeping _NET_CLIENT_LIST,
// windows made here through xcb with their name and pid properties, browser processes found by
// their "comm", and windows destroyed by another connection while scans run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calldetect/titles.hpp"
#include "calldetect/x_scan.hpp"
#include "support/openbox.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace mk::calldetect {
namespace {

using testing::Openbox;
using testing::WindowProps;
using testing::XcbClient;

// One display and window manager for the whole program; started by the first test that needs it.
struct Desktop {
  testing::TempDir dir;
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<Openbox> wm;
  std::string error;
};

Desktop& desktop() {
  static const std::unique_ptr<Desktop> d = [] {
    auto d = std::make_unique<Desktop>();
    auto xvfb = testing::Xvfb::start(d->dir.path());
    if (!xvfb) {
      d->error = "Xvfb: " + xvfb.error().message();
      return d;
    }
    d->xvfb = std::move(*xvfb);
    d->xvfb->export_env();
    auto wm = Openbox::start();
    if (!wm) {
      d->error = "openbox: " + wm.error().message();
      return d;
    }
    d->wm = std::move(*wm);
    return d;
  }();
  return *d;
}

// A process whose "comm" is `name` until the object is gone.
class NamedChild {
 public:
  explicit NamedChild(const char* name) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(1);
      ::prctl(PR_SET_NAME, name);
      ::close(fds[0]);
      char ready = 1;
      (void)!::write(fds[1], &ready, 1);
      ::pause();
      _exit(0);
    }
    ::close(fds[1]);
    char ready = 0;
    if (pid_ < 0 || ::read(fds[0], &ready, 1) != 1) pid_ = -1;
    ::close(fds[0]);
  }
  ~NamedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class WindowTitles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Openbox::installed()) GTEST_SKIP() << "openbox is not installed";
    ASSERT_EQ(desktop().error, "");
    auto client = XcbClient::connect();
    ASSERT_TRUE(client) << client.error().message();
    x_ = std::move(*client);
    // Earlier tests' windows are gone once their connection closed and openbox let go of them.
    ASSERT_TRUE(x_->wait_client_list([](const auto& list) { return list.empty(); }));
  }
  void TearDown() override {
    if (!x_) return;
    for (auto w : made_) x_->destroy_window(w);
    ASSERT_TRUE(x_->wait_client_list([](const auto& list) { return list.empty(); }));
  }

  // Makes the windows (title or none per window) and waits until openbox lists all of them.
  void make(const std::vector<std::pair<WindowProps, const char*>>& windows) {
    for (const auto& [props, title] : windows) {
      const auto w = x_->create_window(props);
      made_.push_back(w);
      titles_[w] = title ? title : "";
    }
    ASSERT_TRUE(x_->wait_client_list([&](const auto& list) {
      return std::all_of(made_.begin(), made_.end(), [&](auto w) {
        return std::find(list.begin(), list.end(), w) != list.end();
      });
    }));
  }

  // What a scan should give: the titles of the windows `picked` chooses, in the window list's
  // order.
  WindowScan expected(const std::function<bool(xcb_window_t)>& picked) {
    WindowScan scan;
    for (auto w : x_->client_list()) {
      if (!picked(w)) continue;
      if (titles_[w].empty()) {
        ++scan.unnamed;
      } else {
        scan.titles.push_back(titles_[w]);
      }
    }
    return scan;
  }
  bool any_of(xcb_window_t w, const std::vector<std::size_t>& which) {
    return std::any_of(which.begin(), which.end(), [&](std::size_t i) { return made_[i] == w; });
  }

  std::unique_ptr<XcbClient> x_;
  std::vector<xcb_window_t> made_;
  std::map<xcb_window_t, std::string> titles_;
};

void expect_scan(const WindowScan& got, const WindowScan& want) {
  EXPECT_EQ(got.titles, want.titles);
  EXPECT_EQ(got.unnamed, want.unnamed);
}

// Both paces give the same scan.
WindowScan scan_both(std::optional<std::uint32_t> pid, std::optional<BrowserKind> browser) {
  WindowScan pipelined = window_titles(pid, browser);
  WindowScan one_by_one = scan_client_windows(pid, browser, ScanPace::OneByOne);
  EXPECT_EQ(pipelined.titles, one_by_one.titles);
  EXPECT_EQ(pipelined.unnamed, one_by_one.unnamed);
  return pipelined;
}

TEST_F(WindowTitles, SelectsByPidAndReadsEitherName) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto other = static_cast<std::uint32_t>(::getppid());
  make({
      {{.net_wm_name = "Alpha", .pid = self}, "Alpha"},
      {{.net_wm_name = "Beta", .pid = other}, "Beta"},
      {{.pid = self}, nullptr},             // no name at all
      {{.net_wm_name = "Delta"}, "Delta"},  // no pid
      // An empty _NET_WM_NAME gives way to WM_NAME.
      {{.net_wm_name = "", .wm_name = "Echo legacy", .pid = self}, "Echo legacy"},
      // A pid of another format is no pid.
      {{.net_wm_name = "Foxtrot", .pid = self, .pid_as_16_bit = true}, "Foxtrot"},
      // Invalid UTF-8 is repaired, not dropped.
      {{.net_wm_name = "Golf \xff name", .pid = self}, "Golf \uFFFD name"},
      // _NET_WM_NAME wins over WM_NAME.
      {{.net_wm_name = "Hotel – Google Meet", .wm_name = "Hotel", .pid = self},
       "Hotel – Google Meet"},
      {{.net_wm_name = "India", .pid = 0xFFFFFFFF}, "India"},
  });
  if (HasFatalFailure()) return;

  SCOPED_TRACE("own pid");
  expect_scan(scan_both(self, std::nullopt), expected([&](auto w) {
                return any_of(w, {0, 2, 4, 6, 7});
              }));
  SCOPED_TRACE("another pid");
  expect_scan(scan_both(other, std::nullopt), expected([&](auto w) { return any_of(w, {1}); }));
  SCOPED_TRACE("the largest pid");
  expect_scan(scan_both(0xFFFFFFFF, std::nullopt),
              expected([&](auto w) { return any_of(w, {8}); }));
  SCOPED_TRACE("every window");
  expect_scan(scan_both(std::nullopt, std::nullopt), expected([](auto) { return true; }));

  const auto match = match_platform(window_titles(self, std::nullopt).titles, {});
  ASSERT_TRUE(match);
  EXPECT_EQ(match->platform, VcPlatform(VcPlatform::Kind::Meet));
  EXPECT_EQ(match->title, "Hotel – Google Meet");
}

TEST_F(WindowTitles, BrowserWindowsAreFoundByTheirProcessName) {
  NamedChild chrome("chrome");
  NamedChild firefox("firefox");
  ASSERT_TRUE(chrome.ok() && firefox.ok());
  const auto self = static_cast<std::uint32_t>(::getpid());
  // A pid with no window and no process: the stream's own process may show nothing.
  const std::uint32_t windowless = 0x7FFFFFF0;
  make({
      {{.net_wm_name = "Meet – abc-defg-hij - Google Chrome", .pid = chrome.pid()},
       "Meet – abc-defg-hij - Google Chrome"},
      {{.net_wm_name = "Own window", .pid = self}, "Own window"},
      {{.net_wm_name = "Mozilla Firefox", .pid = firefox.pid()}, "Mozilla Firefox"},
      {{.pid = chrome.pid()}, nullptr},
      {{.net_wm_name = "No pid - Google Chrome"}, "No pid - Google Chrome"},
      {{.net_wm_name = "Gone", .pid = windowless + 1}, "Gone"},
  });
  if (HasFatalFailure()) return;

  const struct {
    const char* name;
    std::optional<std::uint32_t> pid;
    BrowserKind browser;
    std::vector<std::size_t> windows;
  } rows[] = {
      {"chrome, own pid", self, BrowserKind::Chrome, {0, 1, 3}},
      {"chrome, windowless pid", windowless, BrowserKind::Chrome, {0, 3}},
      {"chrome, no pid", std::nullopt, BrowserKind::Chrome, {0, 3}},
      {"firefox", self, BrowserKind::Firefox, {1, 2}},
      // A browser the user listed is unknown to the "comm" test: only the pid's windows.
      {"user's browser", self, BrowserKind::Other, {1}},
      {"user's browser, windowless pid", windowless, BrowserKind::Other, {}},
      {"edge", windowless, BrowserKind::Edge, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_scan(scan_both(row.pid, row.browser),
                expected([&](auto w) { return any_of(w, row.windows); }));
  }

  const auto match = match_platform(window_titles(windowless, BrowserKind::Chrome).titles, {});
  ASSERT_TRUE(match);
  EXPECT_EQ(match->platform, VcPlatform(VcPlatform::Kind::Meet));
  EXPECT_FALSE(match->weak);
}

TEST_F(WindowTitles, ListedWindowsThatNoLongerExistOnlyShrinkTheScan) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  make({
      {{.net_wm_name = "First", .pid = self}, "First"},
      {{.net_wm_name = "Second", .pid = self}, "Second"},
  });
  if (HasFatalFailure()) return;
  const xcb_window_t gone = x_->create_window({.net_wm_name = "Gone", .pid = self});
  x_->destroy_window(gone);
  x_->sync();
  // The list as a scan may meet it: ids of a destroyed window and of no window at all between
  // live ones. openbox writes its own list again on its next change.
  x_->set_client_list({gone, made_[0], 0x00000001, made_[1], 0x7FFFFFFF});

  // Without a pid to compare every listed window is selected, and one whose name cannot be read
  // counts as unnamed; with a pid, one whose pid cannot be read is not selected.
  WindowScan scan = scan_both(std::nullopt, std::nullopt);
  EXPECT_EQ(scan.titles, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(scan.unnamed, 3u);
  scan = scan_both(self, BrowserKind::Chrome);
  EXPECT_EQ(scan.titles, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(scan.unnamed, 0u);
}

TEST_F(WindowTitles, WindowsVanishingDuringScansNeverEndTheProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  make({{{.net_wm_name = "Steady", .pid = self}, "Steady"}});
  if (HasFatalFailure()) return;

  // Another connection makes and destroys named windows of this pid as fast as it can.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    auto client = XcbClient::connect();
    if (!client) return;
    auto& x = **client;
    while (!stop.load()) {
      std::vector<xcb_window_t> batch;
      for (int i = 0; i < 20; ++i) {
        batch.push_back(
            x.create_window({.net_wm_name = "Flicker " + std::to_string(i), .pid = self}));
      }
      x.sync();
      for (auto w : batch) x.destroy_window(w);
      x.sync();
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();

  int short_scans = 0;  // scans that met a window after it was gone
  for (int i = 0; i < 300; ++i) {
    // Every listed window is selected without a pid, so a vanished one shows as unnamed.
    const WindowScan scan =
        i % 3 == 0   ? window_titles(std::nullopt, std::nullopt)
        : i % 3 == 1 ? window_titles(self, BrowserKind::Chrome)
                     : scan_client_windows(std::nullopt, std::nullopt, ScanPace::OneByOne);
    ASSERT_EQ(std::count(scan.titles.begin(), scan.titles.end(), "Steady"), 1) << "scan " << i;
    for (const auto& t : scan.titles) {
      ASSERT_TRUE(t == "Steady" || t.starts_with("Flicker ")) << t;
    }
    if (scan.unnamed > 0) ++short_scans;
  }
  stop = true;
  churn.join();
  RecordProperty("scans_that_met_a_vanished_window", short_scans);
  EXPECT_GT(rounds.load(), 0);
}

TEST(WindowTitlesWithoutDisplay, EveryScanIsEmpty) {
  const struct {
    const char* name;
    const char* display;
  } rows[] = {
      {"DISPLAY unset", nullptr},
      {"no server there", ":65000"},
      {"not a display name", "no display"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv display("DISPLAY", row.display);
    for (auto browser : {std::optional<BrowserKind>(), std::optional(BrowserKind::Chrome)}) {
      const WindowScan scan = window_titles(std::nullopt, browser);
      EXPECT_TRUE(scan.titles.empty());
      EXPECT_EQ(scan.unnamed, 0u);
    }
  }
}

}  // namespace
}  // namespace mk::calldetect
