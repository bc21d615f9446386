// Loads a drafts store of many drafts from a real folder and runs the integrity check over it;
// prints the time of each step and the process's peak resident memory.
//
//   storage_bench [drafts=10000] [folder]
// Without a folder a fresh one under /tmp is used and removed after; a folder that already holds
// the drafts is reused as it is (to measure with a cold page cache, drop the caches in between).
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/drafts.hpp"
#include "storage/integrity.hpp"

namespace {

namespace stdfs = std::filesystem;
using mk::storage::drafts::Draft;
using mk::storage::drafts::DraftStatus;
using mk::storage::drafts::DraftStore;

constexpr std::int64_t kUserId = 42;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void write(const stdfs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A user folder of `count` drafts in the shapes a real one holds.
void make_fixture(const stdfs::path& user_dir, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "0190c7a2-7b7e-7c4e-9d1f-" + std::to_string(100000000000 + i);
    const stdfs::path dir = user_dir / id;
    stdfs::create_directories(dir);
    Draft d;
    d.id = id;
    d.filename = id + ".mp3";
    d.file_path = (dir / "recording.mp3").string();
    d.duration_ms = 1800000;
    d.size_bytes = 43200000;
    d.created_at = 1700000000 + i;
    d.include_mic = true;
    d.system_device_id = "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor";
    d.mic_device_id = "alsa_input.pci-0000_00_1f.3.analog-stereo";
    d.status = static_cast<DraftStatus>(i % 5);
    d.language = "auto";
    d.speakers_count = -1;
    d.topic = "Weekly planning meeting #" + std::to_string(i);
    if (i % 3 == 0) {
      d.upload = mk::storage::drafts::UploadState{"res-" + id, {}, 42};
      for (std::uint32_t c = 0; c < 42; ++c) d.upload->chunks_uploaded.push_back(c);
      d.order_code = "ORD-" + std::to_string(i);
    }
    write(dir / "meta.json", mk::storage::drafts::write_pretty(d).value());
    write(dir / "recording.mp3", "ID3");
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  stdfs::path base;
  bool remove_after = false;
  if (argc > 2) {
    base = argv[2];
  } else {
    std::string tmpl = (stdfs::temp_directory_path() / "mk-storage-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    base = tmpl;
    remove_after = true;
  }
  const stdfs::path root = base / "recordings";
  const stdfs::path user_dir = root / mk::storage::drafts::user_dir_name(kUserId);

  auto start = std::chrono::steady_clock::now();
  if (stdfs::exists(user_dir)) {
    std::printf("fixture: reusing %s\n", user_dir.c_str());
  } else {
    make_fixture(user_dir, count);
    std::printf("fixture: %d drafts written in %.3f s\n", count, seconds_since(start));
  }
  const double rss_before = peak_rss_mib();

  DraftStore store(root);
  start = std::chrono::steady_clock::now();
  auto st = store.switch_user(kUserId, root, {root});
  const double load_s = seconds_since(start);
  if (!st.ok()) {
    std::fprintf(stderr, "load failed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("load (switch_user): %zu drafts in %.3f s\n", store.list().size(), load_s);

  start = std::chrono::steady_clock::now();
  const auto report = mk::storage::drafts::integrity_check(store);
  const double check_s = seconds_since(start);
  std::printf("integrity_check: %.3f s, %s\n", check_s,
              mk::storage::drafts::log_text(report).c_str());
  std::printf("load + integrity_check: %.3f s (target < 1 s)\n", load_s + check_s);
  std::printf("peak RSS: %.1f MiB (%.1f MiB before loading; target < 100 MiB)\n", peak_rss_mib(),
              rss_before);

  if (remove_after) stdfs::remove_all(base);
  return 0;
}
