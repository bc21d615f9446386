// Importing media files, end to end: the real program under a private Xvfb, D-Bus session and
// Secret Service, against the backend test server. The test process opens a window of its own on
// the same X display and drags real files from it onto the program's main window, with the
// pointer moved through the X test extension, as a file manager would. A small video and an audio
// file go through the pre-check (the real ffprobe), the video's sound is extracted (the real
// ffmpeg), both are uploaded in chunks, their length estimated, and one order is submitted for
// them; a text file named .mp3 is refused before anything is sent.
//
// Everything is waited for through the page and the backend's state, with generous overall
// limits; nothing depends on how fast the machine runs.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"
#include "support/drag_source.hpp"
#include "support/temp_dir.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEstimatePath = "/conference_order/estimate_duration";
// The private desktop's screen (support/xvfb.hpp).
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// The import screen: its rows (`rows()`, each with its file's status in data-status), its
// start button, and `watch()`, which from the moment it runs collects every status a row took and
// every passing text the screen showed (`seen()`), so states that pass quickly are not missed.
constexpr const char* kImportHelpers = R"js(
const text = () => document.body.innerText;
const rows = () => [...document.querySelectorAll('[data-testid="import-row"]')];
const statuses = () => rows().map((r) => r.dataset.status);
const stateOf = (name) => rows().find((r) => r.textContent.includes(name))
    ?.querySelector('[data-testid="import-state"]')?.textContent.trim() ?? null;
const startButton = () => document.querySelector('[data-testid="import-submit"]');
const kTexts = ['Отпустите файлы', 'Файлы будут добавлены в очередь', 'идёт загрузка…',
                'оцениваем длительность…'];
const watch = () => {
  window.__importSeen = new Set();
  const look = () => {
    const now = document.body.textContent;
    for (const s of kTexts) if (now.includes(s)) window.__importSeen.add(s);
    for (const s of statuses()) window.__importSeen.add('status:' + s);
  };
  look();
  window.__importObserver?.disconnect();
  window.__importObserver = new MutationObserver(look);
  window.__importObserver.observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true });
};
const seen = () => [...(window.__importSeen ?? [])];
)js";

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// The value of a query parameter in a request target ("/p?a=1&b=2"), undecoded.
std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::size_t from = q + 1;
  while (from < target.size()) {
    const std::size_t to = std::min(target.find('&', from), target.size());
    const std::string pair = target.substr(from, to - from);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    from = to + 1;
  }
  return {};
}

bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !g_ascii_isxdigit(s[i])) return false;
  }
  return true;
}

class ImportEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EndToEnd::SetUp());
    if (IsSkipped()) return;
    ffmpeg_ = find_program("ffmpeg").value_or(fs::path());
    ffprobe_ = find_program("ffprobe").value_or(fs::path());
    if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    {
      DragSource probe(desktop_->xvfb().display());
      if (!probe.ok()) GTEST_SKIP() << "no drag source: " << probe.problem();
    }
    media_ = desktop_->root() / "Медиа";
    fs::create_directories(media_);
  }

  json page(const std::string& script) { return run(std::string(kImportHelpers) + script); }
  ::testing::AssertionResult page_holds(const std::string& condition,
                                        std::chrono::milliseconds timeout = 60s) {
    return wait_for("(() => { " + std::string(kImportHelpers) + " return " + condition + "; })()",
                    timeout);
  }

  // Runs the system's ffmpeg with `args` to its end; whether it succeeded.
  ::testing::AssertionResult ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
    auto status = run_to_end(ffmpeg_, args, 120s);
    if (!status.ok()) return ::testing::AssertionFailure() << status.error().message();
    if (status.value() != 0) return ::testing::AssertionFailure() << "ffmpeg ended " << *status;
    return ::testing::AssertionSuccess();
  }

  // The kinds of streams ("audio", "video") in `file`, as ffprobe lists them.
  std::vector<std::string> stream_kinds(const fs::path& file) {
    const fs::path out = desktop_->root() / "probe.json";
    std::vector<std::string> kinds;
    auto status = run_to_end(ffprobe_,
                             {"-v", "error", "-show_entries", "stream=codec_type", "-of", "json",
                              "-o", out.string(), file.string()},
                             60s);
    if (!status.ok() || status.value() != 0) return kinds;
    const json probed = json::parse(read_text(out), nullptr, false);
    if (probed.is_discarded()) return kinds;
    for (const auto& s : probed.value("streams", json::array())) {
      kinds.push_back(s.value("codec_type", std::string()));
    }
    return kinds;
  }

  // From the main layout to the import screen, through the upload button of the welcome screen
  // or, when the welcome screen is not shown, of the local drafts.
  void open_import(const std::string& shots) {
    ASSERT_TRUE(wait_for(
        "present('[data-testid=\"welcome\"]') || (present('[data-testid=\"nav-local\"]') && "
        "!present('[data-testid=\"welcome-loading\"]'))",
        60s));
    if (run("return present('[data-testid=\"welcome\"]')") == json(true)) {
      run("[...need('[data-testid=\"welcome\"]').querySelectorAll('button')]"
          ".find((b) => b.textContent.trim() === 'Загрузить файл').click(); return null;");
    } else {
      run("need('[data-testid=\"nav-local\"]').click(); return null;");
      ASSERT_TRUE(wait_for("present('[data-scope=\"local\"] .mk-draft-head-actions')"));
      run("[...need('[data-scope=\"local\"] .mk-draft-head-actions').querySelectorAll('button')]"
          ".find((b) => b.textContent.trim() === 'Загрузить файл').click(); return null;");
    }
    ASSERT_TRUE(page_holds("text().includes('Загрузить записи')"));
    ASSERT_TRUE(page_holds("text().includes('Перетащите файлы сюда')"));
    page("watch(); return null;");
    screenshot(shots + "empty");
  }

  // Drops `files` on the middle of the program's main window from a window of this process,
  // with a screenshot "<shots>drag-over" while they are held over it.
  void drop(const std::vector<fs::path>& files, const std::string& shots) {
    DragSource source(desktop_->xvfb().display());
    ASSERT_TRUE(source.ok()) << source.problem();
    const auto window = source.top_level_of(program_->pid());
    ASSERT_TRUE(window.has_value()) << "the program shows no window";
    // The source goes beside the program's window where the screen leaves room; the drop point
    // is the window's middle, never under the source.
    constexpr int kSize = 150;
    RootPoint at{20, 100};
    if (window->x + window->width + kSize + 20 <= kScreenWidth) {
      at = {window->x + window->width + 10, window->y + 10};
    } else if (window->x >= kSize + 20) {
      at = {window->x - kSize - 10, window->y + 10};
    } else if (window->y + window->height + kSize + 20 <= kScreenHeight) {
      at = {window->x + 10, window->y + window->height + 10};
    }
    std::vector<std::string> uris;
    for (const auto& f : files) uris.push_back(file_uri(f));
    source.show(uris, at, kSize);
    ASSERT_TRUE(source.wait_shown().has_value()) << "the drag source never showed";
    const bool held = source.hold_over(window->centre(), /*until_accepted=*/true);
    if (held) screenshot(shots + "drag-over");
    ASSERT_TRUE(source.release()) << "the drag did not end";
    ASSERT_TRUE(held) << "the program's window did not accept the files";
    EXPECT_TRUE(source.dropped()) << "the program did not take the drop";
  }

  // Every scratch folder "upload_extract" below the desktop (the program's data folder holds
  // one once it has extracted something).
  std::vector<fs::path> scratch_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(desktop_->root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && it->path().filename() == "upload_extract") out.push_back(*it);
    }
    return out;
  }

  // The resumable identifiers that chunk requests named, in the order they first came.
  std::vector<std::string> uploaded_identifiers() const {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests()) {
      if (r.path != kChunkPath || r.method != "GET") continue;
      const std::string id = query_value(r.target, "resumableIdentifier");
      if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  }

  fs::path ffmpeg_;
  fs::path ffprobe_;
  fs::path media_;
};

// A video and an audio file dropped together: the video's sound is extracted and sent in its
// place, both reach the backend once under the identifiers the page made, the backend estimates
// them, and "Начать обработку" makes one order of both in the user's own workspace.
TEST_F(ImportEndToEnd, DroppedVideoAndAudioAreUploadedEstimatedAndOrderedTogether) {
  // A few seconds of test picture with a tone, and a tone alone; a name with spaces and Cyrillic
  // letters, as the file manager's URI gives it percent-encoded.
  const fs::path video = media_ / "Созвон с клиентом.mp4";
  const fs::path audio = media_ / "tone.mp3";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=4", "-f", "lavfi",
                      "-i", "sine=frequency=440:duration=4", "-c:v", "mpeg4", "-c:a", "aac",
                      "-shortest", video.string()}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:duration=3", "-c:a", "libmp3lame",
                      audio.string()}));
  ASSERT_EQ(stream_kinds(video), (std::vector<std::string>{"video", "audio"}));
  const std::string audio_bytes = read_text(audio);

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("import-"));
  ASSERT_NO_FATAL_FAILURE(open_import("import-"));
  ASSERT_NO_FATAL_FAILURE(drop({video, audio}, "import-"));

  // Both rows, then everything settled: both uploaded, the estimate in, the button ready.
  ASSERT_TRUE(page_holds("rows().length === 2"));
  screenshot("import-queue");
  ASSERT_TRUE(page_holds("statuses().every((s) => s === 'done')", 240s))
      << page("return statuses();").dump();
  screenshot("import-uploaded");
  EXPECT_EQ(page("return need('[data-testid=\"import-count\"]').textContent.trim();"),
            json("2/2 файлов загружено"));
  // The estimate gives each row the backend's duration.
  ASSERT_TRUE(
      page_holds("rows().every((r) => r.querySelector('[data-testid=\"import-state\"]')"
                 "?.textContent.trim().startsWith('~'))",
                 120s));
  ASSERT_TRUE(page_holds("startButton() !== null && !startButton().disabled", 120s));
  screenshot("import-ready");
  // What the screen went through on the way: the held files, the check, the extraction of the
  // video's sound, the uploads.
  const json states = page("return seen();");
  for (const char* state :
       {"Отпустите файлы", "status:pre_checking", "status:extracting", "status:uploading"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), json(state)), states.end())
        << "never showed " << state << "; seen: " << states.dump();
  }
  // The video's row names its extracted sound now.
  EXPECT_EQ(page("return rows().some((r) => r.textContent.includes('Созвон с клиентом.mp4'));"),
            json(false))
      << page("return text();");

  // The backend holds both files, each chunk once, under identifiers the page made.
  const auto identifiers = uploaded_identifiers();
  ASSERT_EQ(identifiers.size(), 2u) << json(identifiers).dump();
  std::optional<std::string> audio_held;
  std::optional<std::string> sound_held;
  for (const auto& id : identifiers) {
    EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(backend_.chunk_receipts(id, 1), 1) << id;
    const auto held = backend_.assembled(id);
    ASSERT_TRUE(held.has_value()) << "the backend does not hold all of " << id;
    (*held == audio_bytes ? audio_held : sound_held) = *held;
  }
  ASSERT_TRUE(audio_held.has_value()) << "the audio file was not sent as it is";
  ASSERT_TRUE(sound_held.has_value());
  // The video went up as its sound alone.
  EXPECT_LT(sound_held->size(), fs::file_size(video));
  const fs::path sound = desktop_->root() / "held-sound";
  write_text(sound, *sound_held);
  EXPECT_EQ(stream_kinds(sound), (std::vector<std::string>{"audio"}));

  // The estimate asked about exactly those files.
  std::set<std::string> estimated;
  for (const auto& r : backend_.requests()) {
    if (r.path != kEstimatePath) continue;
    const json body = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << r.body;
    for (const auto& f : body.value("files", json::array())) {
      estimated.insert(f.value("identifier", std::string()));
    }
  }
  EXPECT_EQ(estimated, std::set<std::string>(identifiers.begin(), identifiers.end()));

  // Sent: one order of both files, processed in the user's own workspace.
  page("startButton().click(); return null;");
  ASSERT_TRUE(page_holds("text().includes('Отправлено на обработку')", 120s));
  screenshot("import-submitted");
  const auto orders = backend_.orders();
  ASSERT_EQ(orders.size(), 1u);
  const auto creates = backend_.create_requests();
  ASSERT_EQ(creates.size(), 1u);
  const json order = json::parse(creates.front(), nullptr, false);
  ASSERT_FALSE(order.is_discarded()) << creates.front();
  std::set<std::string> ordered;
  std::set<std::string> names;
  for (const auto& f : order.value("files", json::array())) {
    ordered.insert(f.value("identifier", std::string()));
    names.insert(f.value("filename", std::string()));
    EXPECT_EQ(f.value("language", std::string()), "auto") << f.dump();
  }
  EXPECT_EQ(ordered, std::set<std::string>(identifiers.begin(), identifiers.end()));
  // The video is ordered under its sound's name, which keeps the video's own.
  ASSERT_EQ(names.size(), 2u) << order.dump();
  EXPECT_EQ(names.count("tone.mp3"), 1u) << order.dump();
  names.erase("tone.mp3");
  const std::string sound_name = names.empty() ? std::string() : *names.begin();
  EXPECT_TRUE(sound_name.starts_with("Созвон с клиентом.")) << sound_name;
  EXPECT_NE(sound_name, "Созвон с клиентом.mp4");
  EXPECT_EQ(backend_.process_calls(orders.front()), 1);
  EXPECT_EQ(backend_.process_targets(orders.front()),
            (std::vector<FakeBackend::ProcessTarget>{
                {.org_guid = "personal-" + std::to_string(demo_), .folder_guid = std::nullopt}}));

  // Nothing is left in the scratch folder, and the picked files are untouched.
  const auto scratch = scratch_folders();
  EXPECT_FALSE(scratch.empty()) << "no scratch folder: the sound was not extracted there";
  for (const auto& dir : scratch) {
    EXPECT_TRUE(fs::is_empty(dir)) << dir << " is not empty";
  }
  EXPECT_TRUE(fs::exists(video));
  EXPECT_EQ(read_text(audio), audio_bytes);
}

// A text file named .mp3 passes the extension filter but not the probe: its row says
// "не распознан", and nothing is uploaded, estimated or ordered.
TEST_F(ImportEndToEnd, AFileThatIsNotMediaIsRejectedAndNothingIsSent) {
  const fs::path notes = media_ / "notes.mp3";
  {
    std::ofstream out(notes, std::ios::binary);
    for (int i = 0; i < 200; ++i) out << "Это заметки о встрече, а не звук. Строка " << i << "\n";
  }
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("import-not-media-"));
  ASSERT_NO_FATAL_FAILURE(open_import("import-not-media-"));
  // Dropped with a file of a kind the screen does not take at all, which is refused by name.
  const fs::path readme = media_ / "readme.txt";
  write_text(readme, "не запись\n");
  ASSERT_NO_FATAL_FAILURE(drop({notes, readme}, "import-not-media-"));
  EXPECT_TRUE(page_holds("text().includes('Формат не поддерживается: readme.txt')"));

  ASSERT_TRUE(page_holds("rows().length === 1 && statuses()[0] === 'rejected_probe'", 120s))
      << page("return statuses();").dump();
  EXPECT_EQ(page("return stateOf('notes.mp3');"), json("не распознан"));
  screenshot("import-not-media");
  EXPECT_EQ(page("return startButton() === null || startButton().disabled;"), json(true));
  EXPECT_EQ(backend_.count(kChunkPath), 0u);
  EXPECT_EQ(backend_.count(kEstimatePath), 0u);
  EXPECT_TRUE(backend_.orders().empty());
  EXPECT_TRUE(fs::exists(notes));
}

}  // namespace
}  // namespace mk::testing
