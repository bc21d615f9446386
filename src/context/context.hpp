// context/context.hpp: the application context, the one value the shell is built from: the
// configuration, the package information, the default window icon, the embedded pages and the
// capability table.
//
//   context::AppContext ctx = context::build_context(context::embedded_assets());
//   ctx.config->windows[0];       // "main", 1100 x 720, at least 900 x 600
//   ctx.assets->serve("index.html");
//
// Built once at start-up; immutable afterwards, so any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "context/capabilities.hpp"
#include "context/config.hpp"

namespace mk::context {

struct PackageInfo {
  std::string name;          // "Mirekoda Recorder"
  Version version;           // 0.13.0
  std::string authors;       // empty
  std::string description;   // empty
  std::string package_name;  // "mirekoda-recorder"
};

// An image as raw pixels: 8-bit RGBA, rows from the top, no padding.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// The 32 x 32 default window icon: a disc with a vertical blue gradient, lighter at the top,
// on a transparent ground, its edge pixels partly transparent.
Icon default_window_icon();

struct AppContext {
  const Config* config = nullptr;  // `config()`, lives for the process
  PackageInfo package;
  Icon default_window_icon;
  std::unique_ptr<const EmbeddedAssets> assets;   // owned by the context
  const CapabilityTable* capabilities = nullptr;  // `capability_table()`, lives for the process
};

// Assembles the context around `assets` (the caller builds the provider and hands it over).
AppContext build_context(EmbeddedAssets assets);

}  // namespace mk::context
