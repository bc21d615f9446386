/*
 * Tests the store of pages built into the program and the security-policy header served with them.
 * FixtureIndex turns plain files into an AssetIndex by sorting them by key and Brotli-compressing
 * each, so EmbeddedAssets can be checked against known bytes. Other tests exercise
 * brotli_decompress on its own, serve's path fallbacks, the header being added to HTML only,
 * damaged or absent files, and build_policy_header's merging. The last three tests run against
 * embedded_assets() itself, checking that the index is sorted, that every file decompresses, and
 * that the script hashes named in the policy are exactly those of the shipped scripts.
 */
#include "context/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "context/config.hpp"
#include "embed_assets/embed.hpp"

namespace mk::context {
namespace {

// A small index of our own, compressed the way the build compresses the pages.
class FixtureIndex {
 public:
  // key is the served path with a leading slash, mime is the type reported for it, and bytes is
  // the uncompressed content.
  struct File {
    std::string key, mime, bytes;
  };
  explicit FixtureIndex(std::vector<File> files, std::vector<std::string> hashes = {})
      : files_(std::move(files)), hashes_(std::move(hashes)) {
    // Sorting by key gives the fixture the same ordered shape the real index is checked for below.
    std::sort(files_.begin(), files_.end(),
              [](const File& a, const File& b) { return a.key < b.key; });
    // The dereference assumes compression succeeds. stored_ is filled completely before any
    // pointer into it is taken.
    for (const File& f : files_) stored_.push_back(*tools::brotli_compress(f.bytes));
    // Pointers are taken in a second loop because pushing into stored_ can reallocate and move its
    // strings; a short string's data lives inside the string object, so a pointer taken earlier
    // would be left dangling.
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // Each entry holds the key, the type, a pointer to the compressed stream, the stored size
      // and the uncompressed size; the last is compared with the decompressed length below.
      entries_.push_back({files_[i].key, files_[i].mime,
                          reinterpret_cast<const unsigned char*>(stored_[i].data()),
                          stored_[i].size(), files_[i].bytes.size()});
    }
    // The views point into hashes_, which is not touched after construction.
    for (const std::string& h : hashes_) hash_views_.push_back(h);
  }
  // The returned index refers into this object's vectors, so the fixture must outlive any
  // EmbeddedAssets built from it.
  AssetIndex index() const { return {entries_, hash_views_}; }
  // Damages the stored stream of `key` (cuts it in half).
  void truncate(std::string_view key) {
    for (AssetEntry& e : entries_) {
      // Halving stored_size cuts the stream short without changing its bytes. Every entry with a
      // matching key is affected.
      if (e.key == key) e.stored_size /= 2;
    }
  }

 private:
  std::vector<File> files_;
  std::vector<std::string> hashes_;
  std::vector<std::string> stored_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> hash_views_;
};

// Configured directives with no script-src; the header builder appends one carrying the hashes.
const std::string kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// Besides the plain pages, /docs.html and /guide/index.html exercise the "<path>.html" and
// "<path>/index.html" fallbacks.
FixtureIndex site() {
  return FixtureIndex({{"/index.html", "text/html", "<main>index</main>"},
                       {"/overlay.html", "text/html", "<main>overlay</main>"},
                       {"/docs.html", "text/html", "<main>docs</main>"},
                       {"/guide/index.html", "text/html", "<main>guide</main>"},
                       {"/assets/app.js", "text/javascript", "console.log(1)"},
                       {"/assets/app.css", "text/css", "body{}"}},
                      {"'sha256-AAA='", "'sha256-BBB='"});
}

TEST(BrotliDecompress, RoundTrip) {
  // The fixed seed makes the megabyte of noise the same on every run.
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repetitive;
  // 20000 copies of a 19-byte phrase give 380000 bytes, which compress to a small fraction of that
  // size.
  for (int i = 0; i < 20000; ++i) repetitive += "recording-progress ";
  struct Row {
    std::string_view name;
    std::string bytes;
  };
  const Row rows[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"incompressible megabyte", noise},
      // Decompresses to far more than its stored size: the buffer must grow.
      {"highly compressible", repetitive},
      {"with NUL bytes", std::string("a\0b\0c", 5)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string stored = *tools::brotli_compress(r.bytes);
    const auto* data = reinterpret_cast<const unsigned char*>(stored.data());
    // Each row is decompressed three ways: with no size hint, with the exact size, and with a hint
    // of 1. All three must return the original bytes.
    EXPECT_EQ(brotli_decompress({data, stored.size()}), r.bytes);  // no size hint
    EXPECT_EQ(brotli_decompress({data, stored.size()}, r.bytes.size()), r.bytes);
    EXPECT_EQ(brotli_decompress({data, stored.size()}, 1), r.bytes);  // a hint far too small
  }
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string stored = *tools::brotli_compress(text);
  const auto* data = reinterpret_cast<const unsigned char*>(stored.data());
  const std::string with_tail = stored + "xx";
  const std::string garbage = "this is not brotli at all";
  // Four damaged inputs must each give no value: half the stream, an empty span, two bytes after a
  // complete stream, and plain text.
  EXPECT_FALSE(brotli_decompress({data, stored.size() / 2}).has_value());  // truncated
  EXPECT_FALSE(brotli_decompress({data, 0}).has_value());                  // nothing
  EXPECT_FALSE(brotli_decompress(
                   {reinterpret_cast<const unsigned char*>(with_tail.data()), with_tail.size()})
                   .has_value());  // bytes after the end of the stream
  EXPECT_FALSE(
      brotli_decompress({reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size()})
          .has_value());
}

// From the rows, serve tries the path as a key with a leading slash added, then "<path>.html",
// then "<path>/index.html", and finally "/index.html". Keys are compared exactly, so a different
// case, a trailing blank or a "../" prefix just falls through to the main page.
TEST(EmbeddedAssets, LookupAndFallback) {
  const FixtureIndex fx = site();
  const EmbeddedAssets assets(fx.index(), kPolicy);
  struct Row {
    std::string_view path;
    std::string_view served_key;
  };
  const Row rows[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"overlay.html", "/overlay.html"},
      {"assets/app.js", "/assets/app.js"},
      {"docs", "/docs.html"},          // "<path>.html"
      {"guide", "/guide/index.html"},  // "<path>/index.html"
      {"settings", "/index.html"},     // neither: the main page
      {"Index.html", "/index.html"},   // keys differ by case: found only by the last fallback
      {"assets/App.js", "/index.html"},
      {"assets/missing.js", "/index.html"},
      {"assets", "/index.html"},
      {"../index.html", "/index.html"},  // no file system: just a key that is not there
      {"index.html ", "/index.html"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const Result<Asset> a = assets.serve(r.path);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->key, r.served_key);
    // The served bytes must equal get() of the key serve reports, so the Asset's key names the
    // file actually returned.
    EXPECT_EQ(a->bytes, *assets.get(r.served_key));
  }
}

TEST(EmbeddedAssets, PolicyHeaderOnHtmlOnly) {
  const FixtureIndex fx = site();
  const EmbeddedAssets assets(fx.index(), kPolicy);
  // kPolicy followed by "; script-src 'self' " and the two fixture hashes in the order they were
  // given.
  const std::string expected =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAA=' "
      "'sha256-BBB='";
  // Pages reached by fallback, such as "settings" and "guide", carry the header too, since what is
  // served is HTML.
  for (std::string_view path : {"index.html", "overlay.html", "settings", "guide"}) {
    SCOPED_TRACE(path);
    const Result<Asset> a = assets.serve(path);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->mime_type, "text/html");
    EXPECT_EQ(a->content_security_policy, expected);
  }
  for (std::string_view path : {"assets/app.js", "assets/app.css"}) {
    SCOPED_TRACE(path);
    const Result<Asset> a = assets.serve(path);
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a->content_security_policy.has_value());
  }
  EXPECT_EQ(assets.serve("assets/app.js")->mime_type, "text/javascript");
}

TEST(EmbeddedAssets, DamagedOrMissingFiles) {
  FixtureIndex fx = site();
  fx.truncate("/docs.html");
  const EmbeddedAssets assets(fx.index(), kPolicy);
  // A stream that fails to decompress makes get return nothing.
  EXPECT_FALSE(assets.get("docs.html").has_value());
  // A file that does not decompress counts as absent.
  EXPECT_EQ(assets.serve("docs.html")->key, "/index.html");

  // Without /index.html there is no last fallback: an unknown path and the empty path fail, while
  // an existing file is still served.
  const FixtureIndex no_index({{"/overlay.html", "text/html", "o"}});
  const EmbeddedAssets bare(no_index.index(), kPolicy);
  EXPECT_TRUE(bare.serve("overlay.html").ok());
  EXPECT_FALSE(bare.serve("settings").ok());
  EXPECT_FALSE(bare.serve("").ok());
}

TEST(PolicyHeader, Building) {
  const std::string_view two[] = {"'sha256-A='", "'sha256-B='"};
  struct Row {
    std::string_view name, policy;
    std::span<const std::string_view> hashes;
    std::string_view expected;
  };
  // The rows show the rules: script-src is appended last when absent; an existing script-src keeps
  // its place and sources and gains the hashes, without a second 'self'; a directive named twice
  // keeps only its last sources; pieces are split on ';', blanks and tabs are trimmed and empty
  // pieces dropped; with no hashes nothing is added.
  const Row rows[] = {
      {"script-src added last", "default-src 'self' 'unsafe-inline'; img-src 'self' data:", two,
       "default-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' 'sha256-A=' "
       "'sha256-B='"},
      {"existing script-src extended, 'self' once", "script-src https: 'self'; img-src *", two,
       "script-src https: 'self' 'sha256-A=' 'sha256-B='; img-src *"},
      {"a directive named twice keeps its last sources",
       "img-src a; img-src b c",
       {},
       "img-src b c"},
      {"empty pieces and extra blanks",
       " ;default-src   'self' ;;\tmedia-src blob: ; ",
       {},
       "default-src 'self'; media-src blob:"},
      {"no hashes: no script-src", "default-src 'self'", {}, "default-src 'self'"},
      {"empty policy with hashes", "", two, "script-src 'self' 'sha256-A=' 'sha256-B='"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(build_policy_header(r.policy, r.hashes), r.expected);
  }
}

// The pages this program was built with.
TEST(EmbeddedPages, EveryScriptHashIsInThePolicy) {
  // Hashes the bytes of every .js file in the built index and compares the sorted list with the
  // listed script hashes, so an extra, missing or duplicated hash fails.
  const EmbeddedAssets& assets = embedded_assets();
  std::vector<std::string> computed;
  for (const AssetEntry& e : assets.list()) {
    if (!e.key.ends_with(".js")) continue;
    const std::optional<std::string> bytes = assets.get(e.key);
    ASSERT_TRUE(bytes.has_value()) << e.key;
    computed.push_back(tools::script_hash_source(*bytes));
  }
  ASSERT_FALSE(computed.empty());
  std::vector<std::string> listed(assets.script_hashes().begin(), assets.script_hashes().end());
  std::sort(computed.begin(), computed.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(computed, listed);

  // The header of every page: the configured directives, then script-src with 'self' and
  // exactly one source per script.
  for (std::string_view page : {"index.html", "overlay.html", "callprompt.html"}) {
    SCOPED_TRACE(page);
    const Result<Asset> a = serve(page);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->key, "/" + std::string(page));
    const std::string& header = *a->content_security_policy;
    ASSERT_TRUE(header.starts_with(config().content_security_policy + "; script-src 'self' "));
    // The offset of two skips the "; " that separates the configured directives from script-src.
    const std::string script_src = header.substr(config().content_security_policy.size() + 2);
    // "script-src 'self' h1 ... hn" has n + 1 spaces, so two scripts give 3. This count assumes no
    // hash source contains a space.
    EXPECT_EQ(static_cast<std::size_t>(std::count(script_src.begin(), script_src.end(), ' ')),
              computed.size() + 1);
    for (const std::string& h : computed) EXPECT_NE(script_src.find(h), std::string::npos) << h;
  }
}

TEST(EmbeddedPages, IndexIsSortedAndEveryFileDecompresses) {
  const EmbeddedAssets& assets = embedded_assets();
  // Keys must all start with "/" and rise strictly, which also rules out duplicates. Each file
  // must decompress to its recorded size, and find must return the address of that very entry in
  // list().
  const auto entries = assets.list();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].key);
    EXPECT_TRUE(entries[i].key.starts_with("/"));
    if (i > 0) {
      EXPECT_LT(entries[i - 1].key, entries[i].key);
    }
    const std::optional<std::string> bytes = assets.get(entries[i].key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), entries[i].size);
    EXPECT_EQ(assets.find(entries[i].key), &entries[i]);
  }
  // The menu window's address is served by the overlay page (the shell strips the query).
  EXPECT_EQ(serve("overlay.html")->bytes, *assets.get("/overlay.html"));
  // A served script is the very file whose hash the policy names.
  for (const AssetEntry& e : entries) {
    if (!e.key.ends_with(".js")) continue;
    const Result<Asset> a = serve(e.key);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->key, e.key);
    EXPECT_EQ(a->mime_type, "text/javascript");
    EXPECT_FALSE(a->content_security_policy.has_value());
    const std::string hash = tools::script_hash_source(a->bytes);
    EXPECT_NE(std::find(assets.script_hashes().begin(), assets.script_hashes().end(), hash),
              assets.script_hashes().end());
  }
}

// The renderers a report loads on demand are served like any page file: a fallback to the main
// page in their place would break a report with a diagram or a formula.
TEST(EmbeddedPages, ReportRenderersAreServedOnDemand) {
  // The renderers are found by prefix and suffix, because the middle of their keys is not fixed
  // here. The test requires serve to return that same key with a type set by its extension, rather
  // than the main page.
  const EmbeddedAssets& assets = embedded_assets();
  struct Row {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view mime_type;
  };
  const Row rows[] = {
      {"/assets/diagrams-", ".js", "text/javascript"},
      {"/assets/math-", ".js", "text/javascript"},
      {"/assets/math-", ".css", "text/css"},
      {"/assets/KaTeX_Main-Regular-", ".woff2", "font/woff2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.prefix) + "*" + std::string(r.suffix));
    const auto entries = assets.list();
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const AssetEntry& e) {
      return e.key.starts_with(r.prefix) && e.key.ends_with(r.suffix);
    });
    ASSERT_NE(it, entries.end());
    const Result<Asset> a = serve(it->key);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->key, it->key);
    EXPECT_EQ(a->mime_type, r.mime_type);
  }
  // KaTeX's fonts come as woff2 only.
  for (const AssetEntry& e : assets.list()) {
    // ".woff2" does not end in ".woff", so only the woff and ttf formats are caught here.
    EXPECT_FALSE(e.key.find("KaTeX") != std::string::npos &&
                 (e.key.ends_with(".woff") || e.key.ends_with(".ttf")))
        << e.key;
  }
}

}  // namespace
}  // namespace mk::context
