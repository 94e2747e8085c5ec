// The "menu" plug-in: menus, submenus and items held as resources of the calling
// web view, shown as pop-ups or as a window's menu bar; an activated item sends
// its id to the channel it was made with, predefined items act on their window.

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "core.hpp"
#include "desktop/command_table.hpp"

namespace tavro::desktop {

namespace {

using Kind = MenuNode::Kind;

// Puts a menu node into a web view's resource table. The table shares ownership, so a node can sit
// in several pages' tables, in parent menus and in a menu bar at once, and lives until the last of
// them lets go.
struct MenuResource : AppCore::Resource {
    std::shared_ptr<MenuNode> node;
};

// These strings are what pages send and receive as the kind, and kind_of compares against them
// too, so changing one changes both directions. Note that Item travels as "MenuItem".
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
    // Reached only by a value outside the cases above. Leaving out a default label lets a compiler
    // warn when a new enumerator has no case.
    return "MenuItem";
}

// Inverts kind_name by trying each kind in turn, case-sensitively. A new kind must be added to
// this list as well, or pages could receive its name but not send it.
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

// A plain counter without a lock, so whatever creates nodes has to stay on the main thread.
std::uint64_t g_next_menu_id = 1;  // main thread only

// Gives "menu-item-1", then "menu-item-2" and so on. Generated ids differ from one another, but
// nothing stops a page from choosing the same text as an explicit id.
std::string new_id() {
    return fmt::format("menu-item-{}", g_next_menu_id++);
}

// Returns the resource id of a node in the owner's table, adding an entry only if the node has
// none there. Listing the same menu repeatedly therefore yields the same ids and does not grow the
// table.
std::uint32_t register_node(AppCore& core, const std::string& owner,
                            const std::shared_ptr<MenuNode>& node) {
    // Held over both the search and the insertion, so that two calls cannot each miss the node and
    // register it twice.
    std::lock_guard lock(core.resource_mutex);
    // Creates an empty table on the owner's first use.
    auto& table = core.resources[owner];
    for (const auto& [rid, r] : table) {
        auto* m = dynamic_cast<MenuResource*>(r.get());
        // Compares node identity, not the text id, because two nodes may carry the same id.
        // Entries of other resource types fail the cast and are passed over.
        if (m && m->node == node) return rid;
    }
    // One counter under the same lock serves the tables of different owners, so an id need not be
    // consecutive within one page.
    std::uint32_t rid = core.next_resource++;
    auto r = std::make_shared<MenuResource>();
    r->node = node;
    table[rid] = std::move(r);
    return rid;
}

// Builds the reference a page gets for a node: [7, "menu-item-3"], or [7, "menu-item-3", "Check"]
// when the page cannot know the kind beforehand, as with children. It takes resource_mutex through
// register_node, so a caller must not already hold that non-recursive lock.
Json ref_json(AppCore& core, const std::string& owner, const std::shared_ptr<MenuNode>& node,
              bool with_kind) {
    Json out = Json::array({register_node(core, owner, node), node->id});
    if (with_kind) out.push_back(kind_name(node->kind));
    return out;
}

using table::Call;
using table::Row;
using table::row;
namespace arg = table::arg;

// Searches only the calling web view's table, so an id given to another page is not found here. An
// empty kind skips the kind check.
std::expected<std::shared_ptr<MenuNode>, std::string> node_by_rid(const Call& c, std::uint32_t rid,
                                                                  std::optional<Kind> kind) {
    std::shared_ptr<MenuNode> node;
    {
        // The lock covers just the search. The copied shared pointer keeps the node alive
        // afterwards, even if its entry is removed.
        std::lock_guard lock(c.core.resource_mutex);
        auto t = c.core.resources.find(c.owner);
        if (t != c.core.resources.end()) {
            auto it = t->second.find(rid);
            if (it != t->second.end()) {
                // Images share these tables. Their ids fail the cast, leave the node null and get
                // the same error as an unknown id.
                if (auto* m = dynamic_cast<MenuResource*>(it->second.get())) node = m->node;
            }
        }
    }
    if (!node) return std::unexpected(fmt::format("resource id {} is no menu or menu item", rid));
    if (kind && node->kind != *kind) {
        return std::unexpected(fmt::format("resource id {} is no {}", rid, kind_name(*kind)));
    }
    return node;
}

// Turns an unknown name into an argument error here, so command bodies receive a valid kind.
std::expected<Kind, std::string> read_kind(const Call& c, std::string_view key) {
    TAVRO_TRY(auto k, c.inv.text(key));
    auto kind = kind_of(k);
    if (!kind) {
        return c.bad(key, fmt::format("unknown variant `{}`, expected one of `Menu`, `Submenu`, "
                                      "`MenuItem`, `Predefined`, `Check`",
                                      k));
    }
    return *kind;
}

// A [rid, kind] pair, checked for shape only.
std::expected<std::pair<std::uint32_t, Kind>, std::string> item_shape(const Call& c,
                                                                      std::string_view key,
                                                                      const Json& j) {
    // The order matters: array and size are tested before the elements are indexed. The upper
    // bound keeps the later 32-bit read from cutting the number, where 4294967296 would turn into
    // 0.
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_unsigned() || !j[1].is_string() ||
        j[0].get<std::uint64_t>() > 0xFFFFFFFFull) {
        return std::unexpected(Args::wrong_type(c.inv.command, key, j, "a [rid, kind] pair"));
    }
    auto kind = kind_of(j[1].get<std::string>());
    if (!kind) return c.bad(key, fmt::format("unknown variant `{}`", j[1].get<std::string>()));
    return std::make_pair(j[0].get<std::uint32_t>(), *kind);
}
// Resolves a pair to its node. The kind in the pair must match the node's own, so a right id with
// a wrong kind is refused.
std::expected<std::shared_ptr<MenuNode>, std::string> item_ref(const Call& c, std::string_view key,
                                                               const Json& j) {
    TAVRO_TRY(auto shape, item_shape(c, key, j));
    return node_by_rid(c, shape.first, shape.second);
}
// A list of [rid, kind] pairs, checked for shape only.
std::expected<void, std::string> list_shape(const Call& c, std::string_view key, const Json& j) {
    if (!j.is_array())
        return std::unexpected(Args::wrong_type(c.inv.command, key, j, "a sequence"));
    // Stops at the first malformed entry; an empty list passes.
    for (const auto& e : j) {
        TAVRO_TRY_VOID(item_shape(c, key, e));
    }
    return {};
}

std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> item_list(const Call& c,
                                                                             std::string_view key,
                                                                             const Json& j) {
    // Checks the shape of the whole list before looking anything up, so a malformed third entry is
    // reported ahead of an unknown id in the first.
    TAVRO_TRY_VOID(list_shape(c, key, j));
    // Keeps the order given, and repeated references too: naming one item twice yields the same
    // node twice.
    std::vector<std::shared_ptr<MenuNode>> out;
    for (const auto& e : j) {
        TAVRO_TRY(auto n, item_ref(c, key, e));
        out.push_back(n);
    }
    return out;
}

// Argument readers: the raw value, once its shape was checked.
std::expected<Json, std::string> read_item_list(const Call& c, std::string_view key) {
    // The unresolved JSON is returned on purpose: on_node reads the arguments before it looks up
    // any node, and the body resolves the pairs later.
    TAVRO_TRY(auto raw, c.inv.value(key));
    TAVRO_TRY_VOID(list_shape(c, key, raw));
    return raw;
}
// The single-item counterpart of read_item_list, again leaving the lookup to the command body.
std::expected<Json, std::string> read_item(const Call& c, std::string_view key) {
    TAVRO_TRY(auto raw, c.inv.value(key));
    TAVRO_TRY_VOID(item_shape(c, key, raw));
    return raw;
}
// A point of the client area; absent, null or unreadable means at the pointer.
std::expected<std::optional<WindowVector>, std::string> read_at(const Call& c,
                                                                std::string_view key) {
    // A failed read and an explicit null both give an empty optional. Any other value goes through
    // vector_arg, whose error is returned to the page.
    auto v = c.inv.value(key);
    if (!v || v->is_null()) return std::optional<WindowVector>{};
    TAVRO_TRY(auto p, vector_arg(c.inv, key, false));
    return std::optional<WindowVector>(p);
}
std::expected<std::optional<std::string>, std::string> read_accelerator(const Call& c,
                                                                        std::string_view key) {
    // gtk_accelerator serves only as a test here; the text is returned as the page wrote it. An
    // empty optional passes, and the setter then stores it and so clears the accelerator.
    TAVRO_TRY(auto a, c.inv.optional_text(key));
    if (a.has_value() && !gtk_accelerator(*a))
        return c.bad(key, fmt::format("invalid accelerator {}", *a));
    return a;
}

constexpr arg::Custom<Kind> kKindArg{"kind", read_kind};

// Depth-first search that counts the starting node as contained in itself. It ends because
// check_children keeps cycles out of the menus; a cycle would make it recurse forever.
bool contains_node(const MenuNode& in, const MenuNode* needle) {
    if (&in == needle) return true;
    return std::any_of(in.items.begin(), in.items.end(),
                       [&](const auto& c) { return contains_node(*c, needle); });
}

// Children may be submenus and items; never a root menu or the parent itself.
std::expected<void, std::string> check_children(
    const MenuNode& parent, const std::vector<std::shared_ptr<MenuNode>>& items) {
    for (const auto& c : items) {
        if (c->kind == Kind::Menu)
            return std::unexpected("a menu cannot be an item of another menu");
        // If Edit holds submenu A, appending Edit to A is refused, since the search from Edit
        // reaches A. Appending A to itself is caught by the same test.
        if (contains_node(*c, &parent)) return std::unexpected("a submenu cannot contain itself");
    }
    return {};
}

// Tells the kinds whose items may be read or edited from those where the list stays unused.
bool is_container(const MenuNode& n) {
    return n.kind == Kind::Menu || n.kind == Kind::Submenu;
}

// Must follow an edit of a node that may be on show. The backend is not told which node changed.
void changed(AppCore& core) {
    core.backend->menus().changed();
}

// Builds a node from known values, without the option checks of new_node. Enabled, checked and
// handler keep the defaults of MenuNode.
std::shared_ptr<MenuNode> make(Kind kind, std::string text,
                               std::vector<std::shared_ptr<MenuNode>> items = {}) {
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    n->id = new_id();
    n->text = std::move(text);
    n->items = std::move(items);
    return n;
}

// Takes the default text from kPredefined. A name missing there would leave the text blank without
// an error, so callers must pass names from that table.
std::shared_ptr<MenuNode> predefined(std::string_view what) {
    auto n = make(Kind::Predefined, "");
    n->predefined = std::string(what);
    for (const auto& [name, text] : kPredefined) {
        if (name == what) n->text = std::string(text);
    }
    return n;
}

// Builds fresh nodes with fresh ids on each call, so two default menus share nothing and can be
// edited apart. It neither registers nor shows them.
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

// Builds a node from the call's payload. The node is not registered until the caller does so, so
// an error halfway leaves no resource behind.
std::expected<std::shared_ptr<MenuNode>, std::string> new_node(const Call& c, Kind kind) {
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    // Points into the payload, which outlives this function. It stays null when options are absent
    // or null, and the readers below then fall back to their defaults.
    const Json* options = nullptr;
    if (const Json* p = std::get_if<Json>(&c.inv.payload); p && p->is_object()) {
        if (auto it = p->find("options"); it != p->end() && !it->is_null()) options = &*it;
    }
    if (options && !options->is_object())
        return std::unexpected(Args::wrong_type(c.inv.command, "options", *options, "a map"));
    // Treats a missing key and an explicit null alike, so the readers below handle one case.
    auto field = [&](const char* key) -> const Json* {
        if (!options) return nullptr;
        auto it = options->find(key);
        return it == options->end() || it->is_null() ? nullptr : &*it;
    };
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
    TAVRO_TRY(auto id, text_field("id"));
    // The argument of value_or is evaluated even when the page gave an id, so the counter moves on
    // each time and generated ids can have gaps.
    n->id = id.value_or(new_id());
    TAVRO_TRY(auto text, text_field("text"));
    TAVRO_TRY(auto enabled, flag_field("enabled", true));
    n->enabled = enabled;
    TAVRO_TRY(auto checked, flag_field("checked", false));
    // Only check items can start checked. For other kinds the option must still be a boolean but
    // has no effect.
    n->checked = kind == Kind::Check && checked;
    TAVRO_TRY(auto accel, text_field("accelerator"));
    if (accel.has_value()) {
        // Relies on the kind having been set at the top of the function.
        if (is_container(*n)) return c.bad("options", "a menu takes no accelerator");
        if (!gtk_accelerator(*accel))
            return c.bad("options", fmt::format("invalid accelerator {}", *accel));
        n->accelerator = accel;
    }
    if (kind == Kind::Predefined) {
        const Json* item = field("item");
        std::string what;
        // The item may be a string such as "Copy" or an object with a single key, such as
        // {"About": ...}, whose key is the name and whose value is not read. Other shapes are
        // rejected by the table lookup.
        if (item && item->is_string()) what = item->get<std::string>();
        if (item && item->is_object() && item->size() == 1) what = item->begin().key();
        if (!item) return c.bad("options", "a predefined item needs `item`");
        auto it = std::find_if(std::begin(kPredefined), std::end(kPredefined),
                               [&](const auto& p) { return p.first == what; });
        if (it == std::end(kPredefined)) {
            return c.bad("options", fmt::format("unknown predefined item {}", item->dump()));
        }
        n->predefined = what;
        // A text from the page wins over the default: "Quit" shows as "Leave" if the page asks for
        // that, while the action still follows the predefined name.
        n->text = text.value_or(std::string(it->second));
    } else {
        n->text = text.value_or("");
    }
    if (const Json* items = field("items")) {
        if (!is_container(*n)) return c.bad("options", "only menus and submenus take `items`");
        TAVRO_TRY(auto list, item_list(c, "options", *items));
        // The new node cannot be inside an existing one yet, so the part of the check that matters
        // here is the refusal of root menus as children.
        TAVRO_TRY_VOID(check_children(*n, list));
        n->items = std::move(list);
    }
    // The handler sits beside options in the payload, not inside it. Without one, the item can
    // still be activated but no message is sent.
    if (const Json* p = std::get_if<Json>(&c.inv.payload);
        p && p->is_object() && p->contains("handler") && !(*p)["handler"].is_null()) {
        TAVRO_TRY(auto ch, c.inv.channel("handler"));
        n->handler = ch;
    }
    return n;
}

using Node = std::shared_ptr<MenuNode>;
using Answer = std::expected<Json, std::string>;

std::unexpected<std::string> no_container(const MenuNode& n) {
    return std::unexpected(fmt::format("{} is no menu or submenu", kind_name(n.kind)));
}

// A row acting on the node [rid, kind]: every argument is read before it is looked up.
template <typename Body, typename... Specs>
Row on_node(std::string_view name, Body body, Specs... specs) {
    // The row reads rid and kind first, then the extra specs in order. The body receives the
    // resolved node in place of rid and kind, followed by the extra values, so its parameters must
    // match the order of the specs.
    return row(
        name,
        [body](Call& c, std::uint32_t rid, Kind kind, auto... args) -> Answer {
            TAVRO_TRY(auto node, node_by_rid(c, rid, kind));
            return body(c, node, std::move(args)...);
        },
        arg::U32{"rid"}, kKindArg, specs...);
}

// Shared by append, prepend and insert; an empty position means the end. Items already in the menu
// are not moved but added once more.
Answer insert_items(Call& c, const Node& node, const Json& list, std::optional<std::size_t> at) {
    MenuNode& n = *node;
    if (!is_container(n)) return no_container(n);
    TAVRO_TRY(auto items, item_list(c, "items", list));
    // Clamps the position: in a menu of three items, 1 inserts before the second and 10 inserts at
    // the end.
    std::size_t where = at ? std::min<std::size_t>(*at, n.items.size()) : n.items.size();
    // Lookups and checks come before the insertion, so a refused list leaves the menu as it was.
    TAVRO_TRY_VOID(check_children(n, items));
    // Inserts the list as one block in its own order: prepending a, b to x gives a, b, x.
    n.items.insert(n.items.begin() + static_cast<std::ptrdiff_t>(where), items.begin(),
                   items.end());
    changed(c.core);
    return nullptr;
}

// Replaces the application's menu and returns a reference to the former one, or null if there was
// none. That reference is registered for the calling page, even if another page made the menu.
Answer set_app_menu(Call& c, std::uint32_t rid) {
    TAVRO_TRY(auto menu, node_by_rid(c, rid, Kind::Menu));
    Node previous = c.core.app_menu;
    c.core.app_menu = menu;
    for (const auto& [label, events] : c.core.windows) {
        // Windows with a menu of their own keep it. The result is dropped so that a failure in one
        // window does not keep the others from being updated.
        if (!c.core.window_menus.contains(label))
            (void)c.core.backend->menus().set_menubar(label, menu);
    }
    return previous ? ref_json(c.core, c.owner, previous, false) : Json(nullptr);
}

Answer set_window_menu(Call& c, std::uint32_t rid, std::optional<std::string> window) {
    TAVRO_TRY(auto menu, node_by_rid(c, rid, Kind::Menu));
    // Without a window argument, the command applies to the window the calling page is in; an
    // empty label means there is none.
    std::string label = window.value_or(c.inv.webview.window_label);
    if (label.empty()) return std::unexpected(Args::not_a_window(c.inv.command));
    if (!c.core.windows.contains(label))
        return std::unexpected(fmt::format("window `{}` not found", label));
    auto it = c.core.window_menus.find(label);
    // A window without its own entry counts as showing the application's menu, so that is what the
    // page gets back as the previous one.
    Node previous = it != c.core.window_menus.end() ? it->second : c.core.app_menu;
    // The backend goes first: if it fails, window_menus keeps its old entry and still matches what
    // was set before.
    TAVRO_TRY_VOID(c.core.backend->menus().set_menubar(label, menu));
    c.core.window_menus[label] = menu;
    return previous ? ref_json(c.core, c.owner, previous, false) : Json(nullptr);
}

// Shows a menu or submenu over a window, by default the caller's own. The answer is null and does
// not name a chosen item; choices are reported through each item's handler.
Answer popup(Call& c, const Node& node, std::optional<std::string> window,
             std::optional<WindowVector> at) {
    if (!is_container(*node)) return no_container(*node);
    std::string label = window.value_or(c.inv.webview.window_label);
    if (label.empty()) return std::unexpected(Args::not_a_window(c.inv.command));
    if (!c.core.windows.contains(label))
        return std::unexpected(fmt::format("window `{}` not found", label));
    TAVRO_TRY_VOID(c.core.backend->menus().popup(label, node, at));
    return nullptr;
}

// The text, enabled, checked and accelerator state of items.
template <typename T, typename Spec>
Row property_setter(std::string_view name, Spec spec, T MenuNode::*field,
                    std::optional<std::string> (*refuse)(const MenuNode&)) {
    // Makes a row that writes one member of the node, chosen by a member pointer. T must be the
    // type that the spec's reader produces, since it is also the type of the value the body
    // receives.
    return on_node(
        name,
        [field, refuse](Call& c, const Node& node, T value) -> Answer {
            // Refuses before writing, so a node of the wrong kind is left untouched and the
            // backend is not notified.
            if (auto why = refuse(*node)) return std::unexpected(std::move(*why));
            (*node).*field = std::move(value);
            changed(c.core);
            return nullptr;
        },
        spec);
}

Row property_getter(std::string_view name, Json (*read)(const MenuNode&),
                    std::optional<std::string> (*refuse)(const MenuNode&)) {
    // Uses the same refusal function as the matching setter, so a property that cannot be set on a
    // kind cannot be read from it either.
    return on_node(name, [read, refuse](Call&, const Node& node) -> Answer {
        if (auto why = refuse(*node)) return std::unexpected(std::move(*why));
        return read(*node);
    });
}

// Submenus do have a text, the label under which they appear in their parent; only the root has
// none.
std::optional<std::string> refuse_text(const MenuNode& n) {
    if (n.kind == Kind::Menu) return "a menu has no text";
    return std::nullopt;
}
std::optional<std::string> refuse_enabled(const MenuNode& n) {
    if (n.kind == Kind::Menu) return "a menu cannot be disabled";
    return std::nullopt;
}
// Even reading the state is an error on other kinds, rather than an answer of false.
std::optional<std::string> refuse_checked(const MenuNode& n) {
    if (n.kind != Kind::Check) return fmt::format("{} is no check item", kind_name(n.kind));
    return std::nullopt;
}
std::optional<std::string> refuse_accelerator(const MenuNode& n) {
    if (is_container(n) || n.kind == Kind::Predefined)
        return fmt::format("{} takes no accelerator", kind_name(n.kind));
    return std::nullopt;
}

// The table is built on the first call and kept in a static vector that does not change
// afterwards, so the returned span stays valid for later use.
std::span<const Row> menu_commands() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> t;
        // Application menus of macOS; GTK 3 deprecated icons in menu items.
        for (std::string_view name :
             {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "set_icon"})
            t.push_back(table::unsupported(name));
        t.push_back(row(
            "new",
            [](Call& c, Kind kind) -> Answer {
                TAVRO_TRY(auto n, new_node(c, kind));
                return ref_json(c.core, c.owner, n, false);
            },
            kKindArg));
        // Only the root is registered here; its submenus and items get resource ids once a page
        // asks for them.
        t.push_back(row("create_default",
                        [](Call& c) { return ref_json(c.core, c.owner, default_menu(), false); }));
        t.push_back(row("set_as_app_menu", set_app_menu, arg::U32{"rid"}));
        t.push_back(row("set_as_window_menu", set_window_menu, arg::U32{"rid"},
                        arg::OptionalText{"window"}));

        const arg::Custom<Json> items{"items", read_item_list};
        t.push_back(on_node(
            "append",
            [](Call& c, const Node& n, Json list) {
                return insert_items(c, n, list, std::nullopt);
            },
            items));
        t.push_back(on_node(
            "prepend",
            [](Call& c, const Node& n, Json list) { return insert_items(c, n, list, 0); }, items));
        t.push_back(on_node(
            "insert",
            [](Call& c, const Node& n, Json list, std::uint32_t position) {
                return insert_items(c, n, list, position);
            },
            items, arg::U32{"position"}));
        t.push_back(on_node(
            "remove",
            [](Call& c, const Node& node, Json item) -> Answer {
                MenuNode& n = *node;
                if (!is_container(n)) return no_container(n);
                TAVRO_TRY(auto child, item_ref(c, "item", item));
                // Matches by node identity and erases the first occurrence only, so an item added
                // twice stays once. The page's resource entry keeps the removed node usable.
                auto it = std::find(n.items.begin(), n.items.end(), child);
                if (it == n.items.end()) return std::unexpected("the item is not in this menu");
                n.items.erase(it);
                changed(c.core);
                return nullptr;
            },
            arg::Custom<Json>{"item", read_item}));
        t.push_back(on_node(
            "remove_at",
            [](Call& c, const Node& node, std::uint32_t position) -> Answer {
                MenuNode& n = *node;
                if (!is_container(n)) return no_container(n);
                // A position past the end answers null instead of an error: with three items,
                // position 3 already does.
                if (position >= n.items.size()) return nullptr;
                // Copied before the erase, which drops the menu's own reference; the answer still
                // needs the node.
                auto child = n.items[position];
                n.items.erase(n.items.begin() + position);
                changed(c.core);
                return ref_json(c.core, c.owner, child, true);
            },
            arg::U32{"position"}));
        // Registers each child for the calling page as it lists them, so children of the default
        // menu or of another page's menu become addressable too.
        t.push_back(on_node("items", [](Call& c, const Node& node) -> Answer {
            if (!is_container(*node)) return no_container(*node);
            Json out = Json::array();
            for (const auto& child : node->items)
                out.push_back(ref_json(c.core, c.owner, child, true));
            return out;
        }));
        t.push_back(on_node(
            "get",
            [](Call& c, const Node& node, std::string id) -> Answer {
                if (!is_container(*node)) return no_container(*node);
                // Looks at direct children only, not into submenus. Where ids repeat, the first
                // match wins.
                for (const auto& child : node->items) {
                    if (child->id == id) return ref_json(c.core, c.owner, child, true);
                }
                return nullptr;
            },
            arg::Text{"id"}));
        t.push_back(on_node("popup", popup, arg::OptionalText{"window"},
                            arg::Custom<std::optional<WindowVector>>{"at", read_at}));
        t.push_back(property_getter(
            "text", [](const MenuNode& n) { return Json(n.text); }, refuse_text));
        t.push_back(property_setter("set_text", arg::Text{"text"}, &MenuNode::text, refuse_text));
        t.push_back(property_getter(
            "is_enabled", [](const MenuNode& n) { return Json(n.enabled); }, refuse_enabled));
        t.push_back(property_setter("set_enabled", arg::Flag{"enabled"}, &MenuNode::enabled,
                                    refuse_enabled));
        t.push_back(property_getter(
            "is_checked", [](const MenuNode& n) { return Json(n.checked); }, refuse_checked));
        t.push_back(property_setter("set_checked", arg::Flag{"checked"}, &MenuNode::checked,
                                    refuse_checked));
        // An empty optional is a valid value here and removes the accelerator.
        t.push_back(property_setter(
            "set_accelerator",
            arg::Custom<std::optional<std::string>>{"accelerator", read_accelerator},
            &MenuNode::accelerator, refuse_accelerator));
        return t;
    }();
    return rows;
}

}  // namespace

// The same lookup as node_by_rid for callers that have a core and an owner but no Call. Here the
// kind is always checked.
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

// Handles an activation in the window named by label: first the check mark, then the predefined
// action, then the message to the item's handler, and last the notice to the backend.
void core_on_menu_activated(AppCore& core, const std::string& label,
                            const std::shared_ptr<MenuNode>& item) {
    if (!item || !item->enabled) return;
    // Flipped before the handler is told, so a page that asks for is_checked on receiving the
    // message sees the new state.
    if (item->kind == Kind::Check) item->checked = !item->checked;
    // If the label names no open window, the predefined action is skipped, Quit included, but the
    // handler below is still told.
    if (item->kind == Kind::Predefined && core.windows.contains(label)) {
        const std::string& p = item->predefined;
        auto& b = *core.backend;
        // Starts as success, so a name without a branch below, such as Separator, does nothing and
        // logs nothing.
        std::expected<void, std::string> r;
        if (p == "Copy" || p == "Cut" || p == "Paste" || p == "SelectAll" || p == "Undo" ||
            p == "Redo") {
            r = b.webviews().editing_command(label, p);
        } else if (p == "Minimize") {
            r = b.windows().minimize(label);
        } else if (p == "Maximize" || p == "Fullscreen") {
            // Both items are toggles, so the current state has to be read first: a maximized
            // window is restored and any other is maximized. If the state cannot be read, nothing
            // is changed and the error is logged.
            auto info = b.windows().info(label);
            if (!info) {
                r = std::unexpected(info.error());
            } else {
                r = p == "Maximize" ? b.windows().set_maximized(label, !info->maximized)
                                    : b.windows().set_fullscreen(label, !info->fullscreen);
            }
        } else if (p == "Hide") {
            r = b.windows().set_visible(label, false);
        } else if (p == "CloseWindow") {
            r = b.windows().request_close(label);
        } else if (p == "Quit") {
            r = core.handle().exit(0);
        } else if (p == "About") {
            r = b.menus().show_about(label);
        }
        // There is no caller to report to, so a failure is only logged and the handler still gets
        // its message.
        if (!r) TAVRO_WARN("platform_desktop::menu", "menu item {} failed: {}", p, r.error());
    }
    // The message carries just the item's id, not the check state. A failed send is ignored, for
    // instance when the receiving page is gone.
    if (item->handler) (void)item->handler->send(Json(item->id));
    // Only check items were altered above, so only they need the backend to bring the shown menus
    // up to date.
    if (item->kind == Kind::Check) core.backend->menus().changed();
}

Plugin menu_plugin() {
    return table::plugin("menu", menu_commands);
}

}  // namespace tavro::desktop
