/*
 * Parses the two compiled-in JSON texts of each table into documents and answers dotted-key
 * lookups against them. build_tables sends each text through parse_document, which passes any
 * parse failure to crash::panic along with the table name and locale. BuiltInTable::get runs
 * build_tables once behind its once_flag and keeps the result on the heap. lookup picks the
 * requested document, falls back to the Russian one, and walks the key with pointer. A key found
 * in neither document comes back in square brackets.
 */
#include "core/i18n.hpp"

#include <fmt/format.h>

#include "core/crash.hpp"

namespace mk::i18n {
namespace {

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const nlohmann::json::exception& e) {
  // The reader's text is like "[json.exception.parse_error.101] parse error at ...": everything up
  // to and including the first "] " is dropped.
  std::string_view what = e.what();
  // Only a leading tag is stripped; a message without '[' first, or without a "] " after it, is
  // returned whole.
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
  }
  return std::string(what);
}

nlohmann::json parse_document(std::string_view text, std::string_view name,
                              std::string_view locale) {
  // Exceptions are turned on here, so a malformed document raises an exception rather than
  // producing a discarded value.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The message carries the table name and locale, so "tray.json (en) invalid: ..." shows which
    // of the four compiled texts is broken.
    crash::panic(fmt::format("{} ({}) invalid: {}", name, locale, reader_message(e)));
  }
}

}  // namespace

Table build_tables(std::string_view ru_json, std::string_view en_json, std::string_view name) {
  Table table;
  // The Russian document must be present, because lookup panics without it and uses it as the
  // fallback for every unknown code.
  table.emplace("ru", parse_document(ru_json, name, "ru"));
  table.emplace("en", parse_document(en_json, name, "en"));
  return table;
}

// Walks one dot-separated segment per loop turn; the final segment is the one left when no dot
// remains.
std::optional<std::string> pointer(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* node = &doc;
  for (;;) {
    // For "status.cooldown" the first turn takes "status" and the second takes "cooldown"; "a..b"
    // yields an empty middle segment, which is looked up as a member named "".
    const auto dot = key.find('.');
    const std::string_view segment = key.substr(0, dot);
    // Checked before each step, so a key that runs past a leaf (such as "quit.x", where "quit" is
    // a string) gives nothing instead of failing.
    if (!node->is_object()) return std::nullopt;
    const auto member = node->find(segment);
    if (member == node->end()) return std::nullopt;
    node = &*member;
    // Only the last segment ends the loop; otherwise the key loses the segment and its dot, and
    // the walk goes one level deeper.
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  // A key that stops at an object ("status") or at a non-string leaf gives nothing, just like a
  // missing key.
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

std::string lookup(const Table& table, std::string_view locale, std::string_view key) {
  const auto ru = table.find("ru");
  // Russian is both the default for unknown codes and the second try, so a table without it cannot
  // answer.
  if (ru == table.end()) crash::panic("ru locale always present");
  const auto requested = table.find(locale);
  // The match is exact: "de" or "EN" reads the Russian document.
  const nlohmann::json& doc = requested != table.end() ? requested->second : ru->second;
  if (auto text = pointer(doc, key)) return *std::move(text);
  // For "en", a key that only the Russian document holds still gets a text. For an unknown code
  // this second lookup repeats the first one.
  if (auto text = pointer(ru->second, key)) return *std::move(text);
  // The last resort: "status.nope" in any locale comes back as "[status.nope]".
  return fmt::format("[{}]", key);
}

const Table& BuiltInTable::get() const {
  // Built once and never freed, so late readers during shutdown still find it.
  std::call_once(once_, [this] { table_ = new Table(build_tables(ru_json_, en_json_, name_)); });
  // table_ is written only inside call_once, and call_once orders that write before every caller
  // that returns from it, so the read needs no lock.
  return *table_;
}

// ---- the built-in documents ----
namespace {

// The two tray documents share one key tree, so a key present in one is present in the other.
// Placeholders like {{min}} and {{name}} are left for callers to replace.
constexpr std::string_view kTrayRu = R"json({
  "show_window": "Открыть окно",
  "quit": "Выход",
  "auth_required": "Не авторизован",
  "tooltip_base": "Mirekoda Recorder",
  "status": {
    "recording": "Идёт запись",
    "paused": "На паузе",
    "ready": "Готов к записи",
    "cooldown": "Запись через {{min}} мин"
  },
  "actions": {
    "stop": "Остановить запись",
    "start": "Начать запись",
    "subscribe": "Оформить подписку"
  },
  "menu": {
    "about": "О программе {{name}}",
    "hide": "Скрыть {{name}}",
    "hide_others": "Скрыть остальные",
    "show_all": "Показать все",
    "quit": "Завершить {{name}}",
    "edit": "Правка",
    "undo": "Отменить",
    "redo": "Повторить",
    "cut": "Вырезать",
    "copy": "Скопировать",
    "paste": "Вставить",
    "select_all": "Выбрать все"
  },
  "quit_confirm": {
    "title": "Выход из Mirekoda Recorder",
    "recording": "Идёт запись. Остановить её и выйти?\n\nЗапись сохранится на этом компьютере — отправить её на обработку можно будет при следующем запуске.",
    "uploading": "Запись ещё отправляется на сервер. Если выйти сейчас, отправка прервётся — продолжить её можно будет при следующем запуске.\n\nВыйти?",
    "confirm": "Выйти",
    "cancel": "Остаться"
  },
  "notify": {
    "ready_title": "Расшифровка готова",
    "minutes_short": "мин",
    "failed_title": "Запись не обработана",
    "failed_body": "откройте приложение, чтобы посмотреть причину",
    "failed_minutes": "не хватает минут. Откройте приложение, чтобы повторить"
  }
})json";

constexpr std::string_view kTrayEn = R"json({
  "show_window": "Open window",
  "quit": "Quit",
  "auth_required": "Not signed in",
  "tooltip_base": "Mirekoda Recorder",
  "status": {
    "recording": "Recording",
    "paused": "Paused",
    "ready": "Ready to record",
    "cooldown": "Recording in {{min}} min"
  },
  "actions": {
    "stop": "Stop recording",
    "start": "Start recording",
    "subscribe": "Subscribe"
  },
  "menu": {
    "about": "About {{name}}",
    "hide": "Hide {{name}}",
    "hide_others": "Hide Others",
    "show_all": "Show All",
    "quit": "Quit {{name}}",
    "edit": "Edit",
    "undo": "Undo",
    "redo": "Redo",
    "cut": "Cut",
    "copy": "Copy",
    "paste": "Paste",
    "select_all": "Select All"
  },
  "quit_confirm": {
    "title": "Quit Mirekoda Recorder",
    "recording": "A recording is in progress. Stop it and quit?\n\nThe recording will be saved on this computer — you can send it for processing next time you open the app.",
    "uploading": "A recording is still being uploaded. If you quit now, the upload will be interrupted — you can resume it next time you open the app.\n\nQuit?",
    "confirm": "Quit",
    "cancel": "Stay"
  },
  "notify": {
    "ready_title": "Transcript is ready",
    "minutes_short": "min",
    "failed_title": "Recording wasn’t processed",
    "failed_body": "open the app to see why",
    "failed_minutes": "not enough minutes. Open the app to retry"
  }
})json";

// The MCP documents also share one key tree; their placeholders ({{plan}}, {{workspace}},
// {{until}}, {{status}}, {{seconds}}, {{id}}) are left for callers to replace.
constexpr std::string_view kMcpRu = R"json({
  "errors": {
    "not_signed_in": "Войдите в Mirekoda Recorder, чтобы агент получил доступ к записям",
    "plan_no_mcp": "MCP недоступен на тарифе {{plan}}. Смените тариф в приложении",
    "no_seat": "В пространстве {{workspace}} у вас нет места. Попросите владельца выдать место",
    "subscription_required": "В пространстве {{workspace}} нет подписки Mirekoda для компьютера. Оформите тариф в приложении",
    "rate_limited": "Слишком много запросов. Подождите минуту и повторите",
    "workspace_required": "Укажите workspace_id: вызовите list_workspaces",
    "access_expired": "Доступ к записи закрыт тарифом с {{until}}. Смените тариф в приложении, и запись откроется",
    "not_found": "Запись не найдена или недоступна",
    "unknown_client": "Токен клиента отозван. Создайте нового клиента в приложении",
    "server": "Сервер Mirekoda ответил ошибкой (код {{status}}). Попробуйте позже",
    "network": "Нет связи с сервером Mirekoda. Проверьте соединение и повторите",
    "server_busy": "Сервер Mirekoda просит подождать {{seconds}} с перед повтором"
  },
  "transcript": {
    "speakers": "Спикеры",
    "minutes": "мин",
    "unknown_speaker": "Спикер {{id}}"
  }
})json";

constexpr std::string_view kMcpEn = R"json({
  "errors": {
    "not_signed_in": "Sign in to Mirekoda Recorder so the agent can access your recordings",
    "plan_no_mcp": "MCP is not available on the {{plan}} plan. Change the plan in the app",
    "no_seat": "You have no seat in the {{workspace}} workspace. Ask the owner to assign one",
    "subscription_required": "The {{workspace}} workspace has no Mirekoda desktop subscription. Activate a plan in the app",
    "rate_limited": "Too many requests. Wait a minute and try again",
    "workspace_required": "Pass workspace_id: call list_workspaces first",
    "access_expired": "Access to this recording is closed by the plan since {{until}}. Change the plan in the app and it opens again",
    "not_found": "Recording not found or unavailable",
    "unknown_client": "This client token was revoked. Create a new client in the app",
    "server": "The Mirekoda server returned an error (code {{status}}). Try again later",
    "network": "Cannot reach the Mirekoda server. Check the connection and retry",
    "server_busy": "Mirekoda asks to wait {{seconds}} s before retrying"
  },
  "transcript": {
    "speakers": "Speakers",
    "minutes": "min",
    "unknown_speaker": "Speaker {{id}}"
  }
})json";

}  // namespace

// constinit with the constexpr constructor makes both objects constant-initialized, so they exist
// before any dynamic initializer runs and get() works even when called from another file's static
// setup.
constinit const BuiltInTable TRAY_TABLES{"tray.json", kTrayRu, kTrayEn};
constinit const BuiltInTable MCP_TABLES{"mcp.json", kMcpRu, kMcpEn};

}  // namespace mk::i18n
