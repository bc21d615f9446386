// bench_ui_size: prints the size of the embedded pages, compressed as the program holds them
// and as served, by kind of file and in total.
#include <fmt/core.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "context/asset_index.hpp"

namespace {

// Groups an asset by MIME type: exact matches for scripts, styles and pages, prefix matches for
// fonts and images, so "font/woff2" counts as fonts and any unlisted type as other.
std::string kind_of(std::string_view mime) {
  if (mime == "text/javascript") return "scripts";
  if (mime == "text/css") return "styles";
  if (mime == "text/html") return "pages";
  if (mime.starts_with("font/")) return "fonts";
  if (mime.starts_with("image/")) return "images";
  return "other";
}

// Per-group sums: stored_bytes adds each entry's stored_size and served_bytes its size.
struct Totals {
  std::size_t files = 0;
  std::size_t stored_bytes = 0;
  std::size_t served_bytes = 0;
};

double kib(std::size_t bytes) { return static_cast<double>(bytes) / 1024.0; }

}  // namespace

int main() {
  const mk::context::AssetIndex& index = mk::context::embedded_index();
  std::map<std::string, Totals> by_kind;
  Totals all;
  std::size_t main_script_bytes = 0;
  for (const mk::context::AssetEntry& e : index.entries) {
    // The map's operator[] makes a zeroed Totals the first time a kind appears.
    Totals& t = by_kind[kind_of(e.mime_type)];
    // Each entry is added to both its kind and the overall row, so the total row equals the sum of
    // the kind rows.
    for (Totals* x : {&t, &all}) {
      ++x->files;
      x->stored_bytes += e.stored_size;
      x->served_bytes += e.size;
    }
    // Counts only the embedded size of keys shaped like /assets/main-*.js.
    if (e.key.starts_with("/assets/main-") && e.key.ends_with(".js"))
      main_script_bytes += e.stored_size;
  }
  fmt::print("{:<10} {:>6} {:>14} {:>14}\n", "kind", "files", "embedded KiB", "raw KiB");
  // std::map yields the kinds in alphabetical order.
  for (const auto& [kind, t] : by_kind) {
    fmt::print("{:<10} {:>6} {:>14.1f} {:>14.1f}\n", kind, t.files, kib(t.stored_bytes),
               kib(t.served_bytes));
  }
  fmt::print("{:<10} {:>6} {:>14.1f} {:>14.1f}\n", "total", all.files, kib(all.stored_bytes),
             kib(all.served_bytes));
  fmt::print("main page's own script, embedded: {:.1f} KiB; script hashes: {}\n",
             kib(main_script_bytes), index.script_hashes.size());
  return 0;
}
