#include "api/models/subscription.hpp"

#include "api/redact.hpp"
#include "core/logging.hpp"

namespace mk::api::models {
namespace {
constexpr std::string_view kLog = "mirekoda_recorder::api::models";
}  // namespace

void billing_or_none(json::Reader& r, std::optional<Billing>& out) {
  out.reset();
  const nlohmann::json raw = r.read_raw();
  if (raw.is_null()) return;
  // Read from the parsed value: its text has sorted keys and no repeats, and the log shows it.
  const std::string raw_text = raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto billing = json::read_value<Billing>(raw_text);
  if (!billing.ok()) {
    // The block carries card digits and the payer's e-mail address: neither reaches the log.
    MK_LOG_WARN(kLog, "billing parse failed, treating as unavailable: {}; raw={}",
                mask_reader_message(billing.error().message), mask_personal(raw_text));
    return;
  }
  out = std::move(billing).value();
}

void payment_method_or_none(json::Reader& r, std::optional<PaymentMethod>& out) {
  out.reset();
  std::optional<RawMethod> raw;
  json::Codec<std::optional<RawMethod>>::read(r, raw);
  if (!raw) return;
  PaymentMethod method{raw->type.value_or(""), raw->title.value_or(""), std::move(raw->card)};
  if (method.type.empty() && method.title.empty() && !method.card) return;
  out = std::move(method);
}

void card_or_none(json::Reader& r, std::optional<Card>& out) {
  out.reset();
  std::optional<RawCard> raw;
  json::Codec<std::optional<RawCard>>::read(r, raw);
  if (!raw || !raw->last4 || raw->last4->empty()) return;
  out = Card{raw->first6.value_or(""), *raw->last4, raw->card_type.value_or(""),
             raw->expiry_month.value_or(""), raw->expiry_year.value_or("")};
}

}  // namespace mk::api::models
