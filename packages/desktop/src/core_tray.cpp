// The "tray" plug-in: status-notifier icons of the application, by id. A page
// holds a handle (a resource) to each icon it made or looked up; the icon's
// image is written as a PNG file that the desktop's tray reads.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/try.hpp"
#include "core.hpp"
#include "desktop/command_table.hpp"

namespace tavro::desktop {

namespace {

namespace fs = std::filesystem;

// Holds the icon's id instead of a pointer to it, so a handle may outlive its icon. on_tray looks
// the id up again on every call and reports an icon that has gone.
struct TrayResource : AppCore::Resource {
    std::string id;
};

// Returns the handle `owner` already has for this icon, or makes one. Asking for the same icon
// repeatedly therefore gives the same number and does not fill the resource table.
std::uint32_t tray_handle(AppCore& core, const std::string& owner, const std::string& id) {
    {
        // The inner block ends this lock before add_resource is called, which locks the same mutex
        // and would otherwise block on it.
        std::lock_guard lock(core.resource_mutex);
        for (const auto& [rid, r] : core.resources[owner]) {
            auto* t = dynamic_cast<TrayResource*>(r.get());
            if (t && t->id == id) return rid;
        }
    }
    auto r = std::make_shared<TrayResource>();
    r->id = id;
    return add_resource(core, owner, std::move(r));
}

// The icon files' folder: private, under the runtime directory when there is one.
std::expected<fs::path, std::string> icon_dir(const AppCore& core, const AppCore::Tray& tray) {
    fs::path dir;
    // A folder set for this icon comes first, then the runtime directory, then the temporary
    // directory. For identifier "app" and user 1000 the last two end in "app-tray" and
    // "app-tray-1000"; the user number keeps users who share a temporary directory apart.
    if (tray.temp_dir) {
        dir = *tray.temp_dir;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        dir = fs::path(run) / (core.context.identifier + "-tray");
    } else {
        dir = fs::path(core.backend->files().temp_dir()) /
              fmt::format("{}-tray-{}", core.context.identifier, getuid());
    }
    std::error_code ec;
    // An existing folder is no error here, so this can run before every write.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place is refused even if it
    // leads to a folder. The owner is compared because the folder may have existed before
    // create_directories ran.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        return std::unexpected(fmt::format("{} is no folder of this user", dir.string()));
    }
    // Access is narrowed only on the folders named here; one chosen by the page keeps the
    // permissions it has.
    if (!tray.temp_dir) (void)::chmod(dir.c_str(), 0700);
    return dir;
}

// Writes the current image of `tray` to a new file, deletes the file before it and tells the
// backend the new path. It reads tray.icon and tray.temp_dir, so callers must set those first.
// Without an image it does nothing and succeeds.
std::expected<void, std::string> write_icon(AppCore& core, const std::string& id,
                                            AppCore::Tray& tray) {
    if (!tray.icon) return {};
    TAVRO_TRY(auto dir, icon_dir(core, tray));
    const Image& img = *tray.icon;
    // A new name for every image: trays cache icons by name.
    std::string safe = id;
    // The id is free text and becomes part of a file name, so everything but ASCII letters,
    // digits, "-" and "_" is replaced: "my tray/1" becomes "my_tray_1" and cannot add a folder
    // level.
    for (char& c : safe) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_') c = '_';
    }
    // The serial is raised for each attempt, so the first image of "main" is tray-main-1.png and
    // the next tray-main-2.png.
    fs::path file = dir / fmt::format("tray-{}-{}.png", safe, ++tray.icon_serial);
    // On failure the function leaves here with the old file and icon_path untouched.
    if (auto r = core.backend->files().write_png(file.string(), img.width, img.height, img.rgba);
        !r)
        return r;
    std::error_code ec;
    // A failed removal is ignored through `ec`, for example when the file is already gone; the new
    // icon does not depend on it.
    if (!tray.icon_path.empty()) fs::remove(tray.icon_path, ec);
    tray.icon_path = file.string();
    return core.backend->trays().set_icon(id, tray.icon_path);
}

// Fetches an image from the resources of `owner` without removing it. The shared pointer lets the
// tray keep the image after the page has closed its own id.
std::expected<std::shared_ptr<Image>, std::string> image_arg(AppCore& core,
                                                             const std::string& owner,
                                                             std::uint32_t rid) {
    auto r = find_resource(core, owner, rid, false);
    auto img = r ? std::dynamic_pointer_cast<Image>(*r) : nullptr;
    if (!img) return std::unexpected(fmt::format("resource id {} is no image", rid));
    return img;
}

// A [rid, kind] pair naming a menu or submenu.
std::expected<std::pair<std::uint32_t, MenuNode::Kind>, std::string> menu_ref(const Invoke& inv,
                                                                              std::string_view key,
                                                                              const Json& j) {
    // The array and its length are tested before the elements are read, and the number must fit 32
    // bits before it is narrowed to a resource id. [7, "Submenu"] is accepted; a negative number
    // or a kind in other letter case is not.
    if (j.is_array() && j.size() == 2 && j[0].is_number_unsigned() &&
        j[0].get<std::uint64_t>() <= 0xFFFFFFFFull && j[1].is_string()) {
        std::string kind = j[1].get<std::string>();
        if (kind == "Menu") return std::make_pair(j[0].get<std::uint32_t>(), MenuNode::Kind::Menu);
        if (kind == "Submenu")
            return std::make_pair(j[0].get<std::uint32_t>(), MenuNode::Kind::Submenu);
    }
    return std::unexpected(
        Args::wrong_type(inv.command, key, j, "a [rid, \"Menu\" or \"Submenu\"] pair"));
}

using table::Call;
using table::Row;
using table::row;
namespace arg = table::arg;
using MenuRef = std::pair<std::uint32_t, MenuNode::Kind>;

// What "new" is told in its "options" argument, read before anything is made.
struct NewTray {
    std::string id;
    AppCore::Tray tray;
    // The icon and the menu are carried as plain ids here; new_tray turns them into objects, since
    // that needs the resources of the calling web view.
    std::optional<std::uint32_t> icon_rid;
    std::optional<MenuRef> menu_rid;
};

// Checks the form of every option before new_tray runs, so malformed input creates no icon. Absent
// or null options mean an icon with a generated id and nothing else set.
std::expected<NewTray, std::string> read_options(const Call& c, std::string_view key) {
    const Invoke& inv = c.inv;
    const Json* options = nullptr;
    if (const Json* p = std::get_if<Json>(&inv.payload); p && p->is_object()) {
        if (auto it = p->find(std::string(key)); it != p->end() && !it->is_null()) options = &*it;
    }
    if (options && !options->is_object())
        return std::unexpected(Args::wrong_type(inv.command, key, *options, "a map"));
    // Treats a missing field and a null one alike. The pointer leads into the call's payload and
    // is good only while that exists.
    auto field = [&](const char* name) -> const Json* {
        if (!options) return nullptr;
        auto it = options->find(name);
        return it == options->end() || it->is_null() ? nullptr : &*it;
    };
    for (const char* name :
         {"tooltip", "iconAsTemplate", "menuOnLeftClick", "showMenuOnLeftClick"}) {
        const Json* v = field(name);
        // An explicit false asks for nothing and is let through, as is null; any other value is an
        // error, so a page learns that the option has no effect here.
        if (v && !(v->is_boolean() && !v->get<bool>()))
            return c.bad(key, fmt::format("`{}` is not available on this platform", name));
    }
    NewTray out;
    if (const Json* v = field("id")) {
        if (!v->is_string() || v->get<std::string>().empty())
            return std::unexpected(Args::wrong_type(inv.command, key, *v, "a non-empty string"));
        out.id = v->get<std::string>();
    } else {
        // With the counter at 3 the id is "tray-3". If a page has already chosen that name itself,
        // new_tray reports that the id exists.
        out.id = fmt::format("tray-{}", c.core.next_tray++);
    }
    if (const Json* v = field("title")) {
        if (!v->is_string())
            return std::unexpected(Args::wrong_type(inv.command, key, *v, "a string"));
        out.tray.title = v->get<std::string>();
    }
    if (const Json* v = field("tempDirPath")) {
        if (!v->is_string() || v->get<std::string>().empty() || v->get<std::string>()[0] != '/') {
            return c.bad(key, "`tempDirPath` must be an absolute path");
        }
        out.tray.temp_dir = v->get<std::string>();
    }
    if (const Json* v = field("icon")) {
        // The range is checked on the 64-bit value, because narrowing first could turn a too large
        // number into another valid id: 4294967297 would become 1.
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull) {
            return std::unexpected(Args::wrong_type(inv.command, key, *v, "an image resource id"));
        }
        out.icon_rid = v->get<std::uint32_t>();
    }
    if (const Json* v = field("menu")) {
        TAVRO_TRY(auto m, menu_ref(inv, key, *v));
        out.menu_rid = m;
    }
    // The handler lies beside the options in the payload, not inside them. It is only checked to
    // be a channel; the result is not kept.
    if (const Json* p = std::get_if<Json>(&inv.payload);
        p && p->is_object() && p->contains("handler") && !(*p)["handler"].is_null()) {
        // Status-notifier items report no clicks of their own; the menu's items do.
        TAVRO_TRY_VOID(inv.channel("handler"));
    }
    return out;
}

// Looks up everything the icon refers to, creates it at the backend, then applies menu, title and
// image. The answer is the pair of handle and id.
std::expected<Json, std::string> new_tray(Call& c, NewTray req) {
    AppCore& core = c.core;
    const std::string& id = req.id;
    AppCore::Tray& tray = req.tray;
    // Ids are unique across the application, not per web view, because core.trays is one table for
    // all of them.
    if (core.trays.contains(id))
        return std::unexpected(fmt::format("a tray icon with id {} exists", id));
    if (req.icon_rid) {
        // The image and the menu are resolved before create, so a wrong id ends the call with
        // nothing to undo.
        TAVRO_TRY(auto img, image_arg(core, c.owner, *req.icon_rid));
        tray.icon = img;
    }
    if (req.menu_rid) {
        TAVRO_TRY(auto m, find_menu(core, c.owner, req.menu_rid->first, req.menu_rid->second));
        tray.menu = m;
    }
    TAVRO_TRY_VOID(core.backend->trays().create(id));
    // The entry is stored before the image is written, because write_icon records the serial and
    // the path in the Tray it is given, and these must end up in the stored one.
    auto& stored = core.trays[id] = std::move(tray);
    // Starts out as success. Each step below runs only if the ones before it succeeded, so `r`
    // ends with the first error.
    std::expected<void, std::string> r;
    if (stored.menu) r = core.backend->trays().set_menu(id, stored.menu);
    if (r && stored.title) r = core.backend->trays().set_title(id, stored.title);
    if (r) r = write_icon(core, id, stored);
    // An icon that could be set up only in part is taken back at the backend and in core.trays,
    // which leaves its id free for another try. `stored` refers to nothing after the erase.
    if (!r) {
        (void)core.backend->trays().remove(id);
        core.trays.erase(id);
        return std::unexpected(r.error());
    }
    return Json::array({tray_handle(core, c.owner, id), id});
}

// Removes the icon by id, whichever web view made it. Handles to it stay in their tables and from
// then on get the "was removed" error from on_tray.
std::expected<void, std::string> remove_tray(Call& c, std::string id) {
    auto it = c.core.trays.find(id);
    if (it == c.core.trays.end())
        return std::unexpected(fmt::format("no tray icon with id {}", id));
    // Copied first, since the erase destroys the Tray that holds the path.
    std::string path = it->second.icon_path;
    c.core.trays.erase(it);
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
    return c.core.backend->trays().remove(id);
}

// An image resource id, or null for none.
std::expected<std::optional<std::uint32_t>, std::string> read_icon(const Call& c,
                                                                   std::string_view key) {
    TAVRO_TRY(auto v, c.inv.value(key));
    // An empty optional is a successful answer meaning "take the icon away"; it is distinct from
    // the error of a wrong type below.
    if (v.is_null()) return std::optional<std::uint32_t>{};
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull)
        return std::unexpected(
            Args::wrong_type(c.inv.command, key, v, "an image resource id or null"));
    return std::optional<std::uint32_t>(v.get<std::uint32_t>());
}
// A menu or submenu reference, or null for none.
std::expected<std::optional<MenuRef>, std::string> read_menu(const Call& c, std::string_view key) {
    TAVRO_TRY(auto v, c.inv.value(key));
    // Null is handled before menu_ref, which accepts nothing but a pair.
    if (v.is_null()) return std::optional<MenuRef>{};
    TAVRO_TRY(auto m, menu_ref(c.inv, key, v));
    return std::optional<MenuRef>(m);
}
std::expected<std::optional<std::string>, std::string> read_dir(const Call& c,
                                                                std::string_view key) {
    TAVRO_TRY(auto t, c.inv.optional_text(key));
    // An absent path is allowed and returns icon_dir to its own choice of folder; an empty or
    // relative one is an error.
    if (t.has_value() && (t->empty() || t->front() != '/'))
        return c.bad(key, "the path must be absolute");
    return t;
}

// A row acting on the icon of the handle "rid": its arguments are read first.
template <typename Body, typename... Specs>
Row on_tray(std::string_view name, Body body, Specs... specs) {
    return row(
        name,
        [body](Call& c, std::uint32_t rid, auto... args) -> std::expected<void, std::string> {
            std::string id;
            {
                // The handle is searched among the caller's own resources, so a page has to obtain
                // one through "new" or "get_by_id" first.
                auto r = find_resource(c.core, c.owner, rid, false);
                auto* t = r ? dynamic_cast<TrayResource*>(r->get()) : nullptr;
                if (!t) return std::unexpected(fmt::format("resource id {} is no tray icon", rid));
                // The id is copied because the pointer that keeps the handle alive ends with this
                // block.
                id = t->id;
            }
            auto it = c.core.trays.find(id);
            if (it == c.core.trays.end())
                return std::unexpected(fmt::format("the tray icon {} was removed", id));
            return body(c, id, it->second, std::move(args)...);
        },
        arg::U32{"rid"}, specs...);
}

std::expected<void, std::string> set_icon(Call& c, const std::string& id, AppCore::Tray& tray,
                                          std::optional<std::uint32_t> icon_rid) {
    if (!icon_rid) {
        // The image, its file and the recorded path go together, so a later write_icon has nothing
        // to write and no old file to delete. The serial is not reset, which keeps the next image
        // from reusing an earlier file name.
        tray.icon.reset();
        std::error_code ec;
        if (!tray.icon_path.empty()) fs::remove(tray.icon_path, ec);
        tray.icon_path.clear();
        return c.core.backend->trays().set_icon(id, "");
    }
    // Resolved before `tray` is changed, so a wrong id leaves the present icon as it was.
    TAVRO_TRY(auto img, image_arg(c.core, c.owner, *icon_rid));
    // The image is kept, not just its file, because "set_temp_dir_path" has to write it again
    // elsewhere.
    tray.icon = img;
    return write_icon(c.core, id, tray);
}

std::expected<void, std::string> set_menu(Call& c, const std::string& id, AppCore::Tray& tray,
                                          std::optional<MenuRef> menu_rid) {
    std::shared_ptr<MenuNode> menu;
    if (menu_rid) {
        // A menu that cannot be found ends the call here, before the old one is replaced.
        TAVRO_TRY(auto m, find_menu(c.core, c.owner, menu_rid->first, menu_rid->second));
        menu = m;
    }
    // Without a reference `menu` is null, and that null is both stored and passed on to the
    // backend to take the menu away.
    tray.menu = menu;
    return c.core.backend->trays().set_menu(id, menu);
}

std::span<const Row> tray_commands() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> t;
        // Template icons are macOS's; tooltips and left-click menus do not exist for
        // status-notifier items.
        for (std::string_view name : {"set_tooltip", "set_icon_as_template",
                                      "set_icon_with_as_template", "set_show_menu_on_left_click"})
            t.push_back(table::unsupported(name));
        // read_options runs as the argument reader, so new_tray starts only with options that have
        // passed its checks.
        t.push_back(row("new", new_tray, arg::Custom<NewTray>{"options", read_options}));
        t.push_back(row(
            "get_by_id",
            [](Call& c, std::string id) {
                // An unknown id answers null instead of an error, so a page can use this to test
                // whether an icon exists. A known one answers a handle, even if another web view
                // made the icon.
                return c.core.trays.contains(id) ? Json(tray_handle(c.core, c.owner, id))
                                                 : Json(nullptr);
            },
            arg::Text{"id"}));
        t.push_back(row("remove_by_id", remove_tray, arg::Text{"id"}));
        t.push_back(on_tray("set_icon", set_icon,
                            arg::Custom<std::optional<std::uint32_t>>{"icon", read_icon}));
        t.push_back(
            on_tray("set_menu", set_menu, arg::Custom<std::optional<MenuRef>>{"menu", read_menu}));
        t.push_back(on_tray(
            "set_title",
            [](Call& c, const std::string& id, AppCore::Tray& tray,
               std::optional<std::string> title) {
                // An absent title is stored as such and handed on, which clears an earlier one.
                tray.title = title;
                return c.core.backend->trays().set_title(id, title);
            },
            arg::OptionalText{"title"}));
        t.push_back(on_tray(
            "set_visible",
            [](Call& c, const std::string& id, AppCore::Tray& tray, bool visible) {
                tray.visible = visible;
                return c.core.backend->trays().set_visible(id, visible);
            },
            arg::Flag{"visible"}));
        t.push_back(on_tray(
            "set_temp_dir_path",
            [](Call& c, const std::string& id, AppCore::Tray& tray,
               std::optional<std::string> dir) {
                // Must be set before write_icon, which gets the new folder through icon_dir. An
                // existing image is written there at once under the next serial, and the file in
                // the old folder is deleted by its recorded full path. Without an image only the
                // setting is stored, for the next "set_icon".
                tray.temp_dir = dir;
                return write_icon(c.core, id, tray);
            },
            arg::Custom<std::optional<std::string>>{"path", read_dir}));
        return t;
    }();
    // The span refers to the static vector above, so it stays valid after the return.
    return rows;
}

}  // namespace

Plugin tray_plugin() {
    return table::plugin("tray", tray_commands);
}

}  // namespace tavro::desktop
