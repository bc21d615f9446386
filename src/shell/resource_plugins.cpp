// The shell's core plugins over resources that pages hold by id: "image", "tray" and "resources"
// (the menus are in menu_plugin.cpp). Images and menus live in the application's resource table
// until "plugin:resources|close" frees them. The shell makes no tray icons for pages (the
// program's own icon is tray/), so the tray commands answer with an error that says so.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::detail {
namespace {

using nlohmann::json;

// The largest width or height accepted, so width * height * 4 stays at most 2^30 and cannot
// overflow.
constexpr std::int64_t kMaxImageSide = 16384;

// The value must be an array of whole numbers from 0 to 255. Negative numbers, fractions or
// anything larger reject the call and give nothing.
std::optional<std::vector<std::uint8_t>> bytes_arg(const PluginCall& call, const char* key) {
  const json* v = plugin_arg(call, key);
  if (!v || !v->is_array()) {
    reject_arg(call, key,
               v ? fmt::format("invalid type: {}, expected a sequence of bytes", v->type_name())
                 : fmt::format("command {} missing required key {}", call.command, key));
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      reject_arg(call, key, "invalid value: expected a byte (0 to 255)");
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

// Decoded pixels as 8-bit RGBA rows without padding.
ImageResource from_pixbuf(GdkPixbuf* pixbuf) {
  // Both branches leave one reference of our own: a new one from g_object_ref, or a new pixbuf
  // from gdk_pixbuf_add_alpha. It is dropped at the end.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  ImageResource image{
      .width = gdk_pixbuf_get_width(rgba), .height = gdk_pixbuf_get_height(rgba), .rgba = {}};
  // Rows may be padded up to the rowstride, so only the first width * 4 bytes of each row are
  // copied. For width 3 that is 12 bytes, even if the stride is 16.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  const auto row_bytes = static_cast<std::size_t>(image.width) * 4;
  image.rgba.reserve(row_bytes * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + row_bytes);
  }
  g_object_unref(rgba);
  return image;
}

class ImagePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "image"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    ResourceTable& table = call.app.impl().resources;
    // Each branch either answers the call or leaves the answer to a rejecting argument helper,
    // then returns true.
    if (c == "new") {
      auto rgba = bytes_arg(call, "rgba");
      if (!rgba) return true;
      auto width = integer_arg(call, "width");
      if (!width) return true;
      auto height = integer_arg(call, "height");
      if (!height) return true;
      // The bounds are checked before the product, so the product is only computed within range.
      // For example, width 2 and height 3 need exactly 24 bytes.
      if (*width <= 0 || *height <= 0 || *width > kMaxImageSide || *height > kMaxImageSide ||
          rgba->size() != static_cast<std::size_t>(*width * *height * 4)) {
        call.reply.reject("invalid image: the RGBA bytes must be width * height * 4 long");
        return true;
      }
      call.reply.resolve(table.add(ImageResource{.width = static_cast<int>(*width),
                                                 .height = static_cast<int>(*height),
                                                 .rgba = std::move(*rgba)}));
    } else if (c == "from_bytes") {
      auto bytes = bytes_arg(call, "bytes");
      if (!bytes) return true;
      // The loader takes the whole buffer in one write. An image is available only after a
      // successful close.
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      GError* error = nullptr;
      bool ok = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error);
      // The pixbuf belongs to the loader and is not unreferenced here. It is freed with the loader
      // at the end.
      GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      if (pixbuf) {
        call.reply.resolve(table.add(from_pixbuf(pixbuf)));
      } else {
        call.reply.reject(fmt::format("invalid image: {}", error ? error->message : "no image"));
      }
      // After a failed write the loader has not been closed yet, so it is closed here before its
      // reference is dropped.
      if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
      if (error) g_error_free(error);
      g_object_unref(loader);
    } else if (c == "from_path") {
      auto path = string_arg(call, "path");
      if (!path) return true;
      GError* error = nullptr;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
      if (pixbuf) {
        call.reply.resolve(table.add(from_pixbuf(pixbuf)));
        // gdk_pixbuf_new_from_file returns a new reference, which is released once the pixels have
        // been copied out.
        g_object_unref(pixbuf);
      } else {
        call.reply.reject(fmt::format("invalid image: {}", error ? error->message : *path));
      }
      if (error) g_error_free(error);
    } else if (c == "rgba" || c == "size") {
      auto rid = integer_arg(call, "rid");
      if (!rid) return true;
      // The lookup is by type, so a rid that names some other kind of resource is reported as not
      // found.
      const ImageResource* image = table.get<ImageResource>(*rid);
      if (!image) {
        call.reply.reject(fmt::format("image with rid {} not found", *rid));
      } else if (c == "rgba") {
        call.reply.resolve(image->rgba);
      } else {
        call.reply.resolve(json{{"width", image->width}, {"height", image->height}});
      }
    } else {
      return false;
    }
    return true;
  }
};

// "tray": this shell has no tray icon, so there is none to find, make or change.
class TrayPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    // If the id argument is missing or is not a string, no reply is sent here. Otherwise the
    // answer is always null, because no tray icon exists.
    if (c == "get_by_id") {
      if (string_arg(call, "id")) call.reply.resolve(nullptr);
    } else if (c == "set_temp_dir_path") {
      // Resolves without doing anything, since no icon files are ever written.
      call.reply.resolve(nullptr);  // no icon files are ever written
    } else if (c == "new") {
      call.reply.reject("tray icons are not available: this shell has no tray");
    } else if (c == "remove_by_id" || c == "set_icon" || c == "set_icon_as_template" ||
               c == "set_menu" || c == "set_show_menu_on_left_click" || c == "set_title" ||
               c == "set_tooltip" || c == "set_visible") {
      call.reply.reject("tray icon not found: this shell has no tray");
    } else {
      return false;
    }
    return true;
  }
};

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }

  bool handle(PluginCall& call) override {
    // "close" is the only command. Any other command returns false.
    if (call.command != "close") return false;
    auto rid = integer_arg(call, "rid");
    if (!rid) return true;
    // `close` reports whether the rid was in the table, so closing the same rid twice rejects the
    // second call.
    if (call.app.impl().resources.close(*rid)) {
      call.reply.resolve(nullptr);
    } else {
      call.reply.reject(fmt::format("resource with rid {} not found", *rid));
    }
    return true;
  }
};

}  // namespace

// Factories for the three plugins. Each call returns a new instance that holds no state of its
// own.
std::unique_ptr<Plugin> make_image_plugin() { return std::make_unique<ImagePlugin>(); }
std::unique_ptr<Plugin> make_tray_plugin() { return std::make_unique<TrayPlugin>(); }
std::unique_ptr<Plugin> make_resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace mk::shell::detail
