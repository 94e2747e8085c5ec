// The "tray" plug-in: status-notifier icons of the application, by id. A page
// holds a handle (a resource) to each icon it made or looked up; the icon's
// image is written as a PNG file that the desktop's tray reads.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core.hpp"

namespace tavro::platform::desktop {

namespace {

namespace fs = std::filesystem;

// Answers the page's tray calls: it checks the JSON arguments, finds the icon's record in
// core.trays, changes it, passes the change to the backend and replies through the call's
// resolver. Records are keyed by string id alone and so are shared between webviews, while a
// handle belongs to one webview label and stores just the id. A call with a rid therefore goes
// from rid to TrayResource to id to record, and a handle can outlive its icon. Image changes run
// through write_icon, which saves a PNG in the folder icon_dir picks and hands its path to the
// backend.
struct TrayResource : AppCore::Resource {
    std::string id;
};

// Looking up the same icon twice from one webview yields the same rid, because the owner's table
// is searched before a new entry is added. The inner block releases resource_mutex before
// add_resource is called.
std::uint32_t tray_handle(AppCore& core, const std::string& owner, const std::string& id) {
    {
        std::lock_guard lock(core.resource_mutex);
        for (const auto& [rid, r] : core.resources[owner]) {
            // The table mixes resource kinds; the cast gives null for images and other entries,
            // which are then skipped.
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
    // The first match wins: the folder set for this icon, then an absolute XDG_RUNTIME_DIR, then
    // the temporary directory. That last one is shared between users, so the name carries the uid:
    // identifier org.example.test and uid 1000 give "org.example.test-tray-1000".
    if (tray.temp_dir) {
        dir = *tray.temp_dir;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        dir = fs::path(run) / (core.context.identifier + "-tray");
    } else {
        dir = fs::path(g_get_tmp_dir()) /
              fmt::format("{}-tray-{}", core.context.identifier, getuid());
    }
    // The error_code overload reports failure instead of throwing, and a folder that already
    // exists counts as success.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
    // lstat does not follow a link in the last path component, so a link to a folder is refused
    // like a plain file. The owner check matters because the folder may have existed before this
    // call and belong to someone else.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        return std::unexpected(fmt::format("{} is no folder of this user", dir.string()));
    }
    // Only a folder chosen here is narrowed to its owner; one given by the page keeps its mode.
    if (!tray.temp_dir) (void)::chmod(dir.c_str(), 0700);
    return dir;
}

// Without an image this succeeds and does nothing, so callers need not test for one. A failure up
// to and including the save leaves the previous file and icon_path as they were.
std::expected<void, std::string> write_icon(AppCore& core, const std::string& id,
                                            AppCore::Tray& tray) {
    if (!tray.icon) return {};
    auto dir = icon_dir(core, tray);
    if (!dir) return std::unexpected(dir.error());
    const Image& img = *tray.icon;
    // GdkPixbuf borrows these pixels rather than copying them, and the null destroy callback
    // leaves ownership with the Image; tray.icon must keep it alive until the save is done. Rows
    // are tightly packed RGBA, so a 16-pixel-wide image has a stride of 64 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
        static_cast<int>(img.height), static_cast<int>(img.width * 4), nullptr, nullptr);
    if (!pixbuf) return std::unexpected("the icon cannot be encoded");
    // A new name for every image: trays cache icons by name.
    std::string safe = id;
    // An id is free text and may hold a slash, which would turn the file name into a path.
    // "my/app.1" becomes "my_app_1"; a non-ASCII letter yields one underscore per UTF-8 byte.
    for (char& c : safe) {
        if (!g_ascii_isalnum(c) && c != '-' && c != '_') c = '_';
    }
    fs::path file = *dir / fmt::format("tray-{}-{}.png", safe, ++tray.icon_serial);
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &err, nullptr);
    // Released before the result is examined, so success and failure both free it.
    g_object_unref(pixbuf);
    if (!ok) {
        std::string msg = err ? err->message : "unknown error";
        g_clear_error(&err);
        return std::unexpected(fmt::format("{}: {}", file.string(), msg));
    }
    std::error_code ec;
    // The old picture goes only once the new one is on disk. The error_code keeps a file that
    // cannot be removed from failing the call.
    if (!tray.icon_path.empty()) fs::remove(tray.icon_path, ec);
    tray.icon_path = file.string();
    return core.backend->tray_set_icon(id, tray.icon_path);
}

// An unknown rid and a rid of another resource kind give the same message. The returned pointer
// shares ownership, so the image stays alive while a tray record holds it.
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
    // Only the shape is checked here; find_menu later resolves the rid. The range test comes
    // before the narrowing get, since 4294967296 would otherwise wrap to 0. [7, "Menu"] passes,
    // while [-1, "Menu"] and [7, "menu"] fall through to the error.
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

// True means the call has been answered, be it with a value or an error; false is returned only
// for a command name not handled here, with the resolver untouched. The reject and unit helpers
// return true so that they can end a branch directly.
bool tray_command(Invoke& inv, std::string_view command) {
    AppCore& core = inv.webview.app.core();
    const std::string& owner = inv.webview.webview_label;
    auto reject = [&](const std::string& e) {
        inv.resolver.reject(e);
        return true;
    };
    auto unit = [&](const std::expected<void, std::string>& r) {
        if (r) {
            inv.resolver.resolve(nullptr);
        } else {
            inv.resolver.reject(r.error());
        }
        return true;
    };
    // Template icons are macOS's; tooltips and left-click menus do not exist for
    // status-notifier items.
    if (command == "set_tooltip" || command == "set_icon_as_template" ||
        command == "set_icon_with_as_template" || command == "set_show_menu_on_left_click") {
        return reject(Args::unsupported(inv.command));
    }
    // Options are parsed first, then the id and the resources are checked, and only then is the
    // backend asked for an icon. A bad argument thus leaves no half-made icon behind.
    if (command == "new") {
        const Json* options = nullptr;
        if (const Json* p = std::get_if<Json>(&inv.payload); p && p->is_object()) {
            if (auto it = p->find("options"); it != p->end() && !it->is_null()) options = &*it;
        }
        if (options && !options->is_object())
            return reject(Args::wrong_type(inv.command, "options", *options, "a map"));
        // An absent member and an explicit null both come back as a null pointer, so every option
        // below treats them alike.
        auto field = [&](const char* key) -> const Json* {
            if (!options) return nullptr;
            auto it = options->find(key);
            return it == options->end() || it->is_null() ? nullptr : &*it;
        };
        auto bad = [&](std::string why) {
            return reject(Args::invalid(inv.command, "options", why));
        };
        // Pages may pass these options switched off: absent, null and false are accepted. Other
        // values are refused, even an empty tooltip string.
        for (const char* key :
             {"tooltip", "iconAsTemplate", "menuOnLeftClick", "showMenuOnLeftClick"}) {
            const Json* v = field(key);
            if (v && !(v->is_boolean() && !v->get<bool>()))
                return bad(fmt::format("`{}` is not available on this platform", key));
        }
        std::string id;
        if (const Json* v = field("id")) {
            if (!v->is_string() || v->get<std::string>().empty())
                return reject(Args::wrong_type(inv.command, "options", *v, "a non-empty string"));
            id = v->get<std::string>();
        } else {
            // The number is used up even if a later check rejects the call. A generated id still
            // goes through the duplicate test below, as a page may have picked the same text
            // itself.
            id = fmt::format("tray-{}", core.next_tray++);
        }
        AppCore::Tray tray;
        if (const Json* v = field("title")) {
            if (!v->is_string())
                return reject(Args::wrong_type(inv.command, "options", *v, "a string"));
            tray.title = v->get<std::string>();
        }
        if (const Json* v = field("tempDirPath")) {
            if (!v->is_string() || v->get<std::string>().empty() ||
                v->get<std::string>()[0] != '/') {
                return bad("`tempDirPath` must be an absolute path");
            }
            tray.temp_dir = v->get<std::string>();
        }
        std::optional<std::uint32_t> icon_rid;
        if (const Json* v = field("icon")) {
            if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull) {
                return reject(Args::wrong_type(inv.command, "options", *v, "an image resource id"));
            }
            icon_rid = v->get<std::uint32_t>();
        }
        std::optional<std::pair<std::uint32_t, MenuNode::Kind>> menu_rid;
        if (const Json* v = field("menu")) {
            auto m = menu_ref(inv, "options", *v);
            if (!m) return reject(m.error());
            menu_rid = *m;
        }
        // A malformed handler fails the call, while a valid channel is parsed and then dropped.
        if (const Json* p = std::get_if<Json>(&inv.payload);
            p && p->is_object() && p->contains("handler") && !(*p)["handler"].is_null()) {
            // Status-notifier items report no clicks of their own; the menu's items do.
            if (auto ch = inv.channel("handler"); !ch) return reject(ch.error());
        }
        if (core.trays.contains(id))
            return reject(fmt::format("a tray icon with id {} exists", id));
        if (icon_rid) {
            auto img = image_arg(core, owner, *icon_rid);
            if (!img) return reject(img.error());
            tray.icon = *img;
        }
        if (menu_rid) {
            auto m = find_menu(core, owner, menu_rid->first, menu_rid->second);
            if (!m) return reject(m.error());
            tray.menu = *m;
        }
        if (auto r = core.backend->tray_create(id); !r) return reject(r.error());
        // The reference points into the map, so the serial and path that write_icon updates land
        // in the stored record and not in the moved-from local.
        auto& stored = core.trays[id] = std::move(tray);
        // r starts out as success and each step runs only if the ones before it held. The first
        // error skips the rest and undoes both the backend icon and the record, which frees the id
        // for another try.
        std::expected<void, std::string> r;
        if (stored.menu) r = core.backend->tray_set_menu(id, stored.menu);
        if (r && stored.title) r = core.backend->tray_set_title(id, stored.title);
        if (r) r = write_icon(core, id, stored);
        if (!r) {
            (void)core.backend->tray_remove(id);
            core.trays.erase(id);
            return reject(r.error());
        }
        inv.resolver.resolve(Json::array({tray_handle(core, owner, id), id}));
        return true;
    }
    if (command == "get_by_id" || command == "remove_by_id") {
        auto id = inv.text("id");
        if (!id) return reject(id.error());
        auto it = core.trays.find(*id);
        if (command == "get_by_id") {
            inv.resolver.resolve(it == core.trays.end() ? Json(nullptr)
                                                        : Json(tray_handle(core, owner, *id)));
            return true;
        }
        if (it == core.trays.end()) return reject(fmt::format("no tray icon with id {}", *id));
        // Copied first, because erase destroys the record that owns the string.
        std::string path = it->second.icon_path;
        core.trays.erase(it);
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
        return unit(core.backend->tray_remove(*id));
    }
    static const std::string_view kKnown[] = {"set_icon", "set_menu", "set_title", "set_visible",
                                              "set_temp_dir_path"};
    // Names are tested before the rid is read, so an unknown command returns false instead of
    // being rejected for a missing rid.
    if (std::find(std::begin(kKnown), std::end(kKnown), command) == std::end(kKnown)) return false;

    // Arguments first, then the icon they act on.
    auto rid = inv.u32("rid");
    if (!rid) return reject(rid.error());
    std::optional<std::uint32_t> icon_rid;
    std::optional<std::pair<std::uint32_t, MenuNode::Kind>> menu_rid;
    std::optional<std::string> text;
    bool visible = true;
    if (command == "set_icon" || command == "set_menu") {
        const char* key = command == "set_icon" ? "icon" : "menu";
        auto v = inv.value(key);
        if (!v) return reject(v.error());
        // Null leaves icon_rid or menu_rid empty, which further down means taking the icon or menu
        // away.
        if (!v->is_null()) {
            if (command == "set_icon") {
                if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull) {
                    return reject(
                        Args::wrong_type(inv.command, key, *v, "an image resource id or null"));
                }
                icon_rid = v->get<std::uint32_t>();
            } else {
                auto m = menu_ref(inv, key, *v);
                if (!m) return reject(m.error());
                menu_rid = *m;
            }
        }
    } else if (command == "set_title" || command == "set_temp_dir_path") {
        auto t = inv.optional_text(command == "set_title" ? "title" : "path");
        if (!t) return reject(t.error());
        // A null path is allowed and drops the icon's own folder, so icon_dir goes back to its
        // defaults.
        if (command == "set_temp_dir_path" && t->has_value() &&
            ((*t)->empty() || (*t)->front() != '/')) {
            return reject(Args::invalid(inv.command, "path", "the path must be absolute"));
        }
        text = *t;
    } else {
        auto v = inv.flag("visible");
        if (!v) return reject(v.error());
        visible = *v;
    }
    std::string id;
    {
        auto r = find_resource(core, owner, *rid, false);
        auto* t = r ? dynamic_cast<TrayResource*>(r->get()) : nullptr;
        if (!t) return reject(fmt::format("resource id {} is no tray icon", *rid));
        // Copying the id lets the resource pointer go at the end of the block.
        id = t->id;
    }
    // Removal does not touch handles, so a stale one ends here. If an icon with the same id is
    // made again, old handles reach the new one.
    auto it = core.trays.find(id);
    if (it == core.trays.end()) return reject(fmt::format("the tray icon {} was removed", id));
    AppCore::Tray& tray = it->second;
    if (command == "set_icon") {
        if (!icon_rid) {
            tray.icon.reset();
            std::error_code ec;
            if (!tray.icon_path.empty()) fs::remove(tray.icon_path, ec);
            tray.icon_path.clear();
            return unit(core.backend->tray_set_icon(id, ""));
        }
        auto img = image_arg(core, owner, *icon_rid);
        if (!img) return reject(img.error());
        // The record keeps the image so that set_temp_dir_path can write it again later.
        tray.icon = *img;
        return unit(write_icon(core, id, tray));
    }
    if (command == "set_menu") {
        std::shared_ptr<MenuNode> menu;
        if (menu_rid) {
            auto m = find_menu(core, owner, menu_rid->first, menu_rid->second);
            if (!m) return reject(m.error());
            menu = *m;
        }
        tray.menu = menu;
        return unit(core.backend->tray_set_menu(id, menu));
    }
    if (command == "set_title") {
        tray.title = text;
        return unit(core.backend->tray_set_title(id, text));
    }
    if (command == "set_temp_dir_path") {
        // The picture moves at once: write_icon saves it in the new folder and removes the old
        // file by its full path. With no image set, the folder is merely remembered.
        tray.temp_dir = text;
        return unit(write_icon(core, id, tray));
    }
    tray.visible = visible;
    return unit(core.backend->tray_set_visible(id, visible));
}

}  // namespace

Plugin tray_plugin() {
    Plugin p;
    p.name = "tray";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) {
        return tray_command(inv, command);
    };
    return p;
}

}  // namespace tavro::platform::desktop
