#include "shell/plugins/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "core/fs.hpp"
#include "core/logging.hpp"
#include "rt/cancel.hpp"
#include "rt/thread.hpp"
#include "shell/application.hpp"
#include "shell/plugins/updater_package.hpp"

namespace mk::shell::plugins {
namespace {

using nlohmann::json;
namespace fsys = std::filesystem;

constexpr std::string_view kLog = "mirekoda_recorder::shell";

// Progress events are sent per step of this many bytes at least (and per 1/200 of a known
// length), so a large package does not flood the page with one event per network read.
constexpr std::int64_t kProgressStepBytes = 64 * 1024;
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr long kMaxRedirects = 5;
constexpr const char* kDownloadPrefix = "download-";

// ------------------------------------------------------------------------------------------------
// Files

AppError errno_error(int err) { return AppError::io(std::error_code(err, std::system_category())); }

// The whole file of `fd`, mapped read-only for as long as the object lives.
class Mapping {
 public:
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
  if (::chmod(dir.c_str(), 0700) != 0) return errno_error(errno);
  return ok_status();
}

// The running program's file name, so that a relaunched update keeps the process name.
std::string own_program_name() {
  std::error_code ec;
  fsys::path exe = fsys::read_symlink("/proc/self/exe", ec);
  std::string name = ec ? std::string() : exe.filename().string();
  // A program replaced on disk reads "name (deleted)".
  if (auto cut = name.find(' '); cut != std::string::npos) name.resize(cut);
  return fs::is_safe_path_component(name) ? name : "package";
}

// ------------------------------------------------------------------------------------------------
// HTTP

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

struct FetchRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::chrono::milliseconds timeout{0};
  bool allow_loopback_http = false;
  rt::CancellationToken cancel;
  // For a 2xx answer only: once, before the first piece of the body (or at the end when there
  // is none), with the announced length; then each piece. An error stops the transfer.
  std::function<void(std::optional<std::int64_t>)> on_start;
  std::function<Status(std::string_view)> on_chunk;
};

struct FetchResult {
  long status = 0;
  std::string body;  // collected only without `on_chunk`
};

struct Transfer {
  CURL* curl = nullptr;
  const FetchRequest* request = nullptr;
  FetchResult result;
  bool started = false;
  std::optional<AppError> write_error;
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_success(long status) { return status >= 200 && status < 300; }

void announce(Transfer& t) {
  if (t.started) return;
  t.started = true;
  if (!t.request->on_start) return;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.request->on_start(length >= 0 ? std::optional<std::int64_t>(length) : std::nullopt);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view piece(data, n);
  if (!is_success(response_code(t.curl))) return n;  // an error page: not kept
  announce(t);
  if (!t.request->on_chunk) {
    t.result.body.append(piece);
    return n;
  }
  if (Status s = t.request->on_chunk(piece); !s) {
    t.write_error = std::move(s).error();
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.request->cancel.is_cancelled() ? 1 : 0;
}

// One GET, following https redirects. Blocks; never on the main thread.
Result<FetchResult> fetch(const FetchRequest& request) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return AppError::internal("network error: the HTTP client could not be started");
  Transfer t{.curl = curl.get(), .request = &request};
  char error_text[CURL_ERROR_SIZE] = {0};
  const char* protocols = request.allow_loopback_http ? "http,https" : "https";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (!request.accept.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  if (request.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!request.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  const std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return AppError::internal(fmt::format("the update request timed out: {}", detail));
    case CURLE_ABORTED_BY_CALLBACK:
      return AppError::internal("the update was cancelled");
    case CURLE_WRITE_ERROR:
      if (t.write_error) return std::move(*t.write_error);
      [[fallthrough]];
    default:
      return AppError::internal(fmt::format("network error: {}", detail));
  }
  t.result.status = response_code(c);
  if (is_success(t.result.status)) announce(t);
  return std::move(t.result);
}

// ------------------------------------------------------------------------------------------------
// Arguments

void reject_arg(const PluginCall& call, std::string_view key, std::string_view detail) {
  call.reply.reject(
      fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, detail));
}

// An optional argument; nothing (and the call rejected) when it has the wrong type.
template <class T>
bool optional_arg(const PluginCall& call, const char* key, std::optional<T>& out) {
  if (!call.args.is_object()) return true;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      reject_arg(call, key, fmt::format("invalid type: {}, expected a string", it->type_name()));
      return false;
    }
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer() || (it->is_number_integer() && it->get<std::int64_t>() < 0)) {
      reject_arg(call, key,
                 fmt::format("invalid type: {}, expected an unsigned integer", it->type_name()));
      return false;
    }
    out = it->get<std::int64_t>();
  }
  return true;
}

bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The plugin's shared state

struct Updater::State {
  UpdaterOptions options;
  update::PublicKey key;
  update::SemVer current;
  rt::CancellationToken cancel;

  struct Found {
    update::UpdateManifest manifest;
    bool busy = false;    // a download or install of it is running
    fsys::path verified;  // the downloaded package whose signature verified
  };

  std::mutex mu;
  std::int64_t next_rid = 1;            // guarded by mu
  std::int64_t latest_rid = 0;          // guarded by mu
  std::map<std::int64_t, Found> found;  // guarded by mu
  std::vector<fsys::path> downloading;  // guarded by mu

  // The context of one call, copied for its thread.
  struct Call {
    Application* app = nullptr;
    std::string label;
    Reply reply;
    fsys::path updates_dir;
    std::string user_agent;
  };

  Result<json> check(const Call& call, std::string target, std::chrono::milliseconds timeout);
  Status download(const Call& call, std::int64_t rid, std::chrono::milliseconds timeout);
  Status install(const Call& call, std::int64_t rid);

  // Takes the update `rid` (0: the latest) for a download or an install. Main thread or any.
  Result<std::int64_t> claim(std::int64_t rid);
  void release(std::int64_t rid);
  void forget_download(const fsys::path& path);
};

Result<std::int64_t> Updater::State::claim(std::int64_t rid) {
  std::lock_guard lock(mu);
  if (rid == 0) rid = latest_rid;
  auto it = found.find(rid);
  if (it == found.end()) {
    return AppError::internal(rid == 0 ? std::string("no update was found by a check")
                                       : fmt::format("update {} not found", rid));
  }
  if (it->second.busy) return AppError::internal("this update is being downloaded or installed");
  it->second.busy = true;
  return rid;
}

void Updater::State::release(std::int64_t rid) {
  std::lock_guard lock(mu);
  if (auto it = found.find(rid); it != found.end()) it->second.busy = false;
}

void Updater::State::forget_download(const fsys::path& path) {
  std::lock_guard lock(mu);
  std::erase(downloading, path);
}

Result<json> Updater::State::check(const Call& call, std::string target,
                                   std::chrono::milliseconds timeout) {
  const std::string platform_key = target + "-" + options.arch;
  std::optional<AppError> last_error;
  for (const std::string& endpoint : options.endpoints) {
    const std::string url =
        context::fill_update_endpoint(endpoint, target, options.arch, options.current_version);
    FetchRequest request{.url = url,
                         .accept = "application/json",
                         .user_agent = call.user_agent,
                         .timeout = timeout,
                         .allow_loopback_http = options.allow_loopback_http,
                         .cancel = cancel};
    auto answer = fetch(request);
    if (!answer) {
      MK_LOG_WARN(kLog, "updater: check at {} failed: {}", url, answer.error().message());
      last_error = std::move(answer).error();
      continue;
    }
    const long status = answer->status;
    if (status == 204) {
      MK_LOG_INFO(kLog, "updater: no update ({})", url);
      return json(nullptr);
    }
    if (!is_success(status)) {
      MK_LOG_WARN(kLog, "updater: check at {} answered HTTP {}", url, status);
      last_error = AppError::internal(fmt::format("the update server answered HTTP {}", status));
      continue;
    }
    auto manifest = update::parse_manifest(answer->body, platform_key);
    if (!manifest) {
      MK_LOG_WARN(kLog, "updater: check at {}: {}", url, manifest.error().message());
      last_error = std::move(manifest).error();
      continue;
    }
    if (update::compare(manifest->semver, current) <= 0) {
      MK_LOG_INFO(kLog, "updater: {} is not newer than {}", manifest->version,
                  options.current_version);
      return json(nullptr);
    }
    json answer_json{{"currentVersion", options.current_version},
                     {"version", manifest->version},
                     {"date", manifest->pub_date ? json(*manifest->pub_date) : json(nullptr)},
                     {"body", manifest->notes ? json(*manifest->notes) : json(nullptr)},
                     {"rawJson", manifest->raw}};
    std::vector<fsys::path> stale;
    {
      std::lock_guard lock(mu);
      // Older offers go, unless one of them is being downloaded or installed.
      for (auto it = found.begin(); it != found.end();) {
        if (it->second.busy) {
          ++it;
          continue;
        }
        if (!it->second.verified.empty()) stale.push_back(it->second.verified);
        it = found.erase(it);
      }
      const std::int64_t rid = next_rid++;
      latest_rid = rid;
      answer_json["rid"] = rid;
      found.emplace(rid, Found{.manifest = std::move(*manifest)});
    }
    for (const auto& p : stale) {
      std::error_code ec;
      fsys::remove(p, ec);
    }
    MK_LOG_INFO(kLog, "updater: version {} is available",
                answer_json["version"].get<std::string>());
    return answer_json;
  }
  if (last_error) return std::move(*last_error);
  return AppError::internal("no update endpoint is configured");
}

Status Updater::State::download(const Call& call, std::int64_t rid,
                                std::chrono::milliseconds timeout) {
  update::UpdateManifest manifest;
  {
    std::lock_guard lock(mu);
    manifest = found.at(rid).manifest;
  }
  if (!update::is_allowed_url(manifest.url, options.allow_loopback_http)) {
    return AppError::internal(
        fmt::format("the update package address is not https: {}", manifest.url));
  }
  MK_TRY_STATUS(make_private_dir(call.updates_dir));

  // Downloads left behind by an earlier run are of no use any more.
  {
    std::vector<fsys::path> keep;
    {
      std::lock_guard lock(mu);
      keep = downloading;
      for (const auto& [id, f] : found) {
        if (!f.verified.empty()) keep.push_back(f.verified);
      }
    }
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator(call.updates_dir, ec)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(kDownloadPrefix) &&
          std::find(keep.begin(), keep.end(), entry.path()) == keep.end()) {
        std::error_code ignored;
        fsys::remove(entry.path(), ignored);
      }
    }
  }

  // mkstemp makes the file 0600 and ours alone; it is never executable.
  std::string pattern = (call.updates_dir / (std::string(kDownloadPrefix) + "XXXXXX")).string();
  fs::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  const fsys::path file = pattern;
  {
    std::lock_guard lock(mu);
    downloading.push_back(file);
  }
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
  } cleanup{*this, file};

  auto emit = [&](json payload) {
    payload["rid"] = rid;
    call.app->emit_to(call.label, kUpdaterProgressEvent, payload);
  };
  std::int64_t step = kProgressStepBytes;
  std::int64_t unsent = 0;
  std::int64_t received = 0;
  FetchRequest request{
      .url = manifest.url,
      .accept = "application/octet-stream",
      .user_agent = call.user_agent,
      .timeout = timeout,
      .allow_loopback_http = options.allow_loopback_http,
      .cancel = cancel,
      .on_start =
          [&](std::optional<std::int64_t> length) {
            if (length) step = std::max(kProgressStepBytes, *length / 200);
            emit({{"event", "Started"},
                  {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
          },
      .on_chunk = [&](std::string_view piece) -> Status {
        MK_TRY_STATUS(fs::write_all(fd.get(), piece));
        received += static_cast<std::int64_t>(piece.size());
        unsent += static_cast<std::int64_t>(piece.size());
        if (unsent >= step) {
          emit({{"event", "Progress"}, {"data", {{"chunkLength", std::exchange(unsent, 0)}}}});
        }
        return ok_status();
      }};
  MK_LOG_INFO(kLog, "updater: downloading {} from {}", manifest.version, manifest.url);
  MK_TRY(FetchResult answer, fetch(request));
  if (!is_success(answer.status)) {
    return AppError::internal(fmt::format("the update download failed: HTTP {}", answer.status));
  }
  if (unsent > 0) emit({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
  emit({{"event", "Finished"}});
  if (::fsync(fd.get()) != 0) return errno_error(errno);

  MK_TRY(Mapping bytes, Mapping::of(fd.get()));
  if (Status verified = update::verify_signature(bytes.view(), manifest.signature, key);
      !verified) {
    MK_LOG_WARN(kLog, "updater: package of {} refused: {}", manifest.version,
                verified.error().message());
    return verified;
  }
  MK_LOG_INFO(kLog, "updater: {} downloaded ({} bytes), signature verified", manifest.version,
              received);
  fsys::path previous;
  {
    std::lock_guard lock(mu);
    auto it = found.find(rid);
    if (it != found.end()) previous = std::exchange(it->second.verified, file);
  }
  if (!previous.empty() && previous != file) {
    std::error_code ec;
    fsys::remove(previous, ec);
  }
  cleanup.keep = true;
  return ok_status();
}

Status Updater::State::install(const Call& call, std::int64_t rid) {
  update::UpdateManifest manifest;
  fsys::path package;
  {
    std::lock_guard lock(mu);
    const Found& f = found.at(rid);
    manifest = f.manifest;
    package = f.verified;
  }
  if (package.empty()) return AppError::internal("the update has not been downloaded");

  fs::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno_error(errno);
  {
    // Checked again on the very file that becomes the program.
    MK_TRY(Mapping bytes, Mapping::of(fd.get()));
    MK_TRY_STATUS(update::verify_signature(bytes.view(), manifest.signature, key));
    if (!bytes.view().starts_with("\x7f"
                                  "ELF")) {
      return AppError::internal("the update package is not a program for this system");
    }
  }
  MK_TRY(fsys::path version_dir, fs::join_component(call.updates_dir, manifest.version));
  MK_TRY_STATUS(make_private_dir(version_dir));
  const fsys::path program = version_dir / own_program_name();
  if (::rename(package.c_str(), program.c_str()) != 0) return errno_error(errno);
  {
    std::lock_guard lock(mu);
    if (auto it = found.find(rid); it != found.end()) it->second.verified.clear();
  }
  // Executable only now, and only the file whose signature was just checked.
  if (::fchmod(fd.get(), 0700) != 0) {
    const int err = errno;
    std::error_code ec;
    fsys::remove(program, ec);
    return errno_error(err);
  }
  if (::fsync(fd.get()) != 0) return errno_error(errno);
  fs::sync_folder(version_dir);
  fs::sync_folder(call.updates_dir);
  call.app->set_restart_program(program);
  MK_LOG_INFO(kLog, "updater: {} installed as {}; it starts with the next restart",
              manifest.version, program.string());

  // Earlier installed versions are of no use any more.
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(call.updates_dir, ec)) {
    if (entry.path() == version_dir || !entry.is_directory()) continue;
    std::error_code ignored;
    fsys::remove_all(entry.path(), ignored);
  }
  return ok_status();
}

// ------------------------------------------------------------------------------------------------
// The plugin

struct Updater::Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

Result<std::unique_ptr<Updater>> Updater::create(UpdaterOptions options) {
  auto invalid = [](std::string what) {
    return AppError::internal(fmt::format("invalid updater settings: {}", what));
  };
  if (options.endpoints.empty()) return invalid("no endpoint");
  for (const auto& e : options.endpoints) {
    // Placeholders stand in the path; the address must be https whatever fills them.
    const std::string filled = context::fill_update_endpoint(e, "t", "a", "0.0.0");
    if (!update::is_allowed_url(filled, options.allow_loopback_http)) {
      return invalid(fmt::format("the endpoint {} is not https", e));
    }
  }
  auto key = update::parse_public_key(options.pubkey);
  if (!key) return invalid(key.error().message());
  auto current = update::parse_semver(options.current_version);
  if (!current)
    return invalid(fmt::format("the version {} is not a semantic version",
                               debug_quote(options.current_version)));
  if (!is_valid_target(options.target)) return invalid("the target is not valid");
  if (!is_valid_target(options.arch)) return invalid("the architecture is not valid");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->key = *key;
  state->current = std::move(*current);
  return std::unique_ptr<Updater>(new Updater(std::move(state)));
}

Updater::Updater(std::shared_ptr<State> state) : state_(std::move(state)) {}

Updater::~Updater() {
  state_->cancel.cancel();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Updater::start_work(std::string thread_name, std::function<void()> body) {
  std::erase_if(workers_, [](const std::unique_ptr<Worker>& w) {
    if (!w->done->load()) return false;
    w->thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_unique<Worker>();
  worker->done = done;
  worker->thread = rt::spawn_named(std::move(thread_name), [body = std::move(body), done] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } mark{*done};
    body();
  });
  workers_.push_back(std::move(worker));
}

bool Updater::handle(PluginCall& call) {
  const std::string& c = call.command;
  const bool is_check = c == "check";
  const bool is_download = c == "download";
  const bool is_install = c == "install";
  const bool is_both = c == "download_and_install";
  if (!is_check && !is_download && !is_install && !is_both) return false;

  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int64_t> rid;
  std::optional<std::string> target;
  if (!is_install && !optional_arg(call, "timeout", timeout_ms)) return true;
  if (!is_check && !optional_arg(call, "rid", rid)) return true;
  if (is_check && !optional_arg(call, "target", target)) return true;
  if (target && !is_valid_target(*target)) {
    reject_arg(call, "target", "expected letters, digits, `-` and `_`");
    return true;
  }

  State::Call context{
      .app = &call.app,
      .label = call.origin.window_label,
      .reply = call.reply,
      .updates_dir = state_->options.updates_dir.empty() ? call.app.data_dir() / "updates"
                                                         : state_->options.updates_dir,
      .user_agent = fmt::format("{}/{}", call.app.info().name, state_->options.current_version)};
  std::int64_t claimed = 0;
  if (!is_check) {
    auto taken = state_->claim(rid.value_or(0));
    if (!taken) {
      call.reply.reject(taken.error().message());
      return true;
    }
    claimed = *taken;
  }
  const auto timeout = timeout_ms ? std::chrono::milliseconds(*timeout_ms)
                       : is_check ? state_->options.check_timeout
                                  : state_->options.download_timeout;
  auto state = state_;
  auto body = [state, context, claimed, timeout, is_check, is_download, is_install,
               target = target.value_or(state_->options.target)] {
    const Reply& reply = context.reply;
    // Whatever happens below, the update is let go and the page's promise is settled.
    struct Settle {
      State& state;
      const Reply& reply;
      std::int64_t rid;
      ~Settle() {
        if (rid != 0) state.release(rid);
        reply.reject("update failed: internal error");
      }
    } settle{*state, reply, claimed};
    auto finish = [&](const Status& s) {
      if (s) {
        reply.resolve(nullptr);
      } else {
        reply.reject(s.error().message());
      }
    };
    if (is_check) {
      auto r = state->check(context, target, timeout);
      if (r) {
        reply.resolve(std::move(r).value());
      } else {
        reply.reject(r.error().message());
      }
      return;
    }
    Status s = is_install ? ok_status() : state->download(context, claimed, timeout);
    if (s && !is_download) s = state->install(context, claimed);
    finish(s);
  };
  try {
    start_work(is_check ? "mk-update-check" : "mk-update", std::move(body));
  } catch (const std::exception& e) {
    if (!is_check) state_->release(claimed);
    call.reply.reject(fmt::format("update failed: {}", e.what()));
  }
  return true;
}

}  // namespace mk::shell::plugins
