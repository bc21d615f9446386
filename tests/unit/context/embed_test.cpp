/*
 * Tests the page-embedding tool in four parts: the HTML scan for inline script code, the CSP hash
 * source for script text, the MIME type chosen by extension, and the generator as a whole. The
 * generator is run both as the separate executable, through popen and a shell command, and in
 * process through embed_folder. The EmbedFolder fixture gives each test a fresh temporary folder
 * with dist/assets, which the test fills through write() and which TearDown deletes.
 */
#include "embed_assets/embed.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mk::tools {
namespace {

namespace fs = std::filesystem;

TEST(FindInlineScripts, Rows) {
  struct Row {
    std::string_view name, html;
    std::size_t found;
  };
  // These rows count as inline script: script bodies that are not blank, even with src;
  // on-prefixed event attributes in any case, quoted or not; and javascript: addresses, even with
  // leading space or a tab in the scheme. These do not count: blank bodies under src, data-
  // attributes, a bare on attribute, and text inside comments, title or style. Each script element
  // is one finding, and a missing closing tag still counts.
  const Row rows[] = {
      {"built page", R"(<!doctype html><html><head>
<script type="module" crossorigin src="/assets/main-x.js"></script>
<link rel="modulepreload" crossorigin href="/assets/mount-y.js">
</head><body><div id="root"></div></body></html>)",
       0},
      {"inline script", "<script>alert(1)</script>", 1},
      {"inline module", "<script type=\"module\">import './a.js'</script>", 1},
      {"upper case", "<SCRIPT>alert(1)</SCRIPT>", 1},
      {"empty inline script", "<script></script>", 1},
      {"src with a body", "<script src=\"/a.js\">alert(1)</script>", 1},
      {"src with blank body", "<script src=/a.js>\n  </script>", 0},
      {"event handler", "<button onclick=\"go()\">x</button>", 1},
      {"unquoted event handler", "<img src=x onerror=alert(1)>", 1},
      {"event handler in upper case", "<body ONLOAD='x()'>", 1},
      {"javascript: address", "<a href=\" javascript:alert(1)\">x</a>", 1},
      {"javascript: with a tab in the scheme", "<a href=\"java\tscript:x\">x</a>", 1},
      {"data attribute that looks like a handler", "<div data-onclick=\"x\"></div>", 0},
      {"attribute named on", "<div on=\"x\"></div>", 0},
      {"script in a comment", "<!-- <script>alert(1)</script> -->", 0},
      {"script text inside title", "<title><script>x</script></title>", 0},
      {"style text", "<style>a[onclick]{}</style><script src=a.js></script>", 0},
      {"greater-than inside a quoted value", "<div title=\"a>b\" onclick=\"x\"></div>", 1},
      {"two scripts", "<script>a</script><script>b</script>", 2},
      {"unterminated script", "<script>alert(1)", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the number of findings is compared here; their line and wording are checked in the next
    // test.
    EXPECT_EQ(find_inline_scripts(r.html).size(), r.found);
  }
}

TEST(FindInlineScripts, NamesTheLine) {
  const auto found = find_inline_scripts("<html>\n<head>\n<script>x()</script>\n</head>");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].line, 3u);
  EXPECT_EQ(found[0].what, "<script> without src");
}

TEST(ScriptHash, KnownDigests) {
  // These are the SHA-256 digests of the empty input and of "abc", in Base64 and wrapped in quotes
  // as a CSP source.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 53 characters = 8 for the opening quote and "sha256-", 44 Base64 characters for 32 digest
  // bytes, and 1 closing quote.
  EXPECT_EQ(script_hash_source("abc").size(), 53u);
}

TEST(MimeType, ByExtension) {
  struct Row {
    std::string_view key, mime;
  };
  // Extensions match without regard to case. Only a dot in the last path segment counts, so
  // "/dir.v1/file" has no extension. A missing or unknown extension gives
  // application/octet-stream.
  const Row rows[] = {
      {"/index.html", "text/html"},
      {"/assets/a.js", "text/javascript"},
      {"/assets/A.JS", "text/javascript"},
      {"/assets/a.css", "text/css"},
      {"/assets/f.woff2", "font/woff2"},
      {"/assets/f.woff", "font/woff"},
      {"/icon.svg", "image/svg+xml"},
      {"/noext", "application/octet-stream"},
      {"/dir.v1/file", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(mime_type_for(r.key), r.mime);
  }
}

class EmbedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it must get the string's own buffer; a null return
    // fails the setup.
    std::string tmpl = (fs::temp_directory_path() / "mk-embed-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "dist" / "assets");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& rel, std::string_view text) {
    // Binary mode writes the text's bytes unchanged, with no newline translation.
    std::ofstream(root_ / "dist" / rel, std::ios::binary) << text;
  }
  // Runs the real generator; returns its exit status and what it printed.
  std::pair<int, std::string> run_tool() {
    // 2>&1 folds standard error into the pipe, so the tool's error messages appear in the captured
    // output.
    const std::string cmd = std::string(MK_EMBED_ASSETS_TOOL) + " '" + (root_ / "dist").string() +
                            "' '" + cpp().string() + "' '" + blob().string() + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 256> buf{};
    while (pipe && fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    // pclose returns a wait status. The exit code is taken from it only for a normal exit; a
    // missing pipe or an abnormal end gives -1.
    const int status = pipe ? pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
  fs::path cpp() const { return root_ / "index.cpp"; }
  fs::path blob() const { return root_ / "assets.bin"; }

  fs::path root_;
};

TEST_F(EmbedFolder, RefusesInlineScripts) {
  write("index.html", "<html>\n<script src=\"/assets/a.js\"></script>\n</html>");
  write("overlay.html", "<html>\n<body>\n<script>window.x = 1</script>\n</body>");
  write("assets/a.js", "console.log(1)");
  std::ofstream(cpp()) << "previous";

  const auto [status, output] = run_tool();
  EXPECT_EQ(status, 1);
  // Findings name the file and the 1-based line, then the kind of script in parentheses.
  EXPECT_NE(output.find("overlay.html:3: inline script (<script> without src)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("the pages were not embedded"), std::string::npos) << output;
  // Nothing was written over the previous output.
  std::ifstream in(cpp());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
  EXPECT_FALSE(fs::exists(blob()));
}

TEST_F(EmbedFolder, RefusesAFolderWithoutTheMainPage) {
  write("overlay.html", "<html></html>");
  const auto [status, output] = run_tool();
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("has no index.html"), std::string::npos) << output;
}

TEST_F(EmbedFolder, WritesTheIndexOfAGoodFolder) {
  write("index.html", "<script type=module src=/assets/a.js></script>");
  write("assets/a.js", "console.log(1)");
  write("assets/b.css", "body{}");
  // The in-process call returns its problems; an empty result means the folder was embedded.
  EXPECT_TRUE(embed_folder(root_ / "dist", {.cpp_file = cpp(), .blob_file = blob()}).empty());
  std::ifstream in(cpp());
  const std::string source(std::istreambuf_iterator<char>(in), {});
  // Keys in byte order, and the one script's hash.
  const std::size_t a = source.find("\"/assets/a.js\""), b = source.find("\"/assets/b.css\""),
                    i = source.find("\"/index.html\"");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, i);
  // The generated source must carry the hash of the external script's content, not only the hashes
  // of inline code.
  EXPECT_NE(source.find(script_hash_source("console.log(1)")), std::string::npos);
  EXPECT_GT(fs::file_size(blob()), 0u);
}

}  // namespace
}  // namespace mk::tools
