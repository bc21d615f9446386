// The tool errors: what each application error becomes, the codes, and the messages in the
// table's two languages (any other reads Russian) with their one placeholder filled.
#include "mcp/errors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mk::mcp::errors {
namespace {

using std::string;

// Builds an HTTP failure as an API error with the code api.http_error. Each pair becomes one
// parameter, in the order given, so status and body can be left out to test their absence.
AppError http(std::vector<std::pair<string, string>> params) {
  ApiErrorCode code("api.http_error");
  for (auto& [k, v] : params) code.with_param(k, v);
  return AppError::api(std::move(code));
}

// ToolError::from keeps the retry seconds of a rate limit. It detects 404 from the first three
// characters of status only, so "4040" still means not found while "40" does not. A missing status
// becomes server(""). From an access-expired code it keeps only "until". Any other API code passes
// through as other with its parameters dropped. Non-API errors become other with their message,
// and internal errors carry the message alone.
TEST(ToolErrorFrom, EveryApplicationError) {
  struct Row {
    const char* name;
    AppError error;
    ToolError expected;
  };
  const Row rows[] = {
      {"unauthorized", AppError::unauthorized(), ToolError::not_signed_in()},
      {"network timeout", AppError::network(NetworkErrorKind::Timeout), ToolError::network()},
      {"network no connection", AppError::network(NetworkErrorKind::NoConnection),
       ToolError::network()},
      {"rate limited keeps its seconds", AppError::rate_limited(30), ToolError::server_busy(30)},
      {"404", http({{"status", "404"}, {"body", "{}"}}), ToolError::not_found()},
      {"the 404 test reads three characters", http({{"status", "4040"}}), ToolError::not_found()},
      {"500", http({{"status", "500"}, {"body", "oops"}}), ToolError::server("500")},
      {"40 is not 404", http({{"status", "40"}}), ToolError::server("40")},
      {"no status", http({{"body", "x"}}), ToolError::server("")},
      {"access expired with until",
       AppError::api(ApiErrorCode("conferences.access_expired")
                         .with_param("until", "2026-01-31")
                         .with_param("days", "3")),
       ToolError::access_expired("2026-01-31")},
      {"access expired without until", AppError::api(ApiErrorCode("conferences.access_expired")),
       ToolError::access_expired("")},
      {"an area's own code, parameters dropped",
       AppError::api(ApiErrorCode("folder_not_found").with_param("k", "v")),
       ToolError::other("folder_not_found")},
      {"a subscription code", AppError::api(ApiErrorCode("subscription.seat_required")),
       ToolError::other("subscription.seat_required")},
      {"audio", AppError::audio("no device"), ToolError::other("Audio error: no device")},
      {"file too large", AppError::file_too_large(), ToolError::other("File too large")},
      {"duration exceeded", AppError::duration_exceeded(), ToolError::other("Duration exceeded")},
      {"permission denied", AppError::permission_denied("mic"),
       ToolError::other("Permission denied: mic")},
      {"internal is its message alone", AppError::internal("Parse error: eof"),
       ToolError::other("Parse error: eof")},
  };
  // ToolError is compared whole with EXPECT_EQ, so the variant and its parameter must both match.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ToolError::from(r.error), r.expected);
  }
}

// Each variant has its own code string, and these rows pin all thirteen. The code does not depend
// on the parameter.
TEST(ToolErrorCode, OnePerVariant) {
  const std::pair<ToolError, const char*> rows[] = {
      {ToolError::not_signed_in(), "not_signed_in"},
      {ToolError::plan_no_mcp("Pro"), "plan_no_mcp"},
      {ToolError::no_seat("W"), "no_seat"},
      {ToolError::subscription_required("W"), "subscription_required"},
      {ToolError::rate_limited(), "rate_limited"},
      {ToolError::workspace_required(), "workspace_required"},
      {ToolError::access_expired("d"), "access_expired"},
      {ToolError::not_found(), "not_found"},
      {ToolError::unknown_client(), "unknown_client"},
      {ToolError::server("500"), "server"},
      {ToolError::network(), "network"},
      {ToolError::server_busy(1), "server_busy"},
      {ToolError::other("x"), "other"},
  };
  // Structured bindings split each pair. The code string also names the trace, so a failure shows
  // which variant broke.
  for (const auto& [error, code] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(error.code(), code);
  }
}

// text(lang) has messages for "en" and "ru". Any other language, including the empty string, gets
// the Russian text. The single placeholder is filled verbatim: a parameter holding braces is not
// expanded again, an empty parameter leaves an empty gap, and server_busy prints even the largest
// u64 in decimal. other returns its own text in every language, empty included.
TEST(ToolErrorText, InEachLanguage) {
  struct Row {
    const char* name;
    ToolError error;
    const char* lang;
    const char* expected;
  };
  const Row rows[] = {
      {"rate limited, en", ToolError::rate_limited(), "en",
       "Too many requests. Wait a minute and try again"},
      {"rate limited, ru", ToolError::rate_limited(), "ru",
       "Слишком много запросов. Подождите минуту и повторите"},
      {"another language reads Russian", ToolError::rate_limited(), "de",
       "Слишком много запросов. Подождите минуту и повторите"},
      {"an empty language reads Russian", ToolError::not_found(), "",
       "Запись не найдена или недоступна"},
      {"not found, en", ToolError::not_found(), "en", "Recording not found or unavailable"},
      {"not signed in, de", ToolError::not_signed_in(), "de",
       "Войдите в Mirekoda Recorder, чтобы агент получил доступ к записям"},
      {"unknown client, en", ToolError::unknown_client(), "en",
       "This client token was revoked. Create a new client in the app"},
      {"workspace required, en", ToolError::workspace_required(), "en",
       "Pass workspace_id: call list_workspaces first"},
      {"network, ru", ToolError::network(), "ru",
       "Нет связи с сервером Mirekoda. Проверьте соединение и повторите"},
      {"server busy, seconds in decimal", ToolError::server_busy(30), "en",
       "Mirekoda asks to wait 30 s before retrying"},
      {"server busy, ru", ToolError::server_busy(0), "ru",
       "Сервер Mirekoda просит подождать 0 с перед повтором"},
      {"server busy, the largest count", ToolError::server_busy(18446744073709551615ULL), "de",
       "Сервер Mirekoda просит подождать 18446744073709551615 с перед повтором"},
      {"server status", ToolError::server("500"), "en",
       "The Mirekoda server returned an error (code 500). Try again later"},
      {"server without status keeps an empty place", ToolError::server(""), "en",
       "The Mirekoda server returned an error (code ). Try again later"},
      {"plan", ToolError::plan_no_mcp("Pro"), "ru",
       "MCP недоступен на тарифе Pro. Смените тариф в приложении"},
      {"plan, en", ToolError::plan_no_mcp("Free"), "en",
       "MCP is not available on the Free plan. Change the plan in the app"},
      {"no seat", ToolError::no_seat("Personal"), "en",
       "You have no seat in the Personal workspace. Ask the owner to assign one"},
      {"subscription required", ToolError::subscription_required("Команда"), "ru",
       "В пространстве Команда нет подписки Mirekoda для компьютера. Оформите тариф в приложении"},
      {"subscription required, en", ToolError::subscription_required("org-1"), "en",
       "The org-1 workspace has no Mirekoda desktop subscription. Activate a plan in the app"},
      {"access expired puts the date unchanged", ToolError::access_expired("2026-01-31T10:00:00Z"),
       "en",
       "Access to this recording is closed by the plan since 2026-01-31T10:00:00Z. Change the plan "
       "in the app and it opens again"},
      {"access expired without until", ToolError::access_expired(""), "ru",
       "Доступ к записи закрыт тарифом с . Смените тариф в приложении, и запись откроется"},
      {"a parameter holding a placeholder stays as it is", ToolError::no_seat("{{workspace}}"),
       "en", "You have no seat in the {{workspace}} workspace. Ask the owner to assign one"},
      {"another variant's placeholder is not filled", ToolError::plan_no_mcp("{{workspace}} x"),
       "en", "MCP is not available on the {{workspace}} x plan. Change the plan in the app"},
      {"other is its own text in English", ToolError::other("folder_not_found"), "en",
       "folder_not_found"},
      {"other is its own text in Russian", ToolError::other("File too large"), "ru",
       "File too large"},
      {"other may be empty", ToolError::other(""), "en", ""},
  };
  // Each row names its language explicitly, so the fallback rows are exercised by the same call as
  // the two known languages.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.error.text(r.lang), r.expected);
  }
}

// Every variant but Other has its message in both languages: none falls back to the key.
TEST(ToolErrorText, NoMissingKeys) {
  // Twelve variants, all but other, whose text is its own parameter rather than an entry in the
  // table.
  const ToolError all[] = {
      ToolError::not_signed_in(),     ToolError::plan_no_mcp("p"),
      ToolError::no_seat("w"),        ToolError::subscription_required("w"),
      ToolError::rate_limited(),      ToolError::workspace_required(),
      ToolError::access_expired("u"), ToolError::not_found(),
      ToolError::unknown_client(),    ToolError::server("500"),
      ToolError::network(),           ToolError::server_busy(5),
  };
  for (const auto& e : all) {
    // Only the two languages of the table are tried, because every other language reads Russian.
    for (const char* lang : {"ru", "en"}) {
      SCOPED_TRACE(std::string(e.code()) + " " + lang);
      const string text = e.text(lang);
      // A missing entry comes back as its key in square brackets, as errors.other shows below, so
      // a leading "[" means the key is missing.
      EXPECT_FALSE(text.starts_with("[")) << text;
      // A leftover "{{" would mean the placeholder went unfilled. The parameters used here hold no
      // braces, so any "{{" would come from the template itself.
      EXPECT_EQ(text.find("{{"), string::npos) << text;
    }
  }
}

// Transcript labels live in the same table.
TEST(McpTexts, TranscriptLabels) {
  struct Row {
    const char* key;
    const char* lang;
    const char* expected;
  };
  // lookup returns the template as stored: "{{id}}" stays unfilled, "de" falls back to Russian,
  // and the key errors.other, which has no entry, comes back in brackets.
  const Row rows[] = {
      {"transcript.speakers", "ru", "Спикеры"},
      {"transcript.speakers", "en", "Speakers"},
      {"transcript.minutes", "en", "min"},
      {"transcript.minutes", "de", "мин"},
      {"transcript.unknown_speaker", "ru", "Спикер {{id}}"},
      {"transcript.unknown_speaker", "en", "Speaker {{id}}"},
      {"errors.other", "en", "[errors.other]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " " + r.lang);
    // The lookup goes straight to the MCP table, without a ToolError, to check the labels the
    // transcript text uses.
    EXPECT_EQ(i18n::lookup(i18n::MCP_TABLES, r.lang, r.key), r.expected);
  }
}

}  // namespace
}  // namespace mk::mcp::errors
