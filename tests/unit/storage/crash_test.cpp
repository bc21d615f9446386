// A process killed in the middle of a stream of draft updates leaves every draft readable, holding
// one of the states it was given.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage/drafts.hpp"
#include "unit/storage/store_fixture.hpp"

namespace mk::storage::drafts {
namespace {

namespace stdfs = std::filesystem;
using testing::kUserHash;
using testing::kUserId;
using testing::make_draft;

constexpr int kDrafts = 6;

std::string draft_id(int i) { return "d" + std::to_string(i); }

// The child: rewrites every draft round after round, reporting each finished round on `out`.
[[noreturn]] void update_forever(const stdfs::path& root, int out) {
  DraftStore store(root);
  if (!store.switch_user(kUserId, root, {root}).ok()) ::_exit(2);
  for (std::uint64_t round = 1;; ++round) {
    for (int i = 0; i < kDrafts; ++i) {
      auto st = store.update(draft_id(i), [&](Draft& d) {
        d.duration_ms = round;
        d.topic = "state-" + std::to_string(round) + std::string(round % 7 * 300, '.');
        d.status = round % 2 ? DraftStatus::Uploading : DraftStatus::Processing;
        if (!d.upload) d.upload = UploadState{"res", {}, 1000000};
        d.upload->chunks_uploaded.push_back(static_cast<std::uint32_t>(round));
      });
      if (!st.ok()) ::_exit(3);
    }
    if (::write(out, &round, sizeof round) != sizeof round) ::_exit(4);
  }
}

TEST(DraftStoreCrash, KillDuringUpdatesLeavesEveryDraftReadable) {
  std::mt19937 rng(20240611);
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE(attempt);
    mk::testing::TempDir tmp;
    const stdfs::path root = tmp / "recordings";
    const stdfs::path user_dir = root / kUserHash;
    {
      DraftStore store(root);
      ASSERT_TRUE(store.switch_user(kUserId, root, {root}).ok());
      for (int i = 0; i < kDrafts; ++i) {
        Draft d = make_draft(draft_id(i), user_dir);
        d.duration_ms = 0;
        d.topic = "state-0";
        ASSERT_TRUE(store.add(d).ok());
      }
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      update_forever(root, fds[1]);
    }
    ::close(fds[1]);

    // Let it run a few rounds, then kill it at an arbitrary point inside a later round.
    const std::uint64_t wanted = std::uniform_int_distribution<std::uint64_t>(2, 12)(rng);
    std::uint64_t reported = 0;
    while (reported < wanted) {
      ASSERT_EQ(::read(fds[0], &reported, sizeof reported), ssize_t(sizeof reported));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    for (std::uint64_t r; ::read(fds[0], &r, sizeof r) == ssize_t(sizeof r);) reported = r;
    ::close(fds[0]);

    // Every draft holds the last finished round or the one that was running, whole.
    for (int i = 0; i < kDrafts; ++i) {
      SCOPED_TRACE(draft_id(i));
      auto d = read_draft(mk::testing::read_text(user_dir / draft_id(i) / "meta.json"));
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_GE(d->duration_ms, reported);
      EXPECT_LE(d->duration_ms, reported + 1);
      EXPECT_TRUE(d->topic.starts_with("state-" + std::to_string(d->duration_ms)));
      ASSERT_TRUE(d->upload);
      EXPECT_EQ(d->upload->chunks_uploaded.size(), d->duration_ms);
    }
    DraftStore reloaded(root);
    ASSERT_TRUE(reloaded.switch_user(kUserId, root, {root}).ok());
    EXPECT_EQ(reloaded.list().size(), std::size_t(kDrafts));
  }
}

}  // namespace
}  // namespace mk::storage::drafts
