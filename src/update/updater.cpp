/*
 * Checks update endpoints, downloads a package and installs it over the program file. check stores
 * a newer manifest in the shared State under a new rid. claim marks that offer busy so later
 * checks keep it. download writes the package to a private folder and records it once its
 * signature verifies. install verifies those bytes again and atomically replaces the program. All
 * HTTP goes through fetch, which follows redirects only to allowed addresses and watches the one
 * cancellation token. State's mutex guards the offers and the files being written; network and
 * disk work runs outside it.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "api/dns.hpp"
#include "api/http.hpp"
#include "api/proxy.hpp"
#include "core/fs.hpp"
#include "core/logging.hpp"
#include "rt/cancel.hpp"
#include "update/package.hpp"

namespace mk::update {
namespace {

using nlohmann::json;
namespace fsys = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLog = "mirekoda_recorder::update";

// Progress is reported per step of this many bytes at least (and per 1/200 of a known length),
// so a large package does not flood the page with one event per network read.
constexpr std::int64_t kProgressStepBytes = 64 * 1024;
// This is used only by an HTTP pool that create builds itself.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr int kMaxRedirects = 5;
constexpr const char* kDownloadPrefix = "download-";

// ------------------------------------------------------------------------------------------------
// Files

AppError errno_error(int err) { return AppError::io(std::error_code(err, std::system_category())); }

// The whole file of `fd`, mapped read-only for as long as the object lives.
class Mapping {
 public:
  // An empty file is not mapped, because mmap refuses a length of 0; its view is empty. PROT_READ
  // with MAP_PRIVATE gives a read-only view, which the destructor unmaps.
  static Result<Mapping> of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error(errno);
    Mapping m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ == 0) return m;
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return errno_error(errno);
    m.data_ = p;
    return m;
  }
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  // A moved-from Mapping holds nothing, so only one object ever unmaps a region. Assignment is
  // deleted and the default constructor is private, which leaves of() as the only way to make one.
  Mapping(Mapping&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;

  std::string_view view() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  Mapping() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A private folder (0700) of our own.
Status make_private_dir(const fsys::path& dir) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return AppError::io(ec);
  // chmod runs after create_directories because new folders get a mode filtered by the umask and
  // an existing folder keeps its own; this sets 0700 in both cases.
  if (::chmod(dir.c_str(), 0700) != 0) return errno_error(errno);
  return ok_status();
}

// The start of the name of a new program's file while it is written beside `program`.
std::string leftover_prefix(std::string_view program) {
  // For a program named "recorder" this gives ".recorder.update-", to which install adds the
  // process id and an attempt number, as in ".recorder.update-4321-0".
  return fmt::format(".{}.update-", program);
}

// ------------------------------------------------------------------------------------------------
// HTTP

bool is_success(long status) { return status >= 200 && status < 300; }

// 300 and 304 are not followed; they return to the caller as non-2xx statuses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::int64_t> content_length(const api::HeaderList& headers) {
  auto text = api::find_header(headers, "Content-Length");
  if (!text) return std::nullopt;
  std::int64_t n = -1;
  // The whole header must be a non-negative decimal: "12" gives 12, while "12 ", "-1" and "abc"
  // give nothing.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n < 0) return std::nullopt;
  return n;
}

struct FetchRequest {
  std::string url;
  std::string accept;
  std::chrono::milliseconds timeout{0};  // the whole fetch, redirects included; 0: none
  // For the 2xx answer only: once, before the first piece of the body (or at the end when there
  // is none), with the announced length; then each piece. An error stops the transfer.
  std::function<void(std::optional<std::int64_t>)> on_start;
  std::function<Status(std::string_view)> on_chunk;
};

struct FetchResult {
  long status = 0;
  std::string body;  // collected only without `on_chunk`
};

AppError transport_error(const api::TransportError& e) {
  // A cancellation is reported as such even when the transport also marks it as timed out.
  if (e.cancelled) return AppError::internal("the update was cancelled");
  if (e.timed_out) {
    return AppError::internal(fmt::format("the update request timed out: {}", e.chain()));
  }
  return AppError::internal(fmt::format("network error: {}", e.chain()));
}

// One GET, following redirects to allowed addresses. Blocks; never on the main thread.
Result<FetchResult> fetch(api::HttpPool& http, const Settings& settings,
                          const rt::CancellationToken& cancel, const FetchRequest& request) {
  // The deadline is fixed once, so time spent on redirects counts against the same budget.
  const auto deadline = SteadyClock::now() + request.timeout;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    if (cancel.is_cancelled()) return AppError::internal("the update was cancelled");
    // This is checked on every hop, so a redirect to http or to a host-less address is refused
    // before it is fetched.
    if (!is_allowed_url(url, settings.allow_loopback_http)) {
      return AppError::internal(fmt::format("network error: the address is not https: {}", url));
    }
    api::HttpRequest r{.method = "GET", .url = url};
    if (!request.accept.empty()) r.headers.emplace_back("Accept", request.accept);
    if (!settings.user_agent.empty()) r.headers.emplace_back("User-Agent", settings.user_agent);
    if (request.timeout.count() > 0) {
      // Once the deadline has passed, `left` is zero or negative, and the 1 ms floor makes the hop
      // time out at once.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      // libcurl reads a time-out of 0 as none.
      r.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    r.cancel = cancel;

    long head_status = 0;
    bool started = false;
    std::optional<AppError> write_error;
    if (request.on_chunk) {
      // These callbacks capture locals by reference and run inside http.execute below, within this
      // call.
      r.on_head = [&](long status, const api::HeaderList& headers) {
        head_status = status;
        if (is_success(status) && request.on_start) {
          started = true;
          request.on_start(content_length(headers));
        }
        return true;
      };
      r.on_body = [&](std::string_view piece) {
        if (!is_success(head_status)) return true;  // an error page or a redirect: not kept
        if (Status s = request.on_chunk(piece); !s) {
          write_error = std::move(s).error();
          return false;
        }
        return true;
      };
    }
    api::HttpResult answer = http.execute(std::move(r));
    if (!answer.ok()) {
      // A failed on_chunk makes on_body return false, which fails the transfer; its own error is
      // reported in place of the transport's.
      if (write_error) return std::move(*write_error);
      return transport_error(answer.error());
    }
    api::HttpResponse& response = answer.response();
    if (is_redirect(response.status)) {
      auto location = response.header("Location");
      if (!location) return AppError::internal("network error: a redirect without a Location");
      auto next = resolve_location(url, *location);
      if (!next) {
        return AppError::internal(fmt::format("network error: the redirect to {} does not parse",
                                              debug_quote(*location)));
      }
      // hop counts redirects already followed: the fifth redirect (hop 4) is followed, and a sixth
      // (hop 5, so 6 > 5) fails.
      if (hop + 1 > kMaxRedirects) {
        return AppError::internal(
            fmt::format("network error: more than {} redirects", kMaxRedirects));
      }
      url = std::move(*next);
      continue;
    }
    // This covers a 2xx answer where on_head did not call on_start, such as a fetch without
    // on_chunk. on_start then still fires exactly once, after the body.
    if (is_success(response.status) && !started && request.on_start) {
      request.on_start(content_length(response.headers));
    }
    return FetchResult{.status = response.status, .body = std::move(response.body)};
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The shared state

struct Updater::State {
  PublicKey key;
  SemVer current;
  rt::CancellationToken cancel;

  struct Found {
    UpdateManifest manifest;
    bool busy = false;    // a download or install of it is running
    fsys::path verified;  // the downloaded package whose signature verified
  };

  std::mutex mu;
  // rids start at 1, which leaves 0 to mean "the latest offer" in claim; latest_rid stays 0 until
  // a check finds one.
  std::int64_t next_rid = 1;            // guarded by mu
  std::int64_t latest_rid = 0;          // guarded by mu
  std::map<std::int64_t, Found> found;  // guarded by mu
  // These are download files still being written; another download's sweep of old files leaves
  // them alone.
  std::vector<fsys::path> downloading;  // guarded by mu

  void forget_download(const fsys::path& path) {
    std::lock_guard lock(mu);
    std::erase(downloading, path);
  }
};

// Accepts only ASCII letters, digits, '-' and '_', and never an empty text. "x86_64" passes and
// "linux/arm" does not, so a valid value cannot add path separators to an endpoint or to the
// platform key.
bool Updater::is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Status validate(const Settings& settings) {
  auto invalid = [](std::string what) {
    return AppError::internal(fmt::format("invalid updater settings: {}", what));
  };
  if (settings.endpoints.empty()) return invalid("no endpoint");
  for (const auto& e : settings.endpoints) {
    // Placeholders stand in the path; the address must be https whatever fills them.
    const std::string filled = fill_endpoint(e, "t", "a", "0.0.0");
    if (!is_allowed_url(filled, settings.allow_loopback_http)) {
      return invalid(fmt::format("the endpoint {} is not https", e));
    }
  }
  // The key's own message is wrapped, giving "invalid updater settings: invalid update public key:
  // ...".
  if (auto key = parse_public_key(settings.pubkey); !key) return invalid(key.error().message());
  if (!parse_semver(settings.current_version)) {
    return invalid(fmt::format("the version {} is not a semantic version",
                               debug_quote(settings.current_version)));
  }
  if (!Updater::is_valid_target(settings.target)) return invalid("the target is not valid");
  if (!Updater::is_valid_target(settings.arch)) return invalid("the architecture is not valid");
  return ok_status();
}

Result<std::unique_ptr<Updater>> Updater::create(Settings settings,
                                                 std::shared_ptr<api::HttpPool> http) {
  MK_TRY_STATUS(validate(settings));
  // These are parsed again to keep the values; validate has already accepted both texts.
  auto key = parse_public_key(settings.pubkey);
  auto current = parse_semver(settings.current_version);
  if (!key || !current) return AppError::internal("invalid updater settings");
  // Without a pool from the caller, a default one is built with the connect timeout, a caching
  // resolver, the system proxy and the configured CA file.
  if (!http) {
    api::HttpPoolOptions o;
    o.connect_timeout = kConnectTimeout;
    o.resolver = std::make_shared<api::CachingResolver>();
    o.proxy = std::make_shared<api::SystemProxy>();
    o.ca_file = settings.ca_file;
    http = api::HttpPool::create(std::move(o));
    if (!http) return AppError::internal("network error: the HTTP client could not be started");
  }
  auto state = std::make_unique<State>();
  state->key = *key;
  state->current = std::move(*current);
  return std::unique_ptr<Updater>(
      new Updater(std::move(settings), std::move(http), std::move(state)));
}

Updater::Updater(Settings settings, std::shared_ptr<api::HttpPool> http,
                 std::unique_ptr<State> state)
    : settings_(std::move(settings)), http_(std::move(http)), state_(std::move(state)) {}

// Cancels the shared token, which every fetch of this updater checks before each hop and passes to
// each request.
Updater::~Updater() { cancel(); }

void Updater::cancel() { state_->cancel.cancel(); }

Result<std::int64_t> Updater::claim(std::int64_t rid) {
  std::lock_guard lock(state_->mu);
  // rid 0 means the latest offer. When no check has found one, latest_rid is also 0, and the
  // lookup fails with "no update was found by a check".
  if (rid == 0) rid = state_->latest_rid;
  auto it = state_->found.find(rid);
  if (it == state_->found.end()) {
    return AppError::internal(rid == 0 ? std::string("no update was found by a check")
                                       : fmt::format("update {} not found", rid));
  }
  if (it->second.busy) return AppError::internal("this update is being downloaded or installed");
  // busy keeps check from erasing this offer until release clears it; releasing an unknown rid
  // does nothing.
  it->second.busy = true;
  return rid;
}

void Updater::release(std::int64_t rid) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->found.find(rid); it != state_->found.end()) it->second.busy = false;
}

Result<std::optional<Offer>> Updater::check(const std::string& target,
                                            std::chrono::milliseconds timeout) {
  State& s = *state_;
  // For example, "linux" and "x86_64" give "linux-x86_64", the key looked up in a manifest's
  // platforms.
  const std::string platform_key = target + "-" + settings_.arch;
  std::optional<AppError> last_error;
  // Endpoints are tried in order. A network error, a non-2xx status or a bad manifest moves on to
  // the next endpoint. A 204 or a version that is not newer ends the check with no offer. When
  // every endpoint fails, only the last error is returned.
  for (const std::string& endpoint : settings_.endpoints) {
    const std::string url =
        fill_endpoint(endpoint, target, settings_.arch, settings_.current_version);
    auto answer = fetch(*http_, settings_, s.cancel,
                        FetchRequest{.url = url, .accept = "application/json", .timeout = timeout});
    if (!answer) {
      MK_LOG_WARN(kLog, "updater: check at {} failed: {}", url, answer.error().message());
      last_error = std::move(answer).error();
      continue;
    }
    const long status = answer->status;
    // 204 is tested before is_success because it is also a 2xx status.
    if (status == 204) {
      MK_LOG_INFO(kLog, "updater: no update ({})", url);
      return std::optional<Offer>();
    }
    if (!is_success(status)) {
      MK_LOG_WARN(kLog, "updater: check at {} answered HTTP {}", url, status);
      last_error = AppError::internal(fmt::format("the update server answered HTTP {}", status));
      continue;
    }
    auto manifest = parse_manifest(answer->body, platform_key);
    if (!manifest) {
      MK_LOG_WARN(kLog, "updater: check at {}: {}", url, manifest.error().message());
      last_error = std::move(manifest).error();
      continue;
    }
    if (compare(manifest->semver, s.current) <= 0) {
      MK_LOG_INFO(kLog, "updater: {} is not newer than {}", manifest->version,
                  settings_.current_version);
      return std::optional<Offer>();
    }
    Offer offer{.version = manifest->version,
                .pub_date = manifest->pub_date,
                .notes = manifest->notes,
                .raw = manifest->raw};
    std::vector<fsys::path> stale;
    {
      std::lock_guard lock(s.mu);
      // Older offers go, unless one of them is being downloaded or installed.
      for (auto it = s.found.begin(); it != s.found.end();) {
        if (it->second.busy) {
          ++it;
          continue;
        }
        // Package files of erased offers are gathered here and removed after the lock is released,
        // so no disk work runs under the mutex.
        if (!it->second.verified.empty()) stale.push_back(it->second.verified);
        it = s.found.erase(it);
      }
      // Each newer manifest gets a new rid, even if the same version was offered before, and
      // becomes the latest offer.
      offer.rid = s.next_rid++;
      s.latest_rid = offer.rid;
      s.found.emplace(offer.rid, State::Found{.manifest = std::move(*manifest)});
    }
    for (const auto& p : stale) {
      std::error_code ec;
      fsys::remove(p, ec);
    }
    MK_LOG_INFO(kLog, "updater: version {} is available", offer.version);
    return std::optional<Offer>(std::move(offer));
  }
  if (last_error) return std::move(*last_error);
  // This is reached only when the list of endpoints is empty, which validate refuses.
  return AppError::internal("no update endpoint is configured");
}

Status Updater::download(std::int64_t rid, const fsys::path& updates_dir,
                         std::chrono::milliseconds timeout, const ProgressFn& progress) {
  State& s = *state_;
  UpdateManifest manifest;
  {
    std::lock_guard lock(s.mu);
    // at() throws when rid is not among the offers, so the caller passes a rid from claim, which
    // check will not erase while it is busy. The manifest is copied so the rest runs without the
    // lock.
    manifest = s.found.at(rid).manifest;
  }
  // parse_manifest leaves the package address unchecked, so it is checked here before anything is
  // written.
  if (!is_allowed_url(manifest.url, settings_.allow_loopback_http)) {
    return AppError::internal(
        fmt::format("the update package address is not https: {}", manifest.url));
  }
  MK_TRY_STATUS(make_private_dir(updates_dir));

  // Downloads left behind by an earlier run are of no use any more.
  {
    std::vector<fsys::path> keep;
    {
      std::lock_guard lock(s.mu);
      keep = s.downloading;
      // Files being written by other downloads and the verified packages of current offers are
      // kept; any other file with the download prefix is removed.
      for (const auto& [id, f] : s.found) {
        if (!f.verified.empty()) keep.push_back(f.verified);
      }
    }
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator(updates_dir, ec)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(kDownloadPrefix) &&
          std::find(keep.begin(), keep.end(), entry.path()) == keep.end()) {
        std::error_code ignored;
        fsys::remove(entry.path(), ignored);
      }
    }
  }

  // mkstemp makes the file 0600 and ours alone; it is never executable.
  std::string pattern = (updates_dir / (std::string(kDownloadPrefix) + "XXXXXX")).string();
  // mkostemp replaces the XXXXXX in `pattern` in place, so `pattern` then names the file.
  // O_CLOEXEC keeps the descriptor out of child processes.
  fs::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  const fsys::path file = pattern;
  {
    std::lock_guard lock(s.mu);
    s.downloading.push_back(file);
  }
  // On every return before `keep` is set, the destructor takes the file off the downloading list
  // and deletes it. After success it only takes it off the list.
  struct Cleanup {
    State& state;
    fsys::path file;
    bool keep = false;
    ~Cleanup() {
      state.forget_download(file);
      if (!keep) {
        std::error_code ec;
        fsys::remove(file, ec);
      }
    }
  } cleanup{s, file};

  auto report = [&](Progress p) {
    if (progress) progress(p);
  };
  std::int64_t step = kProgressStepBytes;
  std::int64_t unsent = 0;
  std::int64_t received = 0;
  FetchRequest request{
      .url = manifest.url,
      .accept = "application/octet-stream",
      .timeout = timeout,
      .on_start =
          [&](std::optional<std::int64_t> length) {
            // With a known length, the step is a 200th of it but at least 64 KiB. So 104,857,600
            // bytes give steps of 524,288, while 1,000,000 bytes give 5,000 and therefore keep
            // 65,536.
            if (length) step = std::max(kProgressStepBytes, *length / 200);
            report({.kind = Progress::Kind::Started, .content_length = length});
          },
      .on_chunk = [&](std::string_view piece) -> Status {
        MK_TRY_STATUS(fs::write_all(fd.get(), piece));
        received += static_cast<std::int64_t>(piece.size());
        unsent += static_cast<std::int64_t>(piece.size());
        // Bytes accumulate in `unsent` until a step is reached; they then go out as one Progress
        // event, and the count starts over.
        if (unsent >= step) {
          report({.kind = Progress::Kind::Progress, .chunk_length = std::exchange(unsent, 0)});
        }
        return ok_status();
      }};
  MK_LOG_INFO(kLog, "updater: downloading {} from {}", manifest.version, manifest.url);
  MK_TRY(FetchResult answer, fetch(*http_, settings_, s.cancel, request));
  if (!is_success(answer.status)) {
    return AppError::internal(fmt::format("the update download failed: HTTP {}", answer.status));
  }
  // The remainder smaller than a step is reported before Finished, so the reported chunk lengths
  // add up to every byte received.
  if (unsent > 0) report({.kind = Progress::Kind::Progress, .chunk_length = unsent});
  report({.kind = Progress::Kind::Finished});
  // The file is synced before mapping so that the verified bytes are the ones on disk.
  if (::fsync(fd.get()) != 0) return errno_error(errno);

  MK_TRY(Mapping bytes, Mapping::of(fd.get()));
  if (Status verified = verify_signature(bytes.view(), manifest.signature, s.key); !verified) {
    MK_LOG_WARN(kLog, "updater: package of {} refused: {}", manifest.version,
                verified.error().message());
    return verified;
  }
  MK_LOG_INFO(kLog, "updater: {} downloaded ({} bytes), signature verified", manifest.version,
              received);
  fsys::path previous;
  {
    std::lock_guard lock(s.mu);
    auto it = s.found.find(rid);
    // If a check erased the offer in the meantime, nothing records the file, and the next
    // download's sweep removes it.
    if (it != s.found.end()) previous = std::exchange(it->second.verified, file);
  }
  if (!previous.empty() && previous != file) {
    std::error_code ec;
    fsys::remove(previous, ec);
  }
  // Keeps the file, whose path now lives in the offer's verified field; Cleanup still takes it off
  // the downloading list.
  cleanup.keep = true;
  return ok_status();
}

Status Updater::install(std::int64_t rid, const fsys::path& program,
                        const std::function<void()>& before_rename) {
  State& s = *state_;
  UpdateManifest manifest;
  fsys::path package;
  {
    std::lock_guard lock(s.mu);
    // at() needs a rid that is present, just as in download.
    const State::Found& f = s.found.at(rid);
    manifest = f.manifest;
    package = f.verified;
  }
  // This path is set only by a download whose signature verified, and it is cleared after a
  // successful install.
  if (package.empty()) return AppError::internal("the update has not been downloaded");
  // The check offers only newer versions; the install holds to that on its own as well.
  if (compare(manifest.semver, s.current) <= 0) {
    return AppError::internal(fmt::format("the update {} is not newer than {}", manifest.version,
                                          settings_.current_version));
  }

  // The file itself, where a launcher's link leads.
  std::error_code ec;
  // Symbolic links are followed, so the real file is replaced and a launcher's link keeps pointing
  // at the new program.
  const fsys::path target = fsys::weakly_canonical(program, ec);
  if (ec || target.filename().empty()) {
    return AppError::internal(fmt::format("the installed program {} cannot be found: {}",
                                          program.string(), ec.message()));
  }
  const fsys::path dir = target.parent_path();
  const std::string name = target.filename().string();

  // O_NOFOLLOW refuses a package path that has become a symbolic link.
  fs::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno_error(errno);
  MK_TRY(Mapping bytes, Mapping::of(fd.get()));
  // Checked again on the very bytes that become the program.
  MK_TRY_STATUS(verify_signature(bytes.view(), manifest.signature, s.key));
  // Besides a valid signature, the bytes must start with the ELF magic before they may replace the
  // program.
  if (!bytes.view().starts_with("\x7f"
                                "ELF")) {
    return AppError::internal("the update package is not a program for this system");
  }

  // What a crash left behind in an earlier install.
  for (const auto& entry : fsys::directory_iterator(dir, ec)) {
    const std::string other = entry.path().filename().string();
    // Only regular files whose names begin with this program's leftover prefix are removed.
    if (other.starts_with(leftover_prefix(name)) && entry.is_regular_file(ec)) {
      std::error_code ignored;
      fsys::remove(entry.path(), ignored);
    }
  }

  // The new program is written whole beside the old one and renamed over it: a reader (or a
  // crash) sees either program complete. The running process keeps the old file open.
  struct stat st {};
  // The mode is the old permission bits plus owner rwx, so 0755 stays 0755 and 0644 becomes 0744;
  // it is 0755 when the old file cannot be stat'ed.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? ((st.st_mode & 0777) | 0700) : 0755;
  // The temporary copy is written 0600 and synced. The final mode and before_rename are passed to
  // write_file_atomic as given.
  fs::AtomicWriteOptions options{
      .mode = 0600,
      .temp_name =
          [&](unsigned attempt) {
            return fmt::format("{}{}-{}", leftover_prefix(name), ::getpid(), attempt);
          },
      .sync = true,
      .final_mode = mode,
      .before_rename = before_rename,
  };
  if (Status written = fs::write_file_atomic(target, bytes.view(), options); !written) {
    MK_LOG_WARN(kLog, "updater: {} not installed over {}: {}", manifest.version, target.string(),
                written.error().message());
    return AppError::internal(fmt::format("cannot replace the program {}: {}", target.string(),
                                          written.error().message()));
  }
  MK_LOG_INFO(kLog, "updater: {} installed as {}; it runs from the next start", manifest.version,
              target.string());

  {
    std::lock_guard lock(s.mu);
    // Clearing the path makes a second install of this offer fail with "not been downloaded".
    if (auto it = s.found.find(rid); it != s.found.end()) it->second.verified.clear();
  }
  fsys::remove(package, ec);
  // Programs that earlier versions kept in the updates folder are of no use any more.
  for (const auto& entry : fsys::directory_iterator(package.parent_path(), ec)) {
    // Only subdirectories of the updates folder are removed; plain files there, such as other
    // downloads, are left in place.
    if (!entry.is_directory(ec)) continue;
    std::error_code ignored;
    fsys::remove_all(entry.path(), ignored);
  }
  return ok_status();
}

}  // namespace mk::update
