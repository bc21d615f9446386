// The shell's core plugins over resources that pages hold by id: "image", "menu", "tray" and
// "resources". Images and menus live in the application's resource table until
// "plugin:resources|close" frees them. This shell shows no menus of its own and has no tray
// icon, so the commands that would show one answer with an error that says so.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::detail {
namespace {

using nlohmann::json;

constexpr std::int64_t kMaxImageSide = 16384;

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
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  ImageResource image{
      .width = gdk_pixbuf_get_width(rgba), .height = gdk_pixbuf_get_height(rgba), .rgba = {}};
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
    if (c == "new") {
      auto rgba = bytes_arg(call, "rgba");
      if (!rgba) return true;
      auto width = integer_arg(call, "width");
      if (!width) return true;
      auto height = integer_arg(call, "height");
      if (!height) return true;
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
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      GError* error = nullptr;
      bool ok = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error);
      GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      if (pixbuf) {
        call.reply.resolve(table.add(from_pixbuf(pixbuf)));
      } else {
        call.reply.reject(fmt::format("invalid image: {}", error ? error->message : "no image"));
      }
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
        g_object_unref(pixbuf);
      } else {
        call.reply.reject(fmt::format("invalid image: {}", error ? error->message : *path));
      }
      if (error) g_error_free(error);
    } else if (c == "rgba" || c == "size") {
      auto rid = integer_arg(call, "rid");
      if (!rid) return true;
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

const std::set<std::string, std::less<>> kMenuKinds = {"Menu",  "Submenu", "MenuItem",
                                                       "Check", "Icon",    "Predefined"};

bool is_container(const MenuResource& m) { return m.kind == "Menu" || m.kind == "Submenu"; }

json item_ref(std::int64_t rid, const MenuResource& m) { return json::array({rid, m.kind}); }

class MenuPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "menu"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    ResourceTable& table = call.app.impl().resources;
    if (c == "new" || c == "create_default") {
      std::string kind = "Menu";
      if (c == "new") {
        auto k = string_arg(call, "kind");
        if (!k) return true;
        if (!kMenuKinds.count(*k)) {
          reject_arg(call, "kind", fmt::format("unknown variant `{}`", *k));
          return true;
        }
        kind = *k;
      }
      create(call, table, kind);
      return true;
    }
    if (c == "popup" || c == "set_as_app_menu" || c == "set_as_window_menu") {
      call.reply.reject("menus cannot be shown: this shell has no native menus");
      return true;
    }
    if (c == "set_as_help_menu_for_nsapp" || c == "set_as_windows_menu_for_nsapp") {
      call.reply.reject(fmt::format("{} is only available on macOS", c));
      return true;
    }
    static const std::set<std::string, std::less<>> kOnItem = {
        "append",      "prepend",    "insert",      "remove",          "remove_at",
        "items",       "get",        "text",        "set_text",        "is_enabled",
        "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon"};
    if (!kOnItem.count(c)) return false;
    auto rid = integer_arg(call, "rid");
    if (!rid) return true;
    MenuResource* menu = table.get<MenuResource>(*rid);
    if (!menu) {
      call.reply.reject(fmt::format("menu item with rid {} not found", *rid));
      return true;
    }
    if (c == "text") {
      call.reply.resolve(menu->text);
    } else if (c == "set_text") {
      if (auto text = string_arg(call, "text")) {
        menu->text = *text;
        call.reply.resolve(nullptr);
      }
    } else if (c == "is_enabled") {
      call.reply.resolve(menu->enabled);
    } else if (c == "set_enabled") {
      if (auto enabled = bool_arg(call, "enabled")) {
        menu->enabled = *enabled;
        call.reply.resolve(nullptr);
      }
    } else if (c == "is_checked" || c == "set_checked") {
      if (menu->kind != "Check") {
        call.reply.reject("not a check menu item");
      } else if (c == "is_checked") {
        call.reply.resolve(menu->checked);
      } else if (auto checked = bool_arg(call, "checked")) {
        menu->checked = *checked;
        call.reply.resolve(nullptr);
      }
    } else if (c == "set_accelerator") {
      const json* a = plugin_arg(call, "accelerator");
      if (a && !a->is_null() && !a->is_string()) {
        reject_arg(call, "accelerator", "invalid type, expected a string or null");
      } else {
        menu->accelerator =
            a && a->is_string() ? std::optional<std::string>(a->get<std::string>()) : std::nullopt;
        call.reply.resolve(nullptr);
      }
    } else if (c == "set_icon") {
      const json* icon = plugin_arg(call, "icon");
      menu->icon = icon ? *icon : json(nullptr);
      call.reply.resolve(nullptr);
    } else if (!is_container(*menu)) {
      call.reply.reject(fmt::format("menu item with rid {} holds no items", *rid));
    } else {
      container_command(call, table, *rid);
    }
    return true;
  }

 private:
  static void create(const PluginCall& call, ResourceTable& table, const std::string& kind) {
    MenuResource m;
    m.kind = kind;
    const json* options = plugin_arg(call, "options");
    if (options && options->is_object()) {
      m.id = options->value("id", "");
      m.text = options->value("text", "");
      m.enabled = options->value("enabled", true);
      m.checked = options->value("checked", false);
      if (auto a = options->find("accelerator"); a != options->end() && a->is_string()) {
        m.accelerator = a->get<std::string>();
      }
      if (auto i = options->find("icon"); i != options->end()) m.icon = *i;
    }
    if (m.id.empty()) m.id = fmt::format("mk-menu-{}", next_id_++);
    std::string id = m.id;
    std::vector<std::int64_t> items;
    if (options && options->is_object() && options->contains("items")) {
      auto refs = item_refs(call, table, (*options)["items"]);
      if (!refs) return;
      items = std::move(*refs);
    }
    m.items = std::move(items);
    std::int64_t rid = table.add(std::move(m));
    call.reply.resolve(json::array({rid, id}));
  }

  // Items named by rid or by [rid, kind]; they must exist.
  static std::optional<std::vector<std::int64_t>> item_refs(const PluginCall& call,
                                                            ResourceTable& table,
                                                            const json& list) {
    std::vector<std::int64_t> out;
    const json single = json::array({list});
    const json& refs =
        list.is_array() && !(list.size() == 2 && list[1].is_string()) ? list : single;
    for (const auto& ref : refs) {
      const json& id = ref.is_array() && !ref.empty() ? ref[0] : ref;
      if (!id.is_number_integer() || !table.get<MenuResource>(id.get<std::int64_t>())) {
        call.reply.reject(fmt::format("menu item not found: {}", ref.dump()));
        return std::nullopt;
      }
      out.push_back(id.get<std::int64_t>());
    }
    return out;
  }

  // True when `item` is `container` or holds it, so that adding it would make a loop.
  static bool would_loop(ResourceTable& table, std::int64_t container, std::int64_t item) {
    std::vector<std::int64_t> todo = {item};
    std::set<std::int64_t> seen;
    while (!todo.empty()) {
      std::int64_t rid = todo.back();
      todo.pop_back();
      if (rid == container) return true;
      if (!seen.insert(rid).second) continue;
      if (const MenuResource* m = table.get<MenuResource>(rid)) {
        todo.insert(todo.end(), m->items.begin(), m->items.end());
      }
    }
    return false;
  }

  static void container_command(const PluginCall& call, ResourceTable& table, std::int64_t rid) {
    const std::string& c = call.command;
    auto menu = [&]() -> MenuResource& { return *table.get<MenuResource>(rid); };
    if (c == "items") {
      json out = json::array();
      for (std::int64_t item : menu().items) {
        if (const MenuResource* m = table.get<MenuResource>(item))
          out.push_back(item_ref(item, *m));
      }
      call.reply.resolve(out);
    } else if (c == "get") {
      auto id = string_arg(call, "id");
      if (!id) return;
      for (std::int64_t item : menu().items) {
        const MenuResource* m = table.get<MenuResource>(item);
        if (m && m->id == *id) {
          call.reply.resolve(item_ref(item, *m));
          return;
        }
      }
      call.reply.resolve(nullptr);
    } else if (c == "append" || c == "prepend" || c == "insert") {
      const json* list = plugin_arg(call, "items");
      if (!list) {
        reject_arg(call, "items", fmt::format("command {} missing required key items", c));
        return;
      }
      auto refs = item_refs(call, table, *list);
      if (!refs) return;
      for (std::int64_t item : *refs) {
        if (would_loop(table, rid, item)) {
          call.reply.reject("a menu cannot hold itself");
          return;
        }
      }
      auto& items = menu().items;
      std::size_t at = c == "append" ? items.size() : 0;
      if (c == "insert") {
        auto position = integer_arg(call, "position");
        if (!position) return;
        at = static_cast<std::size_t>(
            std::clamp<std::int64_t>(*position, 0, static_cast<std::int64_t>(items.size())));
      }
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), refs->begin(), refs->end());
      call.reply.resolve(nullptr);
    } else if (c == "remove") {
      const json* item = plugin_arg(call, "item");
      const json* id = item && item->is_array() && !item->empty() ? &(*item)[0] : item;
      if (!id || !id->is_number_integer()) {
        reject_arg(call, "item", "expected a menu item");
        return;
      }
      auto& items = menu().items;
      auto it = std::find(items.begin(), items.end(), id->get<std::int64_t>());
      if (it == items.end()) {
        call.reply.reject("menu item not in this menu");
        return;
      }
      items.erase(it);
      call.reply.resolve(nullptr);
    } else {  // remove_at
      auto position = integer_arg(call, "position");
      if (!position) return;
      auto& items = menu().items;
      if (*position < 0 || *position >= static_cast<std::int64_t>(items.size())) {
        call.reply.resolve(nullptr);
        return;
      }
      std::int64_t removed = items[static_cast<std::size_t>(*position)];
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(*position));
      const MenuResource* m = table.get<MenuResource>(removed);
      call.reply.resolve(m ? item_ref(removed, *m) : json(nullptr));
    }
  }

  static inline std::uint64_t next_id_ = 1;  // main thread
};

// "tray": this shell has no tray icon, so there is none to find, make or change.
class TrayPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    if (c == "get_by_id") {
      if (string_arg(call, "id")) call.reply.resolve(nullptr);
    } else if (c == "set_temp_dir_path") {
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
    if (call.command != "close") return false;
    auto rid = integer_arg(call, "rid");
    if (!rid) return true;
    if (call.app.impl().resources.close(*rid)) {
      call.reply.resolve(nullptr);
    } else {
      call.reply.reject(fmt::format("resource with rid {} not found", *rid));
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_image_plugin() { return std::make_unique<ImagePlugin>(); }
std::unique_ptr<Plugin> make_menu_plugin() { return std::make_unique<MenuPlugin>(); }
std::unique_ptr<Plugin> make_tray_plugin() { return std::make_unique<TrayPlugin>(); }
std::unique_ptr<Plugin> make_resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace mk::shell::detail
