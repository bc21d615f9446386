// api/redact.hpp: card data and e-mail addresses kept out of log lines, and texts from the page
// kept to one log line.
//
// Backend replies that fail to read are logged for diagnosis; the billing ones can carry a card's
// first and last digits, its expiry and the payer's e-mail address. Everything written to the log
// from such a reply goes through these two functions first.
//
//   MK_LOG_WARN(kLog, "{}: parse failed: {}", label, mask_reader_message(error.text()));
//   MK_LOG_DEBUG(kLog, "{}: body={}", label, mask_personal(body));
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace mk::api {

// `text` (made valid UTF-8 first, bad bytes as U+FFFD) with personal data replaced by "***".
// When the text is one JSON value: the values of the keys "first6", "last4", "expiry_month",
// "expiry_year", "email" and "billing_email" at any depth become the string "***", and every
// e-mail address inside any other string value becomes ***; the layout is kept. Any other text
// (cut short, not JSON): e-mail addresses, runs of 4 or more digits and the values after those
// keys. Masks rather more than less: an amount of four digits in such text goes too.
std::string mask_personal(std::string_view text);

// The JSON reader's message with the value it quotes masked: "invalid type: string \"4242\",
// expected u32" gives "invalid type: string \"***\", expected u32"; likewise the value of
// "invalid value: integer `...`" and "unknown variant `...`". Other messages (a missing or
// repeated field, a syntax fault) and the place after them are kept.
std::string mask_reader_message(std::string_view message);

// A text from the page written bare into a log line: control characters escaped ("\u{a}" for a
// line feed), so the line stays one record.
std::string one_line(std::string_view text);

}  // namespace mk::api
