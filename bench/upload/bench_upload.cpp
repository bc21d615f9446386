// upload_bench: a draft sent through the upload pipeline to the backend test server on loopback,
// next to the curl program sending the same bytes to the same server as one request. The server
// runs in a child process (one per added delay) and keeps no chunk bytes, so this process holds
// only what the sending side holds.
//
// Prints, for no added delay and for 20 ms added to every answer: seconds and MB/s of the
// pipeline (small and big draft) and of curl, the pipeline's share of curl's throughput for the
// same bytes next to its floor (90 % and 80 %), this process's resident memory before each send
// and its growth during it; then the cost of one chunk's steps (presence check, meta.json
// rewrite, multipart form, the chunk's request) measured one by one.
//
//   build/bench/upload/upload_bench [big_MB=432] [small_MB=8]     (MB = 1000000 bytes)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/upload.hpp"
#include "auth/token_store.hpp"
#include "core/memory.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/busy.hpp"
#include "storage/draft.hpp"
#include "storage/drafts.hpp"
#include "upload/pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mk::storage::drafts::Draft;
using mk::storage::drafts::DraftStore;

constexpr std::uint64_t kMB = 1000000;
constexpr int kPartChunks = 48;  // chunks per step measured alone
constexpr int kRounds = 3;       // sends of the big draft, and of curl, per case

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in KiB.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// Starts a new peak: the kernel sets VmHWM back to the current resident size.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// `bytes` of random data (a xorshift stream), written 1 MiB at a time.
void write_random_file(const fs::path& path, std::uint64_t bytes) {
  std::vector<std::uint64_t> block(mk::api::kChunkSize / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror("fopen");
    std::exit(1);
  }
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, block.size() * 8));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::perror("fwrite");
      std::exit(1);
    }
    done += n;
  }
  std::fclose(f);
}

// The backend test server in a child process. The child serves until its control pipe closes.
struct ServerChild {
  pid_t pid = -1;
  int control = -1;  // our end; closing it ends the child
  int port = 0;
  std::int64_t user = 0;
  std::string access;
  std::string refresh;
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// The control ends of the servers forked so far: a later child closes its copies, so that each
// server sees its own pipe close.
std::vector<int> g_controls;

// Forked before this process starts any thread.
ServerChild fork_server(std::chrono::milliseconds latency) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    for (int fd : g_controls) ::close(fd);
    {
      mk::testing::FakeBackend backend;
      backend.set_keep_chunk_bytes(false);
      backend.set_latency(latency);
      const auto user = backend.add_user("bench@example.com", "Bench User");
      const auto tokens = backend.issue_tokens(user);
      const std::string line = fmt::format("{} {} {} {}\n", backend.port(), user,
                                           tokens.access_token, tokens.refresh_token);
      if (::write(up[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
      ::close(up[1]);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string line;
  char c;
  while (::read(up[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(up[0]);
  ServerChild child;
  child.pid = pid;
  child.control = down[1];
  g_controls.push_back(down[1]);
  char access[256] = {}, refresh[256] = {};
  long long user = 0;
  if (std::sscanf(line.c_str(), "%d %lld %255s %255s", &child.port, &user, access, refresh) != 4) {
    std::fprintf(stderr, "the server child did not start: '%s'\n", line.c_str());
    std::exit(1);
  }
  child.user = user;
  child.access = access;
  child.refresh = refresh;
  return child;
}

void stop_server(ServerChild& child) {
  ::close(child.control);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

std::shared_ptr<mk::api::ApiClient> client_for(const ServerChild& child) {
  auto tokens = std::make_shared<mk::auth::TokenStore>();
  tokens->set_tokens(child.access, child.refresh);
  mk::api::ApiClientOptions options;
  options.base_url = child.url();
  options.payment_base_url = child.url();
  options.proxy = std::make_shared<mk::api::SystemProxy>(
      [] { return mk::api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
  return std::make_shared<mk::api::ApiClient>(tokens, options);
}

struct Send {
  double seconds = 0;         // the whole pipeline
  double upload_seconds = 0;  // until the last chunk's progress event
  std::uint64_t bytes = 0;
  std::uint64_t idle_kib = 0;
  std::uint64_t peak_kib = 0;
  int progress_events = 0;
  std::string status;
  std::string error;
};

// A draft of the store whose recording is a hard link to `source`.
std::string add_draft(DraftStore& store, const fs::path& source, const std::string& id) {
  const auto dir = store.current_recording_dir();
  if (!dir.ok()) {
    std::fprintf(stderr, "no recording folder: %s\n", dir.error().message().c_str());
    std::exit(1);
  }
  const fs::path folder = *dir / id;
  fs::create_directories(folder);
  const fs::path file = folder / "recording.mp3";
  fs::create_hard_link(source, file);
  Draft d;
  d.id = id;
  d.filename = id + ".mp3";
  d.file_path = file.string();
  d.size_bytes = fs::file_size(file);
  d.duration_ms = std::min<std::uint64_t>(d.size_bytes / 24, mk::upload::kMaxDraftDurationMs);
  d.created_at = 1'700'000'000;
  d.language = "auto";
  d.speakers_count = 0;
  d.topic = "Bench";
  if (auto added = store.add(d); !added.ok()) {
    std::fprintf(stderr, "draft not added: %s\n", added.error().message().c_str());
    std::exit(1);
  }
  return id;
}

Send send_draft(const std::shared_ptr<mk::api::ApiClient>& api,
                const std::shared_ptr<DraftStore>& store,
                const std::shared_ptr<mk::busy::BusyRegistry>& busy, const std::string& id) {
  Send s;
  s.bytes = store->get(id)->size_bytes;
  std::mutex mu;
  Clock::time_point last_progress{};
  std::atomic<int> events{0};
  const Clock::time_point start = Clock::now();
  mk::upload::Emit emit = [&](std::string_view event, const nlohmann::ordered_json&) {
    if (event == "upload-progress") {
      ++events;
      std::lock_guard lock(mu);
      last_progress = Clock::now();
    }
  };
  s.idle_kib = status_kib("VmRSS");
  reset_peak();
  const Clock::time_point begun = Clock::now();
  mk::upload::upload_and_process(api, store, busy, id, emit);
  s.seconds = seconds_since(begun);
  s.peak_kib = status_kib("VmHWM");
  s.progress_events = events.load();
  s.upload_seconds = last_progress == Clock::time_point{}
                         ? 0
                         : std::chrono::duration<double>(last_progress - start).count();
  const auto after = store->get(id);
  if (after) {
    s.status = std::string(mk::storage::drafts::status_text(after->status));
    s.error = after->error.value_or("");
  }
  return s;
}

struct CurlSend {
  double seconds = 0;
  std::uint64_t peak_kib = 0;
  std::string answer;
};

// The curl program sending `file` as one POST body, streamed from the file.
CurlSend curl_send(const std::string& url, const fs::path& file) {
  CurlSend c;
  const fs::path out = fs::path(file).replace_extension(".curl-answer");
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string target = url + "/_test/sink";
    ::execlp("curl", "curl", "-sS", "-o", out.c_str(), "-X", "POST", "-H",
             "Content-Type: application/octet-stream", "-H", "Expect:", "-T", file.c_str(),
             target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  c.seconds = seconds_since(start);
  c.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  std::ifstream in(out);
  std::getline(in, c.answer);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) c.answer += " (curl failed)";
  return c;
}

double mb_per_s(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / kMB / seconds : 0.0;
}

void print_send(const char* name, const Send& s) {
  std::printf(
      "  %-22s %8.1f MB  %7.2f s  %8.1f MB/s  (chunks done at %.2f s, %d progress events)  "
      "RSS idle %6.1f MiB, peak %6.1f MiB (+%.1f)  -> %s%s%s\n",
      name, static_cast<double>(s.bytes) / kMB, s.seconds, mb_per_s(s.bytes, s.seconds),
      s.upload_seconds, s.progress_events, s.idle_kib / 1024.0, s.peak_kib / 1024.0,
      (static_cast<double>(s.peak_kib) - static_cast<double>(s.idle_kib)) / 1024.0,
      s.status.c_str(), s.error.empty() ? "" : ": ", s.error.c_str());
}

// Each step of one chunk alone, `kPartChunks` times: the mean in milliseconds.
// Returns the mean of one chunk's post.
double print_parts(mk::api::ApiClient& api, DraftStore& store, const fs::path& source,
                   const std::string& tag) {
  const std::string probe_id = "bench-parts-" + tag;
  std::vector<char> buf(mk::api::kChunkSize);
  {
    std::FILE* f = std::fopen(source.c_str(), "rb");
    if (f == nullptr || std::fread(buf.data(), 1, buf.size(), f) != buf.size()) std::exit(1);
    std::fclose(f);
  }
  const std::string bytes(buf.data(), buf.size());

  auto mean_ms = [](Clock::time_point t) { return seconds_since(t) * 1000.0 / kPartChunks; };

  Clock::time_point t = Clock::now();
  int held = 0, failed = 0;
  for (int n = 1; n <= kPartChunks; ++n) {
    auto r = mk::api::check_chunk(api, static_cast<std::uint32_t>(n), probe_id);
    if (!r.ok())
      ++failed;
    else if (*r)
      ++held;
  }
  const double check_ms = mean_ms(t);

  t = Clock::now();
  std::size_t form_size = 0;
  for (int n = 1; n <= kPartChunks; ++n)
    form_size += mk::api::build_chunk_form(bytes, "x.mp3").body.size();
  const double form_ms = mean_ms(t);

  t = Clock::now();
  int sent = 0;
  for (int n = 1; n <= kPartChunks; ++n) {
    auto r = mk::api::upload_chunk(api, bytes, static_cast<std::uint32_t>(n), kPartChunks, probe_id,
                                   "x.mp3", mk::rt::CancellationToken());
    sent += r.ok() ? 1 : 0;
  }
  const double chunk_ms = mean_ms(t);

  // The same bytes as a plain body to the server's sink: what the HTTP client alone costs.
  t = Clock::now();
  for (int n = 1; n <= kPartChunks; ++n) {
    auto request = api.post("/_test/sink").body("application/octet-stream", bytes);
    (void)api.send_timed(request);
  }
  const double sink_ms = mean_ms(t);

  // The pipeline's per-chunk draft write: append the chunk's number, rewrite meta.json.
  const std::string draft_id = add_draft(store, source, "bench-meta-" + tag);
  (void)store.update(draft_id, [](Draft& d) {
    d.upload = mk::storage::drafts::UploadState{d.id, {}, 412};
  });
  t = Clock::now();
  for (int n = 1; n <= kPartChunks; ++n) {
    (void)store.update_unsynced(draft_id, [n](Draft& d) {
      d.upload->chunks_uploaded.push_back(static_cast<std::uint32_t>(n));
    });
  }
  const double meta_ms = mean_ms(t);
  (void)store.remove(draft_id);

  std::printf("  one chunk's steps, mean of %d each:\n", kPartChunks);
  std::printf("    presence check (GET)          %8.3f ms   (%d held, %d failed)\n", check_ms, held,
              failed);
  std::printf("    multipart form of 1 MiB       %8.3f ms   (%zu bytes each)\n", form_ms,
              form_size / kPartChunks);
  std::printf("    chunk POST (form included)    %8.3f ms   (%d of %d sent)\n", chunk_ms, sent,
              kPartChunks);
  std::printf("    (1 MiB plain POST to a sink   %8.3f ms)\n", sink_ms);
  std::printf("    meta.json rewrite             %8.3f ms\n", meta_ms);
  std::printf("    sum                           %8.3f ms  = %.1f MB/s at most\n",
              check_ms + chunk_ms + meta_ms,
              mb_per_s(mk::api::kChunkSize, (check_ms + chunk_ms + meta_ms) / 1000.0));
  return chunk_ms;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does at its start (app::run).
  mk::memory::keep_large_buffers();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t big = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 432) * kMB;
  const std::uint64_t small = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8) * kMB;

  // Both servers first: no thread of this process exists yet.
  ServerChild plain = fork_server(std::chrono::milliseconds(0));
  ServerChild slow = fork_server(std::chrono::milliseconds(20));

  char tmpl[] = "/tmp/mk-upload-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  const fs::path big_file = work / "big.bin";
  const fs::path small_file = work / "small.bin";
  write_random_file(big_file, big);
  write_random_file(small_file, small);

  auto store = std::make_shared<DraftStore>(work / "recordings");
  if (auto switched = store->switch_user(plain.user, work / "recordings", {work / "recordings"});
      !switched.ok()) {
    std::fprintf(stderr, "store: %s\n", switched.error().message().c_str());
    return 1;
  }
  auto busy = mk::busy::BusyRegistry::create();

  std::printf(
      "upload_bench: big draft %.1f MB (%u chunks), small draft %.1f MB; idle RSS %.1f MiB\n",
      static_cast<double>(big) / kMB, mk::api::chunk_count(big), static_cast<double>(small) / kMB,
      status_kib("VmRSS") / 1024.0);

  struct Case {
    const char* name;
    ServerChild* server;
    double floor_percent;  // of curl's throughput
  };
  for (const Case& c :
       {Case{"no added delay", &plain, 90}, Case{"20 ms added to every answer", &slow, 80}}) {
    const std::string tag = c.server == &plain ? "plain" : "slow";
    auto api = client_for(*c.server);
    std::printf("\n%s (%s):\n", c.name, c.server->url().c_str());
    const Send s_small =
        send_draft(api, store, busy, add_draft(*store, small_file, "bench-small-" + tag));
    print_send("pipeline, small draft", s_small);
    // The machine is shared: each side is run `kRounds` times, in turn, and its best kept.
    Send s_big;
    CurlSend curl;
    for (int round = 1; round <= kRounds; ++round) {
      const std::string id = fmt::format("bench-big-{}-{}", tag, round);
      const Send s = send_draft(api, store, busy, add_draft(*store, big_file, id));
      print_send(fmt::format("pipeline, big draft #{}", round).c_str(), s);
      if (round == 1 || s.seconds < s_big.seconds) s_big = s;
      const CurlSend one = curl_send(c.server->url(), big_file);
      std::printf("  %-22s %8.1f MB  %7.2f s  %8.1f MB/s  peak RSS of curl %.1f MiB  answer %s\n",
                  fmt::format("curl, one request #{}", round).c_str(),
                  static_cast<double>(big) / kMB, one.seconds, mb_per_s(big, one.seconds),
                  one.peak_kib / 1024.0, one.answer.c_str());
      if (round == 1 || one.seconds < curl.seconds) curl = one;
    }
    std::printf("  best of %d: pipeline %.2f s (%.1f MB/s), curl %.2f s (%.1f MB/s)\n", kRounds,
                s_big.seconds, mb_per_s(big, s_big.seconds), curl.seconds,
                mb_per_s(big, curl.seconds));
    const double percent = s_big.seconds > 0 ? 100.0 * curl.seconds / s_big.seconds : 0.0;
    std::printf(
        "  pipeline / curl: %.0f %% of curl's throughput for the same bytes (floor %.0f %%: %s); "
        "upload loop alone %.0f %%; memory growth %.1f MiB\n",
        percent, c.floor_percent, percent >= c.floor_percent ? "met" : "NOT met",
        s_big.upload_seconds > 0 ? 100.0 * curl.seconds / s_big.upload_seconds : 0.0,
        (static_cast<double>(s_big.peak_kib) - static_cast<double>(s_big.idle_kib)) / 1024.0);
    // Chunks are posted one after another, each waiting for its answer: whatever overlaps, one
    // chunk per post's time (the answer's delay included) is the most the protocol allows.
    const double post_ms = print_parts(*api, *store, small_file, tag);
    const double bound = mb_per_s(mk::api::kChunkSize, post_ms / 1000.0);
    std::printf("  one chunk post at a time: at most %.1f MB/s = %.0f %% of curl's best\n", bound,
                100.0 * bound / mb_per_s(big, curl.seconds));
  }

  stop_server(plain);
  stop_server(slow);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
