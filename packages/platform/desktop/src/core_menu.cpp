// The "menu" plug-in: menus, submenus and items held as resources of the calling
// web view, shown as pop-ups or as a window's menu bar; an activated item sends
// its id to the channel it was made with, predefined items act on their window.

#include <gtk/gtk.h>

#include <algorithm>

#include <fmt/format.h>
#include <base/log.hpp>

#include "core.hpp"

namespace tavro::platform::desktop {

namespace {

using Kind = MenuNode::Kind;

// Ties a menu node to a resource id. The table entry shares ownership of the node with parent
// menus and the core's menu slots, so dropping the id does not destroy a node that one of those
// still holds.
struct MenuResource : AppCore::Resource {
    std::shared_ptr<MenuNode> node;
};

// These are the names exchanged with pages: kind_of reads them back and ref_json sends them. The
// spelling differs from the enum in one place, where Item is "MenuItem".
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Menu:
            return "Menu";
        case Kind::Submenu:
            return "Submenu";
        case Kind::Item:
            return "MenuItem";
        case Kind::Predefined:
            return "Predefined";
        case Kind::Check:
            return "Check";
    }
    return "MenuItem";
}

// Inverts kind_name by trying each kind, so the spellings live in one place. The match is exact
// and case-sensitive: "Item" or "menu" gives nullopt. A new kind has to be added to this list as
// well as to the switch.
std::optional<Kind> kind_of(std::string_view name) {
    for (Kind k : {Kind::Menu, Kind::Submenu, Kind::Item, Kind::Predefined, Kind::Check}) {
        if (name == kind_name(k)) return k;
    }
    return std::nullopt;
}

// Predefined items and their default texts.
constexpr std::pair<std::string_view, std::string_view> kPredefined[] = {
    {"Separator", ""},
    {"Copy", "Copy"},
    {"Cut", "Cut"},
    {"Paste", "Paste"},
    {"SelectAll", "Select All"},
    {"Undo", "Undo"},
    {"Redo", "Redo"},
    {"Minimize", "Minimize"},
    {"Maximize", "Maximize"},
    {"Fullscreen", "Toggle Full Screen"},
    {"Hide", "Hide"},
    {"CloseWindow", "Close Window"},
    {"Quit", "Quit"},
    {"About", "About"},
};

// Shared by the whole process rather than kept per AppCore, and incremented without a lock, hence
// the thread rule.
std::uint64_t g_next_menu_id = 1;  // main thread only

std::string new_id() {
    return fmt::format("menu-item-{}", g_next_menu_id++);
}

// Gives the id under which this web view knows the node, reusing one it already has. Nodes are
// compared by address, so listing the same menu twice yields the same ids and does not grow the
// table. Entries are kept per owner while ids come from one counter, so two web views hold the
// same node under different ids.
std::uint32_t register_node(AppCore& core, const std::string& owner,
                            const std::shared_ptr<MenuNode>& node) {
    std::lock_guard lock(core.resource_mutex);
    auto& table = core.resources[owner];
    for (const auto& [rid, r] : table) {
        auto* m = dynamic_cast<MenuResource*>(r.get());
        // The table holds other resources too, such as images; for those the cast gives null and
        // they are passed over.
        if (m && m->node == node) return rid;
    }
    std::uint32_t rid = core.next_resource++;
    auto r = std::make_shared<MenuResource>();
    r->node = node;
    table[rid] = std::move(r);
    return rid;
}

// Builds the reference a page gets: [rid, id], or [rid, id, "Submenu"] with the kind. It registers
// the node as a side effect and takes resource_mutex to do so, so it must not be called with that
// mutex held.
Json ref_json(AppCore& core, const std::string& owner, const std::shared_ptr<MenuNode>& node,
              bool with_kind) {
    Json out = Json::array({register_node(core, owner, node), node->id});
    if (with_kind) out.push_back(kind_name(node->kind));
    return out;
}

// Context of one invocation, made of references and so not to be kept beyond it. The helpers
// return their errors instead of answering; menu_command turns them into the single rejection.
struct Call {
    Invoke& inv;
    AppCore& core;
    const std::string& owner;

    std::unexpected<std::string> bad(std::string_view key, std::string why) const {
        return std::unexpected(Args::invalid(inv.command, key, why));
    }

    // Looks the id up among the calling web view's own resources. An owner without a table, an
    // unknown id and the id of another sort of resource all end in the same error. The lock covers
    // just the lookup; the copied shared_ptr keeps the node alive afterwards.
    std::expected<std::shared_ptr<MenuNode>, std::string> node_by_rid(
        std::uint32_t rid, std::optional<Kind> kind) const {
        std::shared_ptr<MenuNode> node;
        {
            std::lock_guard lock(core.resource_mutex);
            auto t = core.resources.find(owner);
            if (t != core.resources.end()) {
                auto it = t->second.find(rid);
                if (it != t->second.end()) {
                    if (auto* m = dynamic_cast<MenuResource*>(it->second.get())) node = m->node;
                }
            }
        }
        if (!node)
            return std::unexpected(fmt::format("resource id {} is no menu or menu item", rid));
        // The page states the kind along with the id and both must agree: a check item referred to
        // as "MenuItem" is refused. Passing nullopt skips this test.
        if (kind && node->kind != *kind) {
            return std::unexpected(fmt::format("resource id {} is no {}", rid, kind_name(*kind)));
        }
        return node;
    }

    std::expected<Kind, std::string> kind_arg(std::string_view key) const {
        auto k = inv.text(key);
        if (!k) return std::unexpected(k.error());
        auto kind = kind_of(*k);
        if (!kind) {
            return bad(
                key,
                fmt::format("unknown variant `{}`, expected one of `Menu`, `Submenu`, `MenuItem`, "
                            "`Predefined`, `Check`",
                            *k));
        }
        return *kind;
    }

    // A [rid, kind] pair, checked for shape only.
    std::expected<std::pair<std::uint32_t, Kind>, std::string> item_shape(std::string_view key,
                                                                          const Json& j) const {
        // The order matters, since the elements may be looked at only once j is known to be an
        // array of two. The range is tested on the 64-bit value, because 4294967296 would
        // otherwise narrow to id 0 below.
        if (!j.is_array() || j.size() != 2 || !j[0].is_number_unsigned() || !j[1].is_string() ||
            j[0].get<std::uint64_t>() > 0xFFFFFFFFull) {
            return std::unexpected(Args::wrong_type(inv.command, key, j, "a [rid, kind] pair"));
        }
        auto kind = kind_of(j[1].get<std::string>());
        if (!kind) return bad(key, fmt::format("unknown variant `{}`", j[1].get<std::string>()));
        return std::make_pair(j[0].get<std::uint32_t>(), *kind);
    }
    // Shape first, then lookup; the kind named in the pair is enforced by node_by_rid.
    std::expected<std::shared_ptr<MenuNode>, std::string> item_ref(std::string_view key,
                                                                   const Json& j) const {
        auto shape = item_shape(key, j);
        if (!shape) return std::unexpected(shape.error());
        return node_by_rid(shape->first, shape->second);
    }
    // A list of [rid, kind] pairs, checked for shape only.
    std::expected<void, std::string> list_shape(std::string_view key, const Json& j) const {
        if (!j.is_array())
            return std::unexpected(Args::wrong_type(inv.command, key, j, "a sequence"));
        for (const auto& e : j) {
            if (auto r = item_shape(key, e); !r) return std::unexpected(r.error());
        }
        return {};
    }

    // Resolves a whole list or nothing, so callers never insert half of it. The shape of every
    // entry is checked before the first lookup: a malformed third pair is reported ahead of an
    // unknown id in the first.
    std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> item_list(
        std::string_view key, const Json& j) const {
        if (auto r = list_shape(key, j); !r) return std::unexpected(r.error());
        std::vector<std::shared_ptr<MenuNode>> out;
        for (const auto& e : j) {
            auto n = item_ref(key, e);
            if (!n) return std::unexpected(n.error());
            out.push_back(*n);
        }
        return out;
    }
};

// Depth-first search by address, not by id. It ends because check_children keeps the menus free of
// cycles, so any new way of adding children has to go through that check.
bool contains_node(const MenuNode& in, const MenuNode* needle) {
    if (&in == needle) return true;
    return std::any_of(in.items.begin(), in.items.end(),
                       [&](const auto& c) { return contains_node(*c, needle); });
}

// Children may be submenus and items; never a root menu or the parent itself.
std::expected<void, std::string> check_children(
    const MenuNode& parent, const std::vector<std::shared_ptr<MenuNode>>& items) {
    // If submenu A holds submenu B, appending A to B is refused because A already contains B;
    // appending A to itself is caught the same way. Callers run this before touching the parent's
    // list, so a refusal leaves the menu unchanged.
    for (const auto& c : items) {
        if (c->kind == Kind::Menu)
            return std::unexpected("a menu cannot be an item of another menu");
        if (contains_node(*c, &parent)) return std::unexpected("a submenu cannot contain itself");
    }
    return {};
}

bool is_container(const MenuNode& n) {
    return n.kind == Kind::Menu || n.kind == Kind::Submenu;
}

// Tells the backend that some menu changed, without saying which. Commands call it after the node
// has its new value and before they answer.
void changed(AppCore& core) {
    core.backend->menus_changed();
}

// For nodes built by the core itself. They get a generated id and no handler, and the children are
// not run through check_children, so callers must pass ones that obey its rules.
std::shared_ptr<MenuNode> make(Kind kind, std::string text,
                               std::vector<std::shared_ptr<MenuNode>> items = {}) {
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    n->id = new_id();
    n->text = std::move(text);
    n->items = std::move(items);
    return n;
}

// A name missing from kPredefined would leave the text empty instead of failing, so pass names
// from that table. core_on_menu_activated compares the same strings to choose the action.
std::shared_ptr<MenuNode> predefined(std::string_view what) {
    auto n = make(Kind::Predefined, "");
    n->predefined = std::string(what);
    for (const auto& [name, text] : kPredefined) {
        if (name == what) n->text = std::string(text);
    }
    return n;
}

// Builds a fresh tree on each call, so changes a page makes to one default menu do not show in
// another. The leaves are all predefined items, which act on their window without a handler.
std::shared_ptr<MenuNode> default_menu() {
    auto file = make(Kind::Submenu, "File", {predefined("CloseWindow"), predefined("Quit")});
    auto edit =
        make(Kind::Submenu, "Edit",
             {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
              predefined("Copy"), predefined("Paste"), predefined("SelectAll")});
    auto view = make(Kind::Submenu, "View", {predefined("Fullscreen")});
    auto window = make(Kind::Submenu, "Window",
                       {predefined("Minimize"), predefined("Maximize"), predefined("Separator"),
                        predefined("CloseWindow")});
    auto help = make(Kind::Submenu, "Help", {predefined("About")});
    return make(Kind::Menu, "", {file, edit, view, window, help});
}

// Builds a node from the page's options without registering it. Any error drops the unfinished
// node, so a failed `new` leaves no resource behind.
std::expected<std::shared_ptr<MenuNode>, std::string> new_node(const Call& c, Kind kind) {
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    const Json* options = nullptr;
    if (const Json* p = std::get_if<Json>(&c.inv.payload); p && p->is_object()) {
        // Missing or null options count as none given, and the defaults below apply. The pointer
        // refers into the payload, which must stay unchanged while it is in use.
        if (auto it = p->find("options"); it != p->end() && !it->is_null()) options = &*it;
    }
    if (options && !options->is_object())
        return std::unexpected(Args::wrong_type(c.inv.command, "options", *options, "a map"));
    // A null field counts as absent, so {"enabled": null} gives an enabled item just as leaving
    // the key out does.
    auto field = [&](const char* key) -> const Json* {
        if (!options) return nullptr;
        auto it = options->find(key);
        return it == options->end() || it->is_null() ? nullptr : &*it;
    };
    // Has three outcomes: an error for a wrong type, an empty optional for an absent field, or the
    // text. An empty string counts as given.
    auto text_field =
        [&](const char* key) -> std::expected<std::optional<std::string>, std::string> {
        const Json* v = field(key);
        if (!v) return std::optional<std::string>{};
        if (!v->is_string())
            return std::unexpected(Args::wrong_type(c.inv.command, "options", *v, "a string"));
        return std::optional<std::string>(v->get<std::string>());
    };
    auto flag_field = [&](const char* key, bool fallback) -> std::expected<bool, std::string> {
        const Json* v = field(key);
        if (!v) return fallback;
        if (!v->is_boolean())
            return std::unexpected(Args::wrong_type(c.inv.command, "options", *v, "a boolean"));
        return v->get<bool>();
    };
    auto id = text_field("id");
    if (!id) return std::unexpected(id.error());
    // The argument of value_or is evaluated even when the page supplied an id, so a number is used
    // up each time and generated ids may have gaps.
    n->id = id->value_or(new_id());
    auto text = text_field("text");
    if (!text) return std::unexpected(text.error());
    auto enabled = flag_field("enabled", true);
    if (!enabled) return std::unexpected(enabled.error());
    n->enabled = *enabled;
    auto checked = flag_field("checked", false);
    if (!checked) return std::unexpected(checked.error());
    // The type of `checked` is validated for every kind, but the value is kept for check items
    // alone.
    n->checked = kind == Kind::Check && *checked;
    auto accel = text_field("accelerator");
    if (!accel) return std::unexpected(accel.error());
    if (accel->has_value()) {
        if (is_container(*n)) return c.bad("options", "a menu takes no accelerator");
        // The conversion serves here as a validity test. The node stores the page's own spelling,
        // not the GTK form.
        if (!gtk_accelerator(**accel))
            return c.bad("options", fmt::format("invalid accelerator {}", **accel));
        n->accelerator = *accel;
    }
    if (kind == Kind::Predefined) {
        const Json* item = field("item");
        std::string what;
        if (item && item->is_string()) what = item->get<std::string>();
        // `item` may be a name such as "Copy" or an object with one key, of which the key is the
        // name and the value is ignored. Any other shape leaves `what` empty, which matches no row
        // and ends in the unknown item error.
        if (item && item->is_object() && item->size() == 1) what = item->begin().key();
        // Has to come before the table search, whose error branch dereferences `item`.
        if (!item) return c.bad("options", "a predefined item needs `item`");
        auto it = std::find_if(std::begin(kPredefined), std::end(kPredefined),
                               [&](const auto& p) { return p.first == what; });
        if (it == std::end(kPredefined)) {
            return c.bad("options", fmt::format("unknown predefined item {}", item->dump()));
        }
        n->predefined = what;
        // A text from the page replaces the default label, even when it is empty.
        n->text = text->value_or(std::string(it->second));
    } else {
        n->text = text->value_or("");
    }
    if (const Json* items = field("items")) {
        if (!is_container(*n)) return c.bad("options", "only menus and submenus take `items`");
        auto list = c.item_list("options", *items);
        if (!list) return std::unexpected(list.error());
        // The new node cannot be inside any child yet, so the rule that bites here is the one
        // against root menus as items.
        if (auto r = check_children(*n, *list); !r) return std::unexpected(r.error());
        n->items = std::move(*list);
    }
    // The handler sits beside `options` in the payload, not inside it. The key is tested with
    // contains first because indexing a const object needs an existing key. A null handler leaves
    // the item without a channel.
    if (const Json* p = std::get_if<Json>(&c.inv.payload);
        p && p->is_object() && p->contains("handler") && !(*p)["handler"].is_null()) {
        auto ch = c.inv.channel("handler");
        if (!ch) return std::unexpected(ch.error());
        n->handler = *ch;
    }
    return n;
}

template <typename T>
void answer(const Invoke& inv, const std::expected<T, std::string>& r) {
    if (r) {
        inv.resolver.resolve(Json(*r));
    } else {
        inv.resolver.reject(r.error());
    }
}

// Returns true once the command has been answered, whether resolved or rejected, and false without
// an answer when the name is not one of this plug-in's. After the commands with their own argument
// sets come the shared steps: read the arguments, find the node, act on it.
bool menu_command(Invoke& inv, std::string_view command) {
    AppCore& core = inv.webview.app.core();
    Call c{inv, core, inv.webview.webview_label};
    // Returns true so that `return reject(...)` both answers the call and reports it as handled.
    auto reject = [&](const std::string& e) {
        inv.resolver.reject(e);
        return true;
    };
    if (command == "set_as_windows_menu_for_nsapp" || command == "set_as_help_menu_for_nsapp" ||
        command == "set_icon") {
        // Application menus of macOS; GTK 3 deprecated icons in menu items.
        inv.resolver.reject(Args::unsupported(inv.command));
        return true;
    }
    if (command == "new") {
        auto kind = c.kind_arg("kind");
        if (!kind) return reject(kind.error());
        auto n = new_node(c, *kind);
        if (!n) return reject(n.error());
        inv.resolver.resolve(ref_json(core, c.owner, *n, false));
        return true;
    }
    if (command == "create_default") {
        // Registers just the root. The submenus and items get their ids when the page asks for
        // them through `items`, `get` or `remove_at`.
        inv.resolver.resolve(ref_json(core, c.owner, default_menu(), false));
        return true;
    }
    if (command == "set_as_app_menu" || command == "set_as_window_menu") {
        auto rid = inv.u32("rid");
        if (!rid) return reject(rid.error());
        std::optional<std::string> window;
        if (command == "set_as_window_menu") {
            auto w = inv.optional_text("window");
            if (!w) return reject(w.error());
            window = *w;
        }
        // A menu bar takes a root menu; a submenu's id is refused here, although `popup` accepts
        // one.
        auto menu = c.node_by_rid(*rid, Kind::Menu);
        if (!menu) return reject(menu.error());
        std::shared_ptr<MenuNode> previous;
        if (command == "set_as_app_menu") {
            previous = core.app_menu;
            core.app_menu = *menu;
            for (const auto& [label, events] : core.windows) {
                // A window with a menu of its own keeps it. A failure on one window is ignored so
                // that the remaining windows still get the new menu.
                if (!core.window_menus.contains(label))
                    (void)core.backend->set_menubar(label, *menu);
            }
        } else {
            // Without a `window` argument the menu goes to the window that holds the calling web
            // view; an empty label means there is none.
            std::string label = window.value_or(inv.webview.window_label);
            if (label.empty()) return reject(Args::not_a_window(inv.command));
            if (!core.windows.contains(label))
                return reject(fmt::format("window `{}` not found", label));
            auto it = core.window_menus.find(label);
            // A window without its own menu falls back to the application's, so that is what it
            // had before and what the page gets back.
            previous = it != core.window_menus.end() ? it->second : core.app_menu;
            // The backend goes first: if it fails, window_menus still describes the previous
            // state.
            if (auto r = core.backend->set_menubar(label, *menu); !r) return reject(r.error());
            core.window_menus[label] = *menu;
        }
        // The previous menu is registered for the calling web view, even if another one created
        // it. The answer is null when there was none.
        inv.resolver.resolve(previous ? ref_json(core, c.owner, previous, false) : Json(nullptr));
        return true;
    }

    // Unknown names must leave here, before any argument is read, so that they return false
    // instead of an error about `rid`. A new command needs both an entry here and a branch below,
    // since whatever reaches the end is treated as set_accelerator.
    static const std::string_view kKnown[] = {
        "append",     "prepend",     "insert",          "remove",     "remove_at",
        "items",      "get",         "popup",           "text",       "set_text",
        "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked"};
    if (std::find(std::begin(kKnown), std::end(kKnown), command) == std::end(kKnown)) return false;
    // Every argument is read before anything is looked up.
    auto rid = inv.u32("rid");
    if (!rid) return reject(rid.error());
    auto kind = c.kind_arg("kind");
    if (!kind) return reject(kind.error());
    // Holders for the arguments of the different commands. Each is filled by the block for the
    // commands that take it and otherwise keeps its default.
    Json list, item;
    std::uint32_t position = 0;
    std::string text;
    bool flag = false;
    std::optional<std::string> window, accel;
    std::optional<WindowVector> at;
    if (command == "append" || command == "prepend" || command == "insert") {
        auto raw = inv.value("items");
        if (!raw) return reject(raw.error());
        // Checks the form alone; the ids are looked up by item_list once the target menu itself
        // has been found.
        if (auto r = c.list_shape("items", *raw); !r) return reject(r.error());
        list = *raw;
    }
    if (command == "insert" || command == "remove_at") {
        auto pos = inv.u32("position");
        if (!pos) return reject(pos.error());
        position = *pos;
    }
    if (command == "remove") {
        auto raw = inv.value("item");
        if (!raw) return reject(raw.error());
        if (auto r = c.item_shape("item", *raw); !r) return reject(r.error());
        item = *raw;
    }
    if (command == "get" || command == "set_text") {
        auto t = inv.text(command == "get" ? "id" : "text");
        if (!t) return reject(t.error());
        text = *t;
    }
    if (command == "set_enabled" || command == "set_checked") {
        auto f = inv.flag(command == "set_enabled" ? "enabled" : "checked");
        if (!f) return reject(f.error());
        flag = *f;
    }
    if (command == "popup") {
        auto w = inv.optional_text("window");
        if (!w) return reject(w.error());
        window = *w;
        // An `at` that cannot be read or is null leaves the position unset. A value that is
        // present must be a proper position, or the call is rejected.
        if (auto v = inv.value("at"); v && !v->is_null()) {
            auto p = vector_arg(inv, "at", false);
            if (!p) return reject(p.error());
            at = *p;
        }
    }
    if (command == "set_accelerator") {
        auto a = inv.optional_text("accelerator");
        if (!a) return reject(a.error());
        // An absent accelerator passes and clears the item's current one at the end of this
        // function.
        if (a->has_value() && !gtk_accelerator(**a)) {
            return reject(Args::invalid(inv.command, "accelerator",
                                        fmt::format("invalid accelerator {}", **a)));
        }
        accel = *a;
    }
    auto node = c.node_by_rid(*rid, *kind);
    if (!node) return reject(node.error());
    MenuNode& n = **node;
    // Has already rejected the call when it returns false, so the caller must return true without
    // answering again.
    auto container = [&]() -> bool {
        if (is_container(n)) return true;
        reject(fmt::format("{} is no menu or submenu", kind_name(n.kind)));
        return false;
    };

    if (command == "append" || command == "prepend" || command == "insert") {
        if (!container()) return true;
        auto items = c.item_list("items", list);
        if (!items) return reject(items.error());
        std::size_t where = command == "append" ? n.items.size() : 0;
        // Positions past the end are clamped: inserting at 9 into a menu of three items puts the
        // new ones at index 3, like an append.
        if (command == "insert") where = std::min<std::size_t>(position, n.items.size());
        if (auto r = check_children(n, *items); !r) return reject(r.error());
        // The given order is kept for all three commands: prepending A and B to a menu holding C
        // gives A, B, C.
        n.items.insert(n.items.begin() + static_cast<std::ptrdiff_t>(where), items->begin(),
                       items->end());
        changed(core);
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (command == "remove") {
        if (!container()) return true;
        auto child = c.item_ref("item", item);
        if (!child) return reject(child.error());
        // Searches the direct children by identity, not by id text. If the same node was added
        // twice, the first occurrence goes and the other stays.
        auto it = std::find(n.items.begin(), n.items.end(), *child);
        if (it == n.items.end()) return reject("the item is not in this menu");
        n.items.erase(it);
        changed(core);
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (command == "remove_at") {
        if (!container()) return true;
        // Unlike `insert`, an index past the end is not adjusted; the answer is null and the menu
        // stays as it was.
        if (position >= n.items.size()) {
            inv.resolver.resolve(nullptr);
            return true;
        }
        // Copied before the erase, because the vector's pointer is gone afterwards and the child
        // is still needed for the answer.
        auto child = n.items[position];
        n.items.erase(n.items.begin() + position);
        changed(core);
        inv.resolver.resolve(ref_json(core, c.owner, child, true));
        return true;
    }
    if (command == "items") {
        if (!container()) return true;
        Json out = Json::array();
        // Registers each child for the calling web view, so children it did not create become
        // usable there too.
        for (const auto& child : n.items) out.push_back(ref_json(core, c.owner, child, true));
        inv.resolver.resolve(std::move(out));
        return true;
    }
    if (command == "get") {
        if (!container()) return true;
        for (const auto& child : n.items) {
            // Looks at direct children and does not descend into submenus. When two children share
            // an id, the first one wins.
            if (child->id == text) {
                inv.resolver.resolve(ref_json(core, c.owner, child, true));
                return true;
            }
        }
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (command == "popup") {
        if (!container()) return true;
        std::string label = window.value_or(inv.webview.window_label);
        if (label.empty()) return reject(Args::not_a_window(inv.command));
        if (!core.windows.contains(label))
            return reject(fmt::format("window `{}` not found", label));
        auto r = core.backend->popup_menu(label, *node, at);
        if (!r) return reject(r.error());
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (command == "text" || command == "set_text") {
        // Of the five kinds, the root menu is the one without a label; submenus do have a text.
        if (n.kind == Kind::Menu) return reject("a menu has no text");
        if (command == "text") {
            inv.resolver.resolve(n.text);
            return true;
        }
        n.text = text;
        changed(core);
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (command == "is_enabled" || command == "set_enabled") {
        if (n.kind == Kind::Menu) return reject("a menu cannot be disabled");
        if (command == "is_enabled") {
            inv.resolver.resolve(n.enabled);
            return true;
        }
        n.enabled = flag;
        changed(core);
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (command == "is_checked" || command == "set_checked") {
        if (n.kind != Kind::Check)
            return reject(fmt::format("{} is no check item", kind_name(n.kind)));
        if (command == "is_checked") {
            inv.resolver.resolve(n.checked);
            return true;
        }
        n.checked = flag;
        changed(core);
        inv.resolver.resolve(nullptr);
        return true;
    }
    // set_accelerator
    if (is_container(n) || n.kind == Kind::Predefined) {
        return reject(fmt::format("{} takes no accelerator", kind_name(n.kind)));
    }
    // Reached by elimination, for plain and check items. An empty value removes the accelerator.
    n.accelerator = accel;
    changed(core);
    inv.resolver.resolve(nullptr);
    return true;
}

}  // namespace

// Same lookup as Call::node_by_rid for callers without an invocation, with the kind required. The
// returned pointer shares ownership, so the node stays valid even if the page drops its id.
std::expected<std::shared_ptr<MenuNode>, std::string> find_menu(AppCore& core,
                                                                const std::string& owner,
                                                                std::uint32_t rid,
                                                                MenuNode::Kind kind) {
    std::shared_ptr<MenuNode> node;
    {
        std::lock_guard lock(core.resource_mutex);
        auto t = core.resources.find(owner);
        if (t != core.resources.end()) {
            auto it = t->second.find(rid);
            if (it != t->second.end()) {
                if (auto* m = dynamic_cast<MenuResource*>(it->second.get())) node = m->node;
            }
        }
    }
    if (!node) return std::unexpected(fmt::format("resource id {} is no menu or menu item", rid));
    if (node->kind != kind)
        return std::unexpected(fmt::format("resource id {} is no {}", rid, kind_name(kind)));
    return node;
}

// Turns "CmdOrCtrl+Shift+K" into "<Control><Shift>k", or gives nullopt if any part is unknown.
// Each part before the last must be a modifier and the last one must be the key.
std::optional<std::string> gtk_accelerator(std::string_view text) {
    std::string out;
    std::string key;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        // "Ctrl++" names the plus key.
        if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
        // For "Ctrl++" the second round starts at 5 and finds the plus at 5, the final character,
        // so the part becomes "+" and maps to "plus". "Ctrl+" leaves an empty last part, which
        // matches no key.
        std::string_view part = text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        bool last = plus == std::string_view::npos;
        std::string p(part);
        // Makes the names case-insensitive; the comparisons and the table below hold lower-case
        // spellings. The GLib function ignores the locale.
        for (auto& ch : p) ch = static_cast<char>(g_ascii_tolower(ch));
        if (!last) {
            if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control") {
                out += "<Control>";
            } else if (p == "shift") {
                out += "<Shift>";
            } else if (p == "alt" || p == "option") {
                out += "<Alt>";
            } else if (p == "super" || p == "cmd" || p == "command" || p == "meta") {
                // "Cmd" alone means Super, whereas "CmdOrCtrl" above means Control.
                out += "<Super>";
            } else {
                // Also catches a key in front of a modifier: "K+Ctrl" fails because "k" is no
                // modifier.
                return std::nullopt;
            }
            start = plus + 1;
            continue;
        }
        static const std::pair<std::string_view, std::string_view> names[] = {
            {"space", "space"},
            {"enter", "Return"},
            {"return", "Return"},
            {"tab", "Tab"},
            {"escape", "Escape"},
            {"esc", "Escape"},
            {"backspace", "BackSpace"},
            {"delete", "Delete"},
            {"del", "Delete"},
            {"insert", "Insert"},
            {"home", "Home"},
            {"end", "End"},
            {"pageup", "Page_Up"},
            {"pagedown", "Page_Down"},
            {"up", "Up"},
            {"down", "Down"},
            {"left", "Left"},
            {"right", "Right"},
            {"arrowup", "Up"},
            {"arrowdown", "Down"},
            {"arrowleft", "Left"},
            {"arrowright", "Right"},
            {"plus", "plus"},
            {"+", "plus"},
            {"minus", "minus"},
            {"-", "minus"},
            {"=", "equal"},
            {",", "comma"},
            {".", "period"},
            {"/", "slash"},
        };
        for (const auto& [from, to] : names) {
            if (p == from) key = std::string(to);
        }
        // Letters and digits stand for themselves, already in lower case.
        if (key.empty() && p.size() == 1 && g_ascii_isalnum(p[0])) key = p;
        if (key.empty() && p.size() >= 2 && p.size() <= 3 && p[0] == 'f') {
            int n = std::atoi(p.c_str() + 1);
            // Comparing with the printed number rejects what atoi lets through: "f01" parses as 1
            // but is not "1", and "f1x" fails likewise. "f25" fails the range.
            if (n >= 1 && n <= 24 && std::to_string(n) == p.substr(1))
                key = "F" + std::to_string(n);
        }
        break;
    }
    if (key.empty()) return std::nullopt;
    out += key;
    guint keyval = 0;
    GdkModifierType mods{};
    // GTK has the last word: it sets the key value to 0 when it cannot parse the string.
    gtk_accelerator_parse(out.c_str(), &keyval, &mods);
    if (keyval == 0) return std::nullopt;
    return out;
}

// Runs when an item is activated in the window `label`. The order is toggle, predefined action,
// message to the page, then refresh; disabled or null items do nothing.
void core_on_menu_activated(AppCore& core, const std::string& label,
                            const std::shared_ptr<MenuNode>& item) {
    if (!item || !item->enabled) return;
    // Toggled before the handler is told, so the state is already the new one when the message
    // goes out.
    if (item->kind == Kind::Check) item->checked = !item->checked;
    // If the window is no longer open the action is skipped, but the handler below still gets the
    // id.
    if (item->kind == Kind::Predefined && core.windows.contains(label)) {
        const std::string& p = item->predefined;
        auto& b = *core.backend;
        // Starts out as success, so a predefined name without a branch, such as "Separator", does
        // nothing and logs nothing.
        std::expected<void, std::string> r;
        if (p == "Copy" || p == "Cut" || p == "Paste" || p == "SelectAll" || p == "Undo" ||
            p == "Redo") {
            r = b.editing_command(label, p);
        } else if (p == "Minimize") {
            r = b.minimize(label);
        } else if (p == "Maximize" || p == "Fullscreen") {
            // Both items are toggles, so the window's current state is read first: a maximized
            // window is restored, any other is maximized.
            auto info = b.window_info(label);
            if (!info) {
                r = std::unexpected(info.error());
            } else {
                r = p == "Maximize" ? b.set_maximized(label, !info->maximized)
                                    : b.set_fullscreen(label, !info->fullscreen);
            }
        } else if (p == "Hide") {
            r = b.set_visible(label, false);
        } else if (p == "CloseWindow") {
            r = b.request_close(label);
        } else if (p == "Quit") {
            r = core.handle().exit(0);
        } else if (p == "About") {
            r = b.show_about(label);
        }
        // No page call is waiting for this result, so a failure is logged rather than returned.
        if (!r) TAVRO_WARN("platform_desktop::menu", "menu item {} failed: {}", p, r.error());
    }
    // Predefined items may have a handler too; it gets the id after the action, whether or not
    // that succeeded.
    if (item->handler) (void)item->handler->send(Json(item->id));
    if (item->kind == Kind::Check) core.backend->menus_changed();
}

Plugin menu_plugin() {
    Plugin p;
    p.name = "menu";
    // The payload parameter goes unused because menu_command reads its arguments through the
    // Invoke. Its false result is passed on for unknown commands.
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) {
        return menu_command(inv, command);
    };
    return p;
}

}  // namespace tavro::platform::desktop
