// The chunk loop as the backend test server sees it while presence checks run ahead of the post:
// per chunk the check comes first and a held chunk is never posted, posts go one after another in
// chunk order, and a failure, a cancellation or a 498 in the middle leaves what the backend holds
// for the next run to resume from.
#include "upload/chunks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/upload.hpp"
#include "upload_rig.hpp"

namespace mk::upload {
namespace {

using testing::kMiB;
using testing::recording_bytes;
using testing::UploadRig;

constexpr std::string_view kPath = "/conference_order/upload_file";

// The chunk number of a request's target.
std::uint32_t chunk_of(const std::string& target) {
  const std::string key = "resumableChunkNumber=";
  const auto at = target.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::stoul(target.substr(at + key.size())));
}

class ChunkLoop : public UploadRig {
 protected:
  struct Run {
    Result<ChunkTally> result = AppError::internal("not run");
    std::vector<std::uint32_t> confirmed;  // after_chunk, in call order
    std::vector<std::uint32_t> presence_failed;
  };

  // A file of `size` bytes sent under `id`; `after` runs after each chunk is confirmed.
  Run send(const std::string& id, std::uint64_t size,
           const std::function<void(std::uint32_t)>& after = nullptr) {
    const auto path = tmp_.path() / (id + ".bin");
    mk::testing::write_text(path, recording_bytes(size));
    std::error_code ec;
    auto file = ChunkFile::open(path, ec);
    EXPECT_TRUE(file.has_value()) << ec.message();
    Run run;
    ChunkHooks hooks;
    hooks.presence_failed = [&](std::uint32_t n, const AppError&) {
      run.presence_failed.push_back(n);
    };
    hooks.after_chunk = [&](std::uint32_t n, std::uint64_t) -> Status {
      run.confirmed.push_back(n);
      if (after) after(n);
      return ok_status();
    };
    run.result = send_chunks(*api_, *file, size, id, id + ".mp3", cancel_, hooks);
    return run;
  }

  // The chunk numbers of the backend's requests on the upload path by `method`, in arrival order.
  std::vector<std::uint32_t> seen(std::string_view method) const {
    std::vector<std::uint32_t> out;
    for (const auto& r : backend_.requests()) {
      if (r.method == method && r.path == kPath) out.push_back(chunk_of(r.target));
    }
    return out;
  }

  // Every post of a chunk came after a presence check of it, and no chunk in `held` was posted.
  void expect_checked_before_posted(const std::set<std::uint32_t>& held = {}) const {
    std::set<std::uint32_t> checked;
    for (const auto& r : backend_.requests()) {
      if (r.path != kPath) continue;
      const std::uint32_t n = chunk_of(r.target);
      if (r.method == "GET") checked.insert(n);
      if (r.method == "POST") {
        EXPECT_TRUE(checked.count(n)) << "chunk " << n << " posted before its presence check";
        EXPECT_FALSE(held.count(n)) << "chunk " << n << " was held but posted";
      }
    }
  }

  rt::CancellationToken cancel_;
};

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = from; n <= to; ++n) out.push_back(n);
  return out;
}

TEST_F(ChunkLoop, HeldChunksAreSkippedAndTheRestPostedInOrder) {
  struct Row {
    const char* name;
    std::set<std::uint32_t> held;  // chunks the backend holds before the run
  };
  const Row rows[] = {
      {"nothing held", {}},
      {"some held, among them the first and the last", {1, 4, 5, 12}},
      {"all held", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  const std::uint64_t size = 12 * kMiB - 333;
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "file-" + std::to_string(++i);
    if (!row.held.empty()) {
      ASSERT_TRUE(send(id, size).result.ok());
      for (std::uint32_t n = 1; n <= 12; ++n) {
        if (!row.held.count(n)) backend_.drop_chunk(id, n);
      }
    }
    backend_.reset_observations();
    const Run run = send(id, size);
    ASSERT_TRUE(run.result.ok()) << run.result.error().message();
    EXPECT_EQ(run.result->total, 12u);
    EXPECT_EQ(run.result->held, row.held.size());
    EXPECT_EQ(run.confirmed, range(1, 12));
    EXPECT_TRUE(run.presence_failed.empty());
    EXPECT_EQ(seen("GET"), range(1, 12)) << "one check per chunk, asked in order";
    std::vector<std::uint32_t> posted;
    for (std::uint32_t n = 1; n <= 12; ++n) {
      if (!row.held.count(n)) posted.push_back(n);
    }
    EXPECT_EQ(seen("POST"), posted);
    expect_checked_before_posted(row.held);
    EXPECT_EQ(backend_.assembled(id), recording_bytes(size));
  }
}

TEST_F(ChunkLoop, FailedChecksAheadSendTheirChunksAnyway) {
  // The checks of chunks 1..3 fail, wherever the look-ahead is when they are asked.
  backend_.fail_next(500, 3, std::string(kPath), "", "GET");
  const Run run = send("checks-fail", 6 * kMiB);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message();
  EXPECT_EQ(run.presence_failed, range(1, 3)) << "reported in chunk order";
  EXPECT_EQ(seen("POST"), range(1, 6));
  EXPECT_EQ(run.confirmed, range(1, 6));
  EXPECT_EQ(backend_.assembled("checks-fail"), recording_bytes(6 * kMiB));
}

TEST_F(ChunkLoop, AStopInTheMiddleLeavesWhatTheBackendHoldsForTheNextRun) {
  struct Row {
    const char* name;
    std::function<void()> stop;  // after chunk 3 is confirmed
    std::function<bool(const AppError&)> expected;
  };
  const Row rows[] = {
      {"a refused post",
       [this] {
         backend_.fail_next(400, 3, std::string(kPath), R"({"detail":[{"key":"nope"}]})", "POST");
       },
       [](const AppError& e) { return is_api_code(e, "api.http_error"); }},
      {"sign-out", [this] { cancel_.cancel(); }, [](const AppError& e) { return is_cancelled(e); }},
  };
  const std::uint64_t size = 10 * kMiB;
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cancel_ = rt::CancellationToken();
    const std::string id = "stopped-" + std::to_string(++i);
    backend_.reset_observations();
    const Run first = send(id, size, [&](std::uint32_t n) {
      if (n == 3) row.stop();
    });
    ASSERT_FALSE(first.result.ok());
    EXPECT_TRUE(row.expected(first.result.error())) << first.result.error().message();
    EXPECT_EQ(first.confirmed, range(1, 3));
    // The checks that ran ahead posted nothing: no chunk after the stopped one went out.
    for (std::uint32_t n : seen("POST")) EXPECT_LE(n, 4u);
    for (std::uint32_t n = 5; n <= 10; ++n) EXPECT_EQ(backend_.chunk_receipts(id, n), 0);

    cancel_ = rt::CancellationToken();
    backend_.reset_observations();
    const Run second = send(id, size);
    ASSERT_TRUE(second.result.ok()) << second.result.error().message();
    EXPECT_EQ(second.result->held, 3u);
    EXPECT_EQ(seen("POST"), range(4, 10));
    expect_checked_before_posted({1, 2, 3});
    for (std::uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(backend_.chunk_receipts(id, n), 1);
    EXPECT_EQ(backend_.assembled(id), recording_bytes(size));
  }
}

TEST_F(ChunkLoop, AnExpiredTokenInTheMiddleIsRefreshedOnceAndTheRunGoesOn) {
  const Run run = send("expired", 8 * kMiB, [this](std::uint32_t n) {
    if (n == 2) backend_.expire_access_token(access_token_);
  });
  ASSERT_TRUE(run.result.ok()) << run.result.error().message();
  EXPECT_EQ(run.confirmed, range(1, 8));
  EXPECT_NE(tokens_->get_access_token(), access_token_);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u)
      << "the check ahead and the post share one refresh";
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(backend_.chunk_receipts("expired", n), 1);
  expect_checked_before_posted();
}

}  // namespace
}  // namespace mk::upload
