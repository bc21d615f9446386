// The "menu" core plugin: menus and their items as resources that pages hold by id, shown as GTK
// menus: a pop-up menu at the pointer or at a point of the page, a menu bar above one window's
// page (the window menu) or above every window's page that has none of its own (the app menu).
// A chosen item reaches the page of the window it was chosen in as the event
// "menu://item-clicked" {id} (a check item adds "checked", its new state).
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_menu.hpp"
#include "shell/window.hpp"

namespace mk::shell::detail {
namespace {

using nlohmann::json;

// Log target for the debug line written each time a pop-up menu opens.
constexpr std::string_view kLog = "mirekoda_recorder::shell";
// Event name every chosen item is emitted under; the payload is {"id": ...}, plus "checked" for a
// check item, and it goes to the page of the window the menu was built for.
constexpr const char* kItemEvent = "menu://item-clicked";

// A page builds the tree; these bound what one menu may expand to (an item may sit in several
// menus, so the shown tree can be far larger than the resources behind it).
constexpr int kMaxDepth = 16;
// Counted across one whole tree by entries_of: each item that still resolves takes one unit,
// container or not, and once the count reaches zero every further item, in this menu and in later
// submenus, is left out.
constexpr int kMaxEntries = 4096;

// The kinds "new" accepts; any other is rejected as an unknown variant, while "create_default"
// always makes a "Menu".
const std::set<std::string, std::less<>> kMenuKinds = {"Menu",  "Submenu", "MenuItem",
                                                       "Check", "Icon",    "Predefined"};

// Only these two kinds hold items; the container commands (items, get, append, prepend, insert,
// remove, remove_at, popup, set_as_*) reject every other kind.
bool is_container(const MenuResource& m) { return m.kind == "Menu" || m.kind == "Submenu"; }

// The form a page sees an item in, e.g. [7, "Check"]; item_refs and "remove" accept this form
// back.
json item_ref(std::int64_t rid, const MenuResource& m) { return json::array({rid, m.kind}); }

// What a predefined item does here; the ones that mean nothing on Linux are left out.
enum class Predefined : std::uint8_t {
  // None has no row in kPredefined, so predefined_row never yields it.
  None = 0,
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Hide,
  CloseWindow,
  Quit,
};

// One predefined item: the name the page sends, what it does, its default text with '&' marking
// the mnemonic, and the WebKit editing command run on the window's view, or null for window and
// app actions.
struct PredefinedRow {
  std::string_view name;
  Predefined what;
  const char* text;  // when the page gives none
  const char* editing_command;
};

// Searched linearly by exact name; an item whose name is not here is dropped from the shown menu
// by entries_of.
constexpr PredefinedRow kPredefined[] = {
    {"Separator", Predefined::Separator, "", nullptr},
    {"Copy", Predefined::Copy, "&Copy", WEBKIT_EDITING_COMMAND_COPY},
    {"Cut", Predefined::Cut, "Cu&t", WEBKIT_EDITING_COMMAND_CUT},
    {"Paste", Predefined::Paste, "&Paste", WEBKIT_EDITING_COMMAND_PASTE},
    {"SelectAll", Predefined::SelectAll, "Select &All", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    {"Undo", Predefined::Undo, "&Undo", WEBKIT_EDITING_COMMAND_UNDO},
    {"Redo", Predefined::Redo, "&Redo", WEBKIT_EDITING_COMMAND_REDO},
    {"Minimize", Predefined::Minimize, "&Minimize", nullptr},
    {"Maximize", Predefined::Maximize, "Ma&ximize", nullptr},
    {"Hide", Predefined::Hide, "&Hide", nullptr},
    {"CloseWindow", Predefined::CloseWindow, "C&lose Window", nullptr},
    {"Quit", Predefined::Quit, "&Quit", nullptr},
};

const PredefinedRow* predefined_row(std::string_view name) {
  for (const PredefinedRow& row : kPredefined) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The predefined item's name from the page's "item": "Separator" or {"About": {...}}.
std::string predefined_name(const json& item) {
  // A bare string is the name itself.
  if (item.is_string()) return item.get<std::string>();
  // A one-key object names the item by its key; the value under that key is not read here.
  if (item.is_object() && item.size() == 1) return item.begin().key();
  // Anything else gives an empty name, which matches no row, so the item is not shown.
  return {};
}

// A point of the page in logical pixels: {x, y}, {"Logical": {x, y}} or {"Physical": {x, y}}.
std::optional<std::pair<double, double>> page_point(const json& at, int scale) {
  // A plain {x, y} is taken as logical pixels already.
  const json* p = &at;
  double divide = 1;
  // The wrapper is unwrapped only when it is the sole key; e.g. {"Physical": {"x": 200, "y": 100}}
  // at scale 2 gives (100, 50).
  if (at.is_object() && at.size() == 1 && (at.contains("Logical") || at.contains("Physical"))) {
    p = &at.begin().value();
    // The divisor is at least 1, so a scale of zero or below leaves physical values unchanged.
    if (at.contains("Physical")) divide = std::max(scale, 1);
  }
  if (!p->is_object()) return std::nullopt;
  auto x = p->find("x");
  auto y = p->find("y");
  // A missing or non-numeric coordinate gives nullopt, and popup then rejects the "at" argument.
  if (x == p->end() || y == p->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return std::pair{x->get<double>() / divide, y->get<double>() / divide};
}

// Holds which menu is the app menu, which menu each window has and the last pop-up; the menu
// resources themselves live in the application's resource table and are named by rid, so the same
// item can sit in several menus.
class MenuPlugin final : public Plugin {
 public:
  MenuPlugin() = default;
  // Destroys a pop-up that may still be showing; item handlers still held by GTK see alive_ expire
  // with this object and do nothing.
  ~MenuPlugin() override { close_popup(); }
  MenuPlugin(const MenuPlugin&) = delete;
  MenuPlugin& operator=(const MenuPlugin&) = delete;

  std::string_view name() const override { return "menu"; }

  // Returns false only for commands it does not know; when an argument helper yields no value the
  // command ends with no further reply from here.
  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    ResourceTable& table = call.app.impl().resources;
    // Both make a new resource: "new" takes its kind from the call, "create_default" is always a
    // Menu.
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
    // These two are known but macOS-only, so they are rejected rather than reported as unknown.
    if (c == "set_as_help_menu_for_nsapp" || c == "set_as_windows_menu_for_nsapp") {
      call.reply.reject(fmt::format("{} is only available on macOS", c));
      return true;
    }
    // Commands that act on an existing resource named by "rid"; any other command is not this
    // plugin's.
    static const std::set<std::string, std::less<>> kOnItem = {"append",
                                                               "prepend",
                                                               "insert",
                                                               "remove",
                                                               "remove_at",
                                                               "items",
                                                               "get",
                                                               "text",
                                                               "set_text",
                                                               "is_enabled",
                                                               "set_enabled",
                                                               "is_checked",
                                                               "set_checked",
                                                               "set_accelerator",
                                                               "set_icon",
                                                               "popup",
                                                               "set_as_app_menu",
                                                               "set_as_window_menu"};
    if (!kOnItem.count(c)) return false;
    auto rid = integer_arg(call, "rid");
    if (!rid) return true;
    // The item-level commands below work on any kind; from the is_container check on, the command
    // needs a Menu or Submenu.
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
      // Only a "Check" item has a state to read or set.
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
      // Null or no argument clears the accelerator, a string sets it, any other type is rejected.
      if (a && !a->is_null() && !a->is_string()) {
        reject_arg(call, "accelerator", "invalid type, expected a string or null");
      } else {
        menu->accelerator =
            a && a->is_string() ? std::optional<std::string>(a->get<std::string>()) : std::nullopt;
        call.reply.resolve(nullptr);
      }
    } else if (c == "set_icon") {
      const json* icon = plugin_arg(call, "icon");
      // Stored as given, any JSON; no argument stores null.
      menu->icon = icon ? *icon : json(nullptr);
      call.reply.resolve(nullptr);
    } else if (!is_container(*menu)) {
      call.reply.reject(fmt::format("menu item with rid {} holds no items", *rid));
    } else if (c == "popup") {
      popup(call, *rid);
    } else if (c == "set_as_app_menu" || c == "set_as_window_menu") {
      set_as_bar(call, *rid);
    } else {
      container_command(call, table, *rid);
    }
    // What the bars show may have changed.
    if (c.starts_with("set_") || c == "append" || c == "prepend" || c == "insert" ||
        c.starts_with("remove")) {
      // Runs whether the command resolved or was rejected; e.g. set_text on an item inside the app
      // menu rebuilds every window's bar so the new text shows, while reads and popup leave the
      // bars alone.
      refresh_bars(call.app);
    }
    return true;
  }

  void on_window_created(Application& app, Window& window) override {
    // Gives a new window the app menu bar when an app menu is set; otherwise no bar is added here.
    if (app_menu_) show_bar(app, window);
  }

  void on_window_event(Application&, Window& window, const WindowEvent& event) override {
    // Drops the window's own menu entry so a later window with the same label does not show it;
    // the menu resource stays in the table.
    if (event.kind == WindowEventKind::Destroyed) window_menus_.erase(window.label());
  }

 private:
  // Missing options default to empty text, enabled, unchecked and no accelerator; items are
  // checked before the resource is added, so a bad item leaves none behind, and the call resolves
  // with [rid, id].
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
      if (auto p = options->find("item"); p != options->end()) m.predefined = predefined_name(*p);
    }
    // A page that gives no id gets a generated one; e.g. the first is "mk-menu-1".
    if (m.id.empty()) m.id = fmt::format("mk-menu-{}", next_id_++);
    std::string id = m.id;
    std::vector<std::int64_t> items;
    if (options && options->is_object() && options->contains("items")) {
      auto refs = item_refs(call, table, (*options)["items"]);
      // item_refs has already rejected the call; nothing is added.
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
    // A lone reference is wrapped so one loop serves both forms.
    const json single = json::array({list});
    // A list counts as many references unless it is exactly [rid, kind]: [5, "MenuItem"] is one
    // item, [5, 6] is two.
    const json& refs =
        list.is_array() && !(list.size() == 2 && list[1].is_string()) ? list : single;
    for (const auto& ref : refs) {
      // Each reference is a bare rid or an array whose first element is the rid.
      const json& id = ref.is_array() && !ref.empty() ? ref[0] : ref;
      // The first reference that is not an integer or names no menu resource rejects the whole
      // list, so nothing is inserted in part.
      if (!id.is_number_integer() || !table.get<MenuResource>(id.get<std::int64_t>())) {
        call.reply.reject(fmt::format("menu item not found: {}", ref.dump()));
        return std::nullopt;
      }
      // Duplicates are kept; the same rid may be listed more than once.
      out.push_back(id.get<std::int64_t>());
    }
    return out;
  }

  // True when `item` is `container` or holds it, so that adding it would make a loop.
  static bool would_loop(ResourceTable& table, std::int64_t container, std::int64_t item) {
    // Depth-first walk down from item; seen keeps a rid that is reachable by several paths from
    // being expanded twice.
    std::vector<std::int64_t> todo = {item};
    std::set<std::int64_t> seen;
    while (!todo.empty()) {
      std::int64_t rid = todo.back();
      todo.pop_back();
      // E.g. appending A to B while B already sits inside A: the walk from A reaches B and reports
      // a loop.
      if (rid == container) return true;
      if (!seen.insert(rid).second) continue;
      // A rid with no resource ends that branch.
      if (const MenuResource* m = table.get<MenuResource>(rid)) {
        todo.insert(todo.end(), m->items.begin(), m->items.end());
      }
    }
    return false;
  }

  // handle has already checked that rid names a container, so menu() dereferences without a check.
  static void container_command(const PluginCall& call, ResourceTable& table, std::int64_t rid) {
    const std::string& c = call.command;
    // Fetched anew at each use rather than held across the table lookups below.
    auto menu = [&]() -> MenuResource& { return *table.get<MenuResource>(rid); };
    if (c == "items") {
      json out = json::array();
      // Items whose resource is gone are left out of the answer rather than failing it.
      for (std::int64_t item : menu().items) {
        if (const MenuResource* m = table.get<MenuResource>(item))
          out.push_back(item_ref(item, *m));
      }
      call.reply.resolve(out);
    } else if (c == "get") {
      auto id = string_arg(call, "id");
      if (!id) return;
      // Only direct items are searched and the first matching id wins; no match resolves null.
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
      // Every item is checked before any is inserted, so one loop rejects the whole call and
      // leaves the menu unchanged.
      for (std::int64_t item : *refs) {
        if (would_loop(table, rid, item)) {
          call.reply.reject("a menu cannot hold itself");
          return;
        }
      }
      auto& items = menu().items;
      // Append inserts at the end and prepend at 0; insert takes its own position.
      std::size_t at = c == "append" ? items.size() : 0;
      if (c == "insert") {
        auto position = integer_arg(call, "position");
        if (!position) return;
        // An out-of-range position is clamped, not rejected: position 9 in a three-item menu
        // appends, -2 prepends.
        at = static_cast<std::size_t>(
            std::clamp<std::int64_t>(*position, 0, static_cast<std::int64_t>(items.size())));
      }
      // The references go in together, in their given order.
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), refs->begin(), refs->end());
      call.reply.resolve(nullptr);
    } else if (c == "remove") {
      const json* item = plugin_arg(call, "item");
      // Accepts a bare rid or [rid, kind], as item_refs does.
      const json* id = item && item->is_array() && !item->empty() ? &(*item)[0] : item;
      if (!id || !id->is_number_integer()) {
        reject_arg(call, "item", "expected a menu item");
        return;
      }
      auto& items = menu().items;
      // Only the first occurrence goes when the rid is listed more than once.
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
      // An out-of-range position is no error: it resolves null and removes nothing.
      if (*position < 0 || *position >= static_cast<std::int64_t>(items.size())) {
        call.reply.resolve(nullptr);
        return;
      }
      std::int64_t removed = items[static_cast<std::size_t>(*position)];
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(*position));
      const MenuResource* m = table.get<MenuResource>(removed);
      // Resolves with the removed item as [rid, kind], or null when its resource is gone.
      call.reply.resolve(m ? item_ref(removed, *m) : json(nullptr));
    }
  }

  // ----------------------------------------------------------------------------------------------
  // Showing menus

  // The window a call names with "window", else the caller's; rejects the call when it is gone.
  static Window* target_window(const PluginCall& call) {
    // The caller's own window is the default; a null "window" keeps it.
    std::string label = call.origin.window_label;
    if (const json* w = plugin_arg(call, "window"); w && !w->is_null()) {
      if (!w->is_string()) {
        reject_arg(call, "window", "invalid type, expected a window label");
        return nullptr;
      }
      label = w->get<std::string>();
    }
    Window* window = call.app.window(label);
    if (!window) call.reply.reject(fmt::format("window not found: {}", label));
    return window;
  }

  // The GTK entries of the menu `rid` for the window `label`, within the bounds above.
  std::vector<NativeMenuEntry> entries_of(Application& app, std::int64_t rid,
                                          const std::string& label) {
    // One budget for the whole tree, passed by reference so submenus draw from the same count.
    int budget = kMaxEntries;
    return entries_of(app, rid, label, 0, budget);
  }

  // Each resolving item takes one unit of budget before any check below, so an item dropped
  // afterwards (too deep, unknown predefined name) still uses it up.
  std::vector<NativeMenuEntry> entries_of(Application& app, std::int64_t rid,
                                          const std::string& label, int depth, int& budget) {
    std::vector<NativeMenuEntry> out;
    ResourceTable& table = app.impl().resources;
    const MenuResource* menu = table.get<MenuResource>(rid);
    if (!menu) return out;
    const std::vector<std::int64_t> items = menu->items;  // the recursion may not keep `menu`
    for (std::int64_t item_rid : items) {
      const MenuResource* m = table.get<MenuResource>(item_rid);
      // Once the budget is spent the remaining items are skipped; the menu still shows what fit.
      if (!m || budget <= 0) continue;
      --budget;
      NativeMenuEntry entry{.text = m->text, .enabled = m->enabled};
      if (is_container(*m)) {
        // A container at the limit is left out with its subtree; the top menu is depth 0, so the
        // deepest submenu shown is listed at depth 15.
        if (depth + 1 >= kMaxDepth) continue;
        entry.kind = NativeMenuEntry::Kind::Submenu;
        entry.items = entries_of(app, item_rid, label, depth + 1, budget);
      } else if (m->kind == "Predefined") {
        // An unknown or empty predefined name drops the item.
        const PredefinedRow* row = predefined_row(m->predefined);
        if (!row) continue;
        if (row->what == Predefined::Separator) {
          entry.kind = NativeMenuEntry::Kind::Separator;
        } else {
          // Text from the page wins; the row's text is only a default.
          if (entry.text.empty()) entry.text = row->text;
          entry.on_activate = predefined_action(app, *row, label);
        }
      } else {
        // Every other kind, MenuItem and Icon included, becomes an item that reports to the page;
        // only Check adds a check mark.
        if (m->kind == "Check") {
          entry.kind = NativeMenuEntry::Kind::Check;
          entry.checked = m->checked;
        }
        entry.on_activate = item_action(app, item_rid, m->id, label);
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  // The resource is looked up by rid when the item is chosen, not when the menu was built; for a
  // check item GTK's new state is written back so later reads and rebuilt bars agree.
  std::function<void(bool)> item_action(Application& app, std::int64_t rid, std::string id,
                                        std::string label) {
    return [this, alive = std::weak_ptr<int>(alive_), app = &app, rid, id = std::move(id),
            label = std::move(label)](bool checked) {
      if (alive.expired()) return;
      json payload{{"id", id}};
      MenuResource* m = app->impl().resources.get<MenuResource>(rid);
      if (m && m->kind == "Check") {
        m->checked = checked;
        payload["checked"] = checked;
        // Other bars may show the same item; rebuilt after this signal, not inside it.
        run_on_main([this, alive, app] {
          if (!alive.expired()) refresh_bars(*app);
        });
      }
      // The label is the window the menu was built for, so the event reaches the page the choice
      // was made in.
      app->emit_to(label, kItemEvent, payload);
    };
  }

  // Quit exits whatever the window; the others act on the window named by label at the moment of
  // the choice and do nothing when it is gone, editing commands going to that window's web view.
  static std::function<void(bool)> predefined_action(Application& app, const PredefinedRow& row,
                                                     std::string label) {
    return [app = &app, what = row.what, command = row.editing_command,
            label = std::move(label)](bool) {
      if (what == Predefined::Quit) {
        app->exit(0);
        return;
      }
      Window* window = app->window(label);
      if (!window) return;
      if (command != nullptr) {
        webkit_web_view_execute_editing_command(window->web_view(), command);
        return;
      }
      switch (what) {
        case Predefined::Minimize:
          window->minimize();
          break;
        case Predefined::Maximize:
          window->toggle_maximize();
          break;
        case Predefined::Hide:
          window->hide();
          break;
        case Predefined::CloseWindow:
          window->close();
          break;
        // None and Separator have no action here; a separator never gets a handler.
        default:
          break;
      }
    };
  }

  // Rejects unless the view is mapped with a GDK window; the menu is placed at "at" from the page,
  // else at the pointer, else at the view's top-left, and any earlier pop-up is destroyed first.
  void popup(const PluginCall& call, std::int64_t rid) {
    Window* window = target_window(call);
    if (!window) return;
    GtkWidget* view = GTK_WIDGET(window->web_view());
    GdkWindow* surface = gtk_widget_get_window(view);
    if (!surface || !gtk_widget_get_mapped(view)) {
      call.reply.reject(fmt::format("the window {} is not shown", window->label()));
      return;
    }
    // The rectangle is in the coordinates of the view's GDK window, which it may share.
    GdkRectangle rect{0, 0, 1, 1};
    int origin_x = 0;
    int origin_y = 0;
    // E.g. a view allocated at (0, 30) under a bar turns page point (10, 10) into (10, 40).
    if (!gtk_widget_get_has_window(view)) {
      GtkAllocation a;
      gtk_widget_get_allocation(view, &a);
      origin_x = a.x;
      origin_y = a.y;
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (const json* at = plugin_arg(call, "at"); at && !at->is_null()) {
      auto point = page_point(*at, window->scale_factor());
      if (!point) {
        reject_arg(call, "at", "expected a position {x, y}, {Logical: {x, y}} or {Physical: ...}");
        return;
      }
      // Fractions are cut off by the int conversion.
      rect.x = origin_x + static_cast<int>(point->first);
      rect.y = origin_y + static_cast<int>(point->second);
    } else if (pointer) {
      // The pointer position is already relative to the surface, so no origin is added.
      gdk_window_get_device_position(surface, pointer, &rect.x, &rect.y, nullptr);
    }
    close_popup();
    GtkWidget* menu = build_gtk_menu(entries_of(call.app, rid, window->label()));
    // g_object_ref_sink takes the new menu's floating reference, which popup_ then owns until the
    // next pop-up or the plugin ends.
    popup_ = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(menu)));
    // The call comes from the page, not from an input event: the menu gets a trigger of its own,
    // without a button, so it stays open until an item is chosen or it is dismissed.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
    // The event holds its own reference to the window, released when gdk_event_free frees the
    // event.
    trigger->button.window = GDK_WINDOW(g_object_ref(surface));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    if (pointer) gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(menu), surface, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    MK_LOG_DEBUG(kLog, "menu: pop-up menu {} in window {}", rid, window->label());
    call.reply.resolve(nullptr);
  }

  // Destroys the widget before dropping the reference so the menu is taken down even if GTK still
  // holds references to it.
  void close_popup() {
    if (!popup_) return;
    gtk_widget_destroy(popup_.get());
    popup_.reset();
  }

  // Resolves with what held the slot before, as [rid, kind], or null when nothing did or its
  // resource is gone; handle then rebuilds the bars.
  void set_as_bar(const PluginCall& call, std::int64_t rid) {
    ResourceTable& table = call.app.impl().resources;
    auto previous = [&](std::optional<std::int64_t> old) -> json {
      const MenuResource* m = old ? table.get<MenuResource>(*old) : nullptr;
      return m ? item_ref(*old, *m) : json(nullptr);
    };
    if (call.command == "set_as_app_menu") {
      json before = previous(app_menu_);
      app_menu_ = rid;
      call.reply.resolve(before);
      return;
    }
    Window* window = target_window(call);
    if (!window) return;
    auto it = window_menus_.find(window->label());
    json before = previous(it == window_menus_.end() ? std::nullopt
                                                     : std::optional<std::int64_t>(it->second));
    window_menus_[window->label()] = rid;
    call.reply.resolve(before);
  }

  // The bar of `window`: its own menu, else the app menu, else none.
  void show_bar(Application& app, Window& window) {
    // A window's own menu overrides the app menu: with app menu 3 and window "main" holding 8,
    // "main" shows 8 and every other window 3.
    auto own = window_menus_.find(window.label());
    std::optional<std::int64_t> rid =
        own != window_menus_.end() ? std::optional<std::int64_t>(own->second) : app_menu_;
    const MenuResource* menu = rid ? app.impl().resources.get<MenuResource>(*rid) : nullptr;
    if (!menu) {
      // A missing or gone menu removes any bar the window has.
      if (window.impl().menu_bar != nullptr) set_menu_bar(window.impl(), nullptr);
      return;
    }
    // Built anew each time from the current resources and handed to set_menu_bar for the window.
    GtkWidget* bar = gtk_menu_bar_new();
    fill_gtk_menu_shell(GTK_MENU_SHELL(bar), entries_of(app, *rid, window.label()));
    set_menu_bar(window.impl(), bar);
  }

  void refresh_bars(Application& app) {
    // With no bar set anywhere there is nothing to show, so windows are left untouched.
    if (!app_menu_ && window_menus_.empty()) return;
    for (const std::string& label : app.window_labels()) {
      // Every window is rebuilt, also one whose bar does not show the changed item.
      if (Window* window = app.window(label)) show_bar(app, *window);
    }
  }

  // Handlers held by GTK menus check this before they touch the plugin.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // May name a resource that is gone, in which case show_bar shows no bar.
  std::optional<std::int64_t> app_menu_;
  // Keyed by window label; an entry goes when its window is destroyed.
  std::map<std::string, std::int64_t, std::less<>> window_menus_;
  GObjectPtr<GtkWidget> popup_;              // the last pop-up menu, kept while it may show
  static inline std::uint64_t next_id_ = 1;  // main thread
};

}  // namespace

// The only way in; the class itself is private to this file.
std::unique_ptr<Plugin> make_menu_plugin() { return std::make_unique<MenuPlugin>(); }

}  // namespace mk::shell::detail
