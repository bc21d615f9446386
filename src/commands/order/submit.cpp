// The import order: the per-files memory, the error mappers and the submission.
#include "commands/order/submit.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/orders.hpp"
#include "core/logging.hpp"
#include "rt/busy.hpp"
#include "upload/outcome.hpp"

namespace mk::commands::order {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::order::submit";
constexpr auto kSubmitTtl = std::chrono::seconds(60);

// Where a remembered order was last sent for processing.
struct Target {
  std::string org_guid;
  std::optional<std::string> folder_guid;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Remembered {
  std::string code;
  std::optional<Target> target;  // none until a process call was made for this code
};

// IMPORT_ORDERS. The lock is held for one map operation only; an operation that throws while
// holding it puts the map out of service for the rest of the run, as a half-done change could
// have left it in any state.
class ImportOrders {
 public:
  std::optional<Remembered> find(std::string_view key) {
    return guarded<std::optional<Remembered>>(std::nullopt, [&] {
      auto it = map_.find(key);
      return it == map_.end() ? std::nullopt : std::optional<Remembered>(it->second);
    });
  }
  void put(const std::string& key, std::string code) {
    guarded<bool>(false, [&] {
      map_.insert_or_assign(key, Remembered{std::move(code), std::nullopt});
      return true;
    });
  }
  void erase(std::string_view key) {
    guarded<bool>(false, [&] {
      if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
      return true;
    });
  }
  // Notes the target of a process call, unless another call replaced the key's order meanwhile.
  void set_target(std::string_view key, const std::string& code, const Target& target) {
    guarded<bool>(false, [&] {
      auto it = map_.find(key);
      if (it != map_.end() && it->second.code == code) it->second.target = target;
      return true;
    });
  }

 private:
  template <class R, class F>
  R guarded(R out_of_service, F&& op) {
    std::lock_guard lock(mu_);
    if (poisoned_) return out_of_service;
    try {
      return op();
    } catch (...) {
      poisoned_ = true;
      return out_of_service;
    }
  }

  std::mutex mu_;
  bool poisoned_ = false;                               // guarded by mu_
  std::map<std::string, Remembered, std::less<>> map_;  // guarded by mu_
};

ImportOrders& import_orders() {
  static ImportOrders* orders = new ImportOrders();  // never destroyed: used until exit
  return *orders;
}

// The import keys with a submission running. A second submission for the same files waits here
// until the first has ended, so it finds the first one's order instead of creating another.
class KeysInFlight {
 public:
  class Claim {
   public:
    Claim(KeysInFlight& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { owner_.release(key_); }

   private:
    KeysInFlight& owner_;
    std::string key_;
  };

  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  [[nodiscard]] std::unique_ptr<Claim> claim(const std::string& key) {
    std::unique_lock lock(mu_);
    if (keys_.contains(key)) {
      ++waiting_;
      cv_.wait(lock, [&] { return !keys_.contains(key); });
      --waiting_;
    }
    keys_.insert(key);
    return std::make_unique<Claim>(*this, key);
  }

 private:
  void release(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      keys_.erase(key);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> keys_;  // guarded by mu_
  std::size_t waiting_ = 0;     // guarded by mu_
};

KeysInFlight& keys_in_flight() {
  static KeysInFlight* keys = new KeysInFlight();  // never destroyed: used until exit
  return *keys;
}

// The seven business refusals the page knows by name, and the code each becomes.
struct OrderKeyRow {
  std::string_view key;
  std::string_view code;
};
constexpr OrderKeyRow kOrderKeys[] = {
    {"seat_required", "order.seat_required"},
    {"no_free_seats", "order.no_free_seats"},
    {"item_not_found", "order.item_not_found"},
    {"minutes_not_enough", "order.minutes_not_enough"},
    {"unknown_file_extension", "order.unknown_file_extension"},
    {"max_file_duration_exceeded", "order.max_file_duration_exceeded"},
    {"organization_subscription_required", "order.organization_subscription_required"},
};

const OrderKeyRow* order_key_row(std::string_view key) {
  for (const OrderKeyRow& row : kOrderKeys) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Processes `code` in the call's target and notes the target first, so a later call knows where
// the order may have gone even when this one's answer was lost.
Status process_in(const Env& env, const std::string& key, const std::string& code,
                  const Target& target) {
  import_orders().set_target(key, code, target);
  Status processed = api::process_order(*env.api, code, target.org_guid, target.folder_guid);
  if (!processed.ok()) return map_process_error(std::move(processed).error());
  return {};
}

// What to do with the order remembered for the key: its code as the answer, or none to create a
// new order.
Result<std::optional<std::string>> reuse_remembered(const Env& env, const std::string& key,
                                                    const Remembered& remembered,
                                                    const Target& target) {
  auto status = api::get_order_processing_status(*env.api, remembered.code);
  if (!status.ok()) {
    if (upload::extract_error_key(status.error()) == "item_not_found") {
      forget_import_order(key);
      return std::optional<std::string>();
    }
    return map_order_error(std::move(status).error());
  }
  switch (upload::retry_plan(status->order_status)) {
    case upload::RetryPlan::StartOver:
      forget_import_order(key);
      return std::optional<std::string>();
    case upload::RetryPlan::AlreadyProcessed:
      // An order that went to another workspace or folder cannot follow the user's new choice:
      // the files get a new order there rather than being answered with the old one.
      if (remembered.target && *remembered.target != target) {
        MK_LOG_INFO(kLog,
                    "order_submit: order {} was processed in another workspace or folder — "
                    "creating a new order",
                    remembered.code);
        return std::optional<std::string>();
      }
      MK_LOG_INFO(kLog, "order_submit: order {} already processed — not resubmitting",
                  remembered.code);
      return std::optional<std::string>(remembered.code);
    case upload::RetryPlan::Resubmit:
      break;
  }
  MK_TRY_STATUS(process_in(env, key, remembered.code, target));
  return std::optional<std::string>(remembered.code);
}

}  // namespace

std::string import_key(const std::vector<OrderFileInput>& files) {
  std::vector<std::string_view> ids;
  ids.reserve(files.size());
  for (const auto& f : files) ids.push_back(f.identifier);
  std::sort(ids.begin(), ids.end());  // std::string_view compares bytes as unsigned char
  std::string key;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) key += '|';
    key += ids[i];
  }
  return key;
}

std::optional<std::string> recent_import_order(std::string_view key) {
  auto found = import_orders().find(key);
  if (!found) return std::nullopt;
  return std::move(found->code);
}

void remember_import_order(const std::string& key, const std::string& order_code) {
  import_orders().put(key, order_code);
}

void forget_import_order(std::string_view key) { import_orders().erase(key); }

std::size_t submits_waiting() { return keys_in_flight().waiting(); }

AppError map_order_error(AppError error) {
  if (error.kind() != AppError::Kind::Api) return error;
  const auto& params = error.api_code().params();
  const auto body = params.find("body");
  if (body == params.end()) return error;
  const nlohmann::json parsed = nlohmann::json::parse(body->second, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return error;
  const auto detail = parsed.find("detail");
  if (detail == parsed.end() || !detail->is_array() || detail->empty()) return error;

  const nlohmann::json* element = nullptr;
  for (const auto& e : *detail) {
    if (e.is_object() && e.contains("key") && e["key"].is_string()) {
      element = &e;
      break;
    }
  }
  if (element == nullptr) return error;
  const std::string key = (*element)["key"].get<std::string>();
  const OrderKeyRow* row = order_key_row(key);
  if (row == nullptr) return error;

  ApiErrorCode code{std::string(row->code)};
  const auto props = element->find("props");
  if (props != element->end() && props->is_object()) {
    for (const auto& [name, value] : props->items()) {
      if (name == "text") continue;
      if (value.is_string()) {
        code.with_param(name, value.get<std::string>());
      } else if (value.is_number()) {
        code.with_param(name, value.dump());
      }
    }
  }
  return AppError::api(std::move(code));
}

AppError map_process_error(AppError error) {
  AppError mapped = map_order_error(std::move(error));
  if (mapped.kind() == AppError::Kind::Api && mapped.api_code().code() == "order.item_not_found") {
    return AppError::api(ApiErrorCode("order.target_not_found"));
  }
  return mapped;
}

Result<std::string> order_submit(const Env& env, const std::vector<OrderFileInput>& files,
                                 const std::string& org_guid,
                                 const std::optional<std::string>& folder_guid) {
  if (!env.api || !env.busy) return AppError::internal("order_submit: no backend client");
  const auto guard = busy::BusyGuard::begin(env.busy, busy::BusyKind::OrderSubmit, kSubmitTtl);
  const std::string key = import_key(files);
  const Target target{org_guid, folder_guid};
  // One submission per set of files at a time; the claim is released on every path.
  const auto claim = keys_in_flight().claim(key);

  if (auto remembered = import_orders().find(key)) {
    MK_TRY(auto reused, reuse_remembered(env, key, *remembered, target));
    if (reused) return std::move(*reused);
  }

  api::models::CreateOrderRequest request;
  request.files.reserve(files.size());
  for (const auto& f : files) {
    request.files.push_back(api::models::OrderFile{
        .language = f.language,
        .speakers_count = f.speakers_count,
        .denoiser = f.denoiser,
        .filename = f.filename,
        .identifier = f.identifier,
        .recording_session_id = std::nullopt,
    });
  }
  auto created = api::create_order(*env.api, request);
  if (!created.ok()) return map_order_error(std::move(created).error());
  const std::string code = std::move(created).value();
  // Remembered before the attach: every later failure leaves it for the next call to reuse.
  remember_import_order(key, code);

  auto attached = api::attach_order(*env.api, code);
  if (!attached.ok()) return map_order_error(std::move(attached).error());

  MK_TRY_STATUS(process_in(env, key, code, target));
  return code;
}

Result<api::models::EstimateDurationResponse> order_estimate_duration(
    const Env& env, const std::vector<std::string>& identifiers) {
  if (!env.api) return AppError::internal("order_estimate_duration: no backend client");
  api::models::EstimateDurationRequest request;
  request.files.reserve(identifiers.size());
  for (const auto& id : identifiers) request.files.push_back({id});
  return api::estimate_order_duration(*env.api, request);
}

}  // namespace mk::commands::order
