/*
 * Turns the page's updater commands into work for update::Updater. `handle` checks the arguments,
 * builds the core on the first call, claims the update's rid for every command but check, and
 * gives a body to `start_work`, which runs it on a named thread. Each body answers the page's
 * reply itself and releases its claim on every way out, and download progress is emitted to the
 * calling window. The Worker records let the main thread join finished threads at the next start,
 * and all remaining threads in the destructor after the core is cancelled.
 */
#include "shell/plugins/updater.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "rt/thread.hpp"
#include "shell/application.hpp"
#include "update/updater.hpp"

namespace mk::shell::plugins {
namespace {

using nlohmann::json;

// Gives texts such as "invalid args `timeout` for command `check`: invalid type: string, expected
// an unsigned integer".
void reject_arg(const PluginCall& call, std::string_view key, std::string_view detail) {
  call.reply.reject(
      fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, detail));
}

// An optional argument; nothing (and the call rejected) when it has the wrong type.
template <class T>
bool optional_arg(const PluginCall& call, const char* key, std::optional<T>& out) {
  // Args that are not an object count as no arguments at all: the result is true and `out` stays
  // empty.
  if (!call.args.is_object()) return true;
  auto it = call.args.find(key);
  // A null value is treated the same as a missing key.
  if (it == call.args.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      reject_arg(call, key, fmt::format("invalid type: {}, expected a string", it->type_name()));
      return false;
    }
    out = it->get<std::string>();
  } else {
    // Only whole numbers of zero or more pass. For example, 2000 gives out = 2000, while -5 or 1.5
    // reject the call and return false.
    if (!it->is_number_integer() || (it->is_number_integer() && it->get<std::int64_t>() < 0)) {
      reject_arg(call, key,
                 fmt::format("invalid type: {}, expected an unsigned integer", it->type_name()));
      return false;
    }
    out = it->get<std::int64_t>();
  }
  return true;
}

// A missing publication date or missing notes become JSON null rather than an absent key, so the
// page always sees all six keys.
json offer_json(const update::Offer& offer, const std::string& current_version) {
  return json{{"rid", offer.rid},
              {"currentVersion", current_version},
              {"version", offer.version},
              {"date", offer.pub_date ? json(*offer.pub_date) : json(nullptr)},
              {"body", offer.notes ? json(*offer.notes) : json(nullptr)},
              {"rawJson", offer.raw}};
}

// Finished falls out of the switch through `break`, so any kind the switch does not return for
// also yields the Finished payload.
json progress_json(const update::Progress& p) {
  switch (p.kind) {
    case update::Progress::Kind::Started:
      return {{"event", "Started"},
              {"data",
               {{"contentLength", p.content_length ? json(*p.content_length) : json(nullptr)}}}};
    case update::Progress::Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", p.chunk_length}}}};
    case update::Progress::Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

}  // namespace

// `done` is set by the thread itself as it ends, so the main thread can tell which threads it can
// join without blocking. It is shared because the thread's lambda holds its own reference.
struct Updater::Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Only the settings are checked here. The core itself is built at the first call, once the
// application's name is known.
Result<std::unique_ptr<Updater>> Updater::create(UpdaterOptions options) {
  MK_TRY_STATUS(update::validate(options.settings));
  return std::unique_ptr<Updater>(new Updater(std::move(options), nullptr));
}

Updater::Updater(UpdaterOptions options, std::shared_ptr<update::Updater> core)
    : options_(std::move(options)), core_(std::move(core)) {}

// The core is cancelled before the joins so that running transfers stop instead of holding up the
// destructor until their time-outs.
Updater::~Updater() {
  if (core_) core_->cancel();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Updater::start_work(std::string thread_name, std::function<void()> body) {
  // Reaps the finished workers first. Their `done` flag is set, so each of these joins returns at
  // once.
  std::erase_if(workers_, [](const std::unique_ptr<Worker>& w) {
    if (!w->done->load()) return false;
    w->thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_unique<Worker>();
  worker->done = done;
  worker->thread = rt::spawn_named(std::move(thread_name), [body = std::move(body), done] {
    // The flag is set in a destructor so that it is set however `body` leaves.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } mark{*done};
    body();
  });
  workers_.push_back(std::move(worker));
}

// Returns false only for commands this plugin does not own. Every other path returns true once the
// call has been rejected or handed to a worker.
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
  // Each command reads only its own keys: timeout for all but install, rid for all but check, and
  // target for check alone.
  if (!is_install && !optional_arg(call, "timeout", timeout_ms)) return true;
  if (!is_check && !optional_arg(call, "rid", rid)) return true;
  if (is_check && !optional_arg(call, "target", target)) return true;
  if (target && !update::Updater::is_valid_target(*target)) {
    reject_arg(call, "target", "expected letters, digits, `-` and `_`");
    return true;
  }

  // Built at the first call: the requests name the application, which is known only now.
  if (!core_) {
    // The user agent becomes "<app name>/<current version>", for example "Recorder/1.4.0".
    update::Settings settings = options_.settings;
    settings.user_agent =
        fmt::format("{}/{}", call.app.info().name, options_.settings.current_version);
    auto created = update::Updater::create(std::move(settings));
    if (!created) {
      call.reply.reject(created.error().message());
      return true;
    }
    core_ = std::move(created).value();
  }

  // `claimed` stays 0 for check. That 0 is what tells Settle below that there is nothing to
  // release.
  std::int64_t claimed = 0;
  if (!is_check) {
    // A missing rid is passed as 0, and `claim` returns the rid it actually took.
    auto taken = core_->claim(rid.value_or(0));
    if (!taken) {
      call.reply.reject(taken.error().message());
      return true;
    }
    claimed = *taken;
  }
  // For example, a page timeout of 5000 gives 5 s, while a check without one uses `check_timeout`
  // (30000 ms by default).
  const auto timeout = timeout_ms ? std::chrono::milliseconds(*timeout_ms)
                       : is_check ? options_.check_timeout
                                  : options_.download_timeout;
  const std::filesystem::path updates_dir =
      options_.updates_dir.empty() ? call.app.data_dir() / "updates" : options_.updates_dir;
  // Everything is captured by value, the core included, so the body does not touch the plugin's
  // members while it runs on its thread.
  auto body = [core = core_, app = &call.app, label = call.origin.window_label, reply = call.reply,
               updates_dir, program = options_.program, claimed, timeout, is_check, is_download,
               is_install, current_version = options_.settings.current_version,
               target = target.value_or(options_.settings.target)] {
    // Whatever happens below, the update is let go and the page's promise is settled.
    struct Settle {
      update::Updater& core;
      const Reply& reply;
      std::int64_t rid;
      // Runs on every exit from the body, including an exception out of check, download or
      // install, so a claimed rid is always given back.
      ~Settle() {
        if (rid != 0) core.release(rid);
        reply.reject("update failed: internal error");
      }
    } settle{*core, reply, claimed};
    // A check has three outcomes: an error rejects, an empty result (no newer version) resolves
    // null, and an offer resolves its JSON.
    if (is_check) {
      auto r = core->check(target, timeout);
      if (!r) {
        reply.reject(r.error().message());
      } else if (!r.value()) {
        reply.resolve(nullptr);
      } else {
        reply.resolve(offer_json(*r.value(), current_version));
      }
      return;
    }
    Status s = ok_status();
    if (!is_install) {
      // The callback runs on the work thread, and every event it sends carries the claimed rid so
      // the page can tell downloads apart.
      s = core->download(claimed, updates_dir, timeout, [&](const update::Progress& p) {
        json payload = progress_json(p);
        payload["rid"] = claimed;
        app->emit_to(label, kUpdaterProgressEvent, payload);
      });
    }
    // Install runs only after a successful download, or on its own for the install command.
    if (s && !is_download) {
      if (program.empty()) {
        auto own = fs::own_executable();
        // A failure to find the own executable becomes the status that is reported.
        s = own ? core->install(claimed, *own) : Status(std::move(own).error());
      } else {
        s = core->install(claimed, program);
      }
    }
    if (s) {
      reply.resolve(nullptr);
    } else {
      reply.reject(s.error().message());
    }
  };
  // If the thread cannot be started, the body never runs and its Settle never exists, so the claim
  // is released and the call rejected here.
  try {
    start_work(is_check ? "mk-update-check" : "mk-update", std::move(body));
  } catch (const std::exception& e) {
    if (!is_check) core_->release(claimed);
    call.reply.reject(fmt::format("update failed: {}", e.what()));
  }
  return true;
}

}  // namespace mk::shell::plugins
