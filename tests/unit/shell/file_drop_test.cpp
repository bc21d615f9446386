// The file drop's pure parts: local paths out of a text/uri-list, and the drag tracker that turns
// GTK's motions, data, leaves and drops into the page's events.
#include <gtest/gtest.h>

#include "shell/plugins/file_drop.hpp"

namespace mk::shell::plugins::file_drop {
namespace {

using nlohmann::json;

TEST(FileDropPaths, KeepsLocalFilesOnly) {
  struct Row {
    const char* name;
    const char* uri;
    const char* path;  // nullptr: skipped
  };
  // Only file URIs with an empty or localhost host, in any case, and an absolute path give a path.
  // Percent escapes are decoded, including UTF-8 bytes, but an escape that decodes to a slash or a
  // NUL drops the URI.
  const Row rows[] = {
      {"plain", "file:///home/u/call.mp3", "/home/u/call.mp3"},
      {"escaped blank", "file:///home/u/My%20Call.mp3", "/home/u/My Call.mp3"},
      {"utf-8", "file:///home/u/%D0%B7%D0%B2%D0%BE%D0%BD%D0%BE%D0%BA.wav",
       "/home/u/\xd0\xb7\xd0\xb2\xd0\xbe\xd0\xbd\xd0\xbe\xd0\xba.wav"},
      {"localhost", "file://localhost/tmp/a.wav", "/tmp/a.wav"},
      {"LOCALHOST", "file://LOCALHOST/tmp/a.wav", "/tmp/a.wav"},
      {"another machine", "file://fileserver/share/a.wav", nullptr},
      {"web address", "https://example.com/a.mp3", nullptr},
      {"escaped slash", "file:///home/u/a%2Fb.mp3", nullptr},
      {"escaped NUL", "file:///home/u/a%00.mp3", nullptr},
      {"relative", "file:a.mp3", nullptr},
      {"not a URI", "/home/u/a.mp3", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto paths = local_paths({r.uri});
    if (r.path) {
      ASSERT_EQ(paths.size(), 1u);
      EXPECT_EQ(paths[0], r.path);
    } else {
      // paths[0] is read only when the check fails, that is, when the list is not empty.
      EXPECT_TRUE(paths.empty()) << paths[0];
    }
  }
}

TEST(FileDropPaths, ReadsAUriListInOrder) {
  // Comment lines and blank lines are dropped, blanks around a URI are trimmed, and CRLF ends each
  // line. The web address stays in the URI list; only local_paths drops it.
  auto uris = parse_uri_list(
      "# dragged from the file manager\r\nfile:///a/1.mp3\r\n\r\nhttps://x/y\r\n  file:///a/2.wav  "
      "\r\n");
  EXPECT_EQ(uris, (std::vector<std::string>{"file:///a/1.mp3", "https://x/y", "file:///a/2.wav"}));
  EXPECT_EQ(local_paths(uris), (std::vector<std::string>{"/a/1.mp3", "/a/2.wav"}));
}

// The events of a sequence, as "name payload" lines.
std::vector<std::string> texts(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  // dump gives compact JSON, so an event without a payload reads as null.
  for (const auto& e : events) out.push_back(e.name + " " + e.payload.dump());
  return out;
}

class Tracker : public ::testing::Test {
 protected:
  // Appends the events of each call to log in order, so a test can compare the whole sequence.
  void run(const std::vector<PageEvent>& events) {
    for (auto& t : texts(events)) log.push_back(t);
  }
  DropTracker tracker;
  std::vector<std::string> log;
  const std::vector<std::string> files{"/a/1.mp3", "/a/2.wav"};
};

TEST_F(Tracker, EnterOverDrop) {
  // The first motion starts a drag. drag-enter waits until the paths are known, then carries this
  // first motion's position.
  run(tracker.motion({10, 20}));
  EXPECT_TRUE(log.empty());  // nothing until the paths are known
  // The tracker accepts while the data is still unknown.
  EXPECT_TRUE(tracker.accepting());
  run(tracker.data(files));
  run(tracker.motion({11, 21}));
  run(tracker.drop({12, 22}));
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          R"(window://drag-enter {"paths":["/a/1.mp3","/a/2.wav"],"position":{"x":10,"y":20}})",
          R"(window://drag-over {"position":{"x":11,"y":21}})",
          R"(window://drag-drop {"paths":["/a/1.mp3","/a/2.wav"],"position":{"x":12,"y":22}})"}));
  // The drop ends the drag, so the tracker is idle again.
  EXPECT_EQ(tracker.phase(), DropTracker::Phase::Idle);
}

TEST_F(Tracker, EnterThenLeave) {
  run(tracker.motion({1, 1}));
  run(tracker.data(files));
  run(tracker.leave());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "window://drag-leave null");
  // A later drag starts afresh.
  log.clear();
  // The next motion begins a new drag, so drag-enter is sent again, with the new paths.
  run(tracker.motion({5, 5}));
  run(tracker.data({"/b.mp3"}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     R"(window://drag-enter {"paths":["/b.mp3"],"position":{"x":5,"y":5}})"}));
}

TEST_F(Tracker, DragWithoutLocalFilesIsRefusedSilently) {
  run(tracker.motion({1, 1}));
  // Empty data means no local files, so the tracker stops accepting, and the later motion and drop
  // send nothing.
  run(tracker.data({}));
  EXPECT_FALSE(tracker.accepting());
  run(tracker.motion({2, 2}));
  run(tracker.drop({3, 3}));
  EXPECT_TRUE(log.empty());
}

TEST_F(Tracker, DropBeforeTheDataArrivedIsSentWithIt) {
  run(tracker.motion({1, 1}));
  // A drop before the data is held, not sent.
  run(tracker.drop({7, 8}));
  EXPECT_TRUE(tracker.drop_pending());
  EXPECT_TRUE(log.empty());
  // The data completes the held drop as a single drag-drop at the drop's position; no enter or
  // over goes before it.
  run(tracker.data(files));
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          R"(window://drag-drop {"paths":["/a/1.mp3","/a/2.wav"],"position":{"x":7,"y":8}})"}));
  EXPECT_EQ(tracker.phase(), DropTracker::Phase::Idle);
  EXPECT_FALSE(tracker.drop_pending());
}

TEST_F(Tracker, LeaveBeforeTheDataArrivedSendsNothing) {
  run(tracker.motion({1, 1}));
  run(tracker.leave());
  run(tracker.data(files));  // late data of a drag that is gone
  EXPECT_TRUE(log.empty());
  // leave already returned the tracker to Idle, and the late data does not start a drag again.
  EXPECT_EQ(tracker.phase(), DropTracker::Phase::Idle);
}

}  // namespace
}  // namespace mk::shell::plugins::file_drop
