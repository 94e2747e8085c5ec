/*
 * Holds the running application together and carries calls between web pages and native code.
 * Builder::build_with fills one shared AppCore, starts the backend and sets the plug-ins up;
 * App::run then creates the windows and runs the set-up hook inside the event loop. From there a
 * page message becomes an Invoke, goes to a plug-in or the command handler, and is answered at
 * most once through a Resolver, back on the main thread. App, Window and Channel are light handles
 * that look their target up again at each use. States, listeners, page serials and resources have
 * mutexes of their own, but the window map is used without one, so work on it belongs on the main
 * thread.
 */
#include "core.hpp"

#include "desktop/paths.hpp"

#include <algorithm>
#include <cmath>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/try.hpp"

namespace tavro::desktop {

namespace {

constexpr std::string_view kCoreLog = "platform_desktop";

// The "id" and "cmd" of a message too large to read: found among the top-level scalars
// at the start of its first kilobytes (the bridge writes them first).
class MessageHead {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The text is usually cut in the middle, so the parse is expected to fail and its result is
    // ignored; what counts is what the callbacks collected before that. For
    // {"cmd":"save","id":7,"payload":...} both members are stored and the scan stops before the
    // payload.
    static Json read(std::string_view message) {
        constexpr std::size_t kHeadBytes = 4096;
        MessageHead head;
        (void)Json::sax_parse(message.substr(0, kHeadBytes), &head);
        return head.found_;
    }

    // In the callbacks from here on, true lets the parser go on and false stops it. A scalar of no
    // interest is skipped, while a nested container ends the scan.
    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    bool number_integer(number_integer_t) { return other(); }
    bool number_unsigned(number_unsigned_t v) { return member(v); }
    bool number_float(number_float_t, const string_t&) { return other(); }
    bool string(string_t& v) { return member(std::move(v)); }
    bool binary(binary_t&) { return false; }
    // The first object is the message itself. A second one would be nested in it, so stopping
    // there keeps an "id" inside the payload from being taken for the message's own.
    bool start_object(std::size_t) {
        if (open_) return false;
        open_ = true;
        return true;
    }
    bool start_array(std::size_t) { return false; }
    bool end_object() { return false; }
    bool end_array() { return false; }
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    bool other() { return true; }
    template <typename Value>
    bool member(Value&& v) {
        // The first value of a repeated key wins. Any string or unsigned number is stored under
        // either key, so the caller still has to check the types; a negative id never gets here,
        // because number_integer skips it.
        if ((key_ == "id" || key_ == "cmd") && !found_.contains(key_))
            found_[key_] = Json(std::forward<Value>(v));
        // False once both members are known, which ends the parse early.
        return found_.size() < 2;
    }

    Json found_ = Json::object();
    bool open_ = false;
    std::string key_;
};

}  // namespace

// ---- Resolver ----

struct Resolver::State {
    // Set by whichever answer comes first. The exchange makes that choice atomic when copies of
    // the resolver answer from several threads.
    std::atomic<bool> done{false};
    Sink sink;
    // Runs when the last copy of the Resolver is gone. A handler that loses its resolver without
    // answering therefore still produces an error, and the page's request does not wait forever.
    ~State() {
        if (!done.exchange(true) && sink) {
            sink(
                Answer{Answer::Kind::Error, Json("the command was dropped without an answer"), {}});
        }
    }
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

// A second answer is dropped silently. The flag is set before the sink runs, so an answer given
// from within the sink is dropped too.
void Resolver::answer(Answer a) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(std::move(a));
}
void Resolver::resolve(Json value) const {
    answer(Answer{Answer::Kind::Value, std::move(value), {}});
}
void Resolver::resolve_bytes(Bytes bytes) const {
    answer(Answer{Answer::Kind::Bytes, {}, std::move(bytes)});
}
void Resolver::reject(Json error) const {
    answer(Answer{Answer::Kind::Error, std::move(error), {}});
}
bool Resolver::answered() const {
    return state_ && state_->done.load();
}

// ---- framework error texts ----

std::string Args::missing_key(std::string_view command, std::string_view key) {
    // The key comes first in the text and the command second, the reverse of the parameters:
    // command "open", key "url" gives "invalid args `url` for command `open`: command open missing
    // required key url".
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                       key, command, command, key);
}
std::string Args::invalid(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}
std::string Args::bytes_payload(std::string_view command, std::string_view key) {
    return fmt::format(
        "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC "
        "call "
        "used a bytes payload",
        key, command, command, key);
}
std::string Args::state_not_managed(std::string_view command, std::string_view param) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` "
        "before using this command",
        param, command);
}
std::string Args::not_a_window(std::string_view command) {
    return fmt::format("command {} was not called from a webview window", command);
}
std::string Args::not_found(std::string_view command) {
    return fmt::format("Command {} not found", command);
}
std::string Args::unsupported(std::string_view command) {
    return fmt::format("{} is not supported on this platform", command);
}

// ---- Invoke argument kinds ----

namespace {

const char* json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        case Json::value_t::number_float:
            return "floating point";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        default:
            return "value";
    }
}

// Scalars are shown with their value, null and containers by kind alone. The unsigned test has to
// come before the integer one: is_number_integer is true for unsigned numbers as well, and reading
// one above the int64 range as signed would print a wrong, negative number.
std::string describe(const Json& v) {
    if (v.is_string()) return fmt::format("string \"{}\"", v.get<std::string>());
    if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.get<double>());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    return json_kind(v);
}

// Looks the key up: the value, nullptr when absent, or the argument error.
std::expected<const Json*, std::string> lookup(const Invoke& inv, std::string_view key) {
    // A bytes payload has no keys, so even an optional argument is an error here rather than
    // absent.
    if (std::holds_alternative<Bytes>(inv.payload)) {
        return std::unexpected(Args::bytes_payload(inv.command, key));
    }
    const Json& p = std::get<Json>(inv.payload);
    if (!p.is_object()) {
        return std::unexpected(Args::invalid(
            inv.command, key, fmt::format("invalid type: {}, expected a map", describe(p))));
    }
    auto it = p.find(std::string(key));
    // Absence is left for the caller to judge: text() turns the null pointer into a missing-key
    // error, optional_text() into an empty result. A non-null pointer refers into inv.payload and
    // is valid only as long as that payload is unchanged.
    if (it == p.end()) return static_cast<const Json*>(nullptr);
    return &*it;
}

std::unexpected<std::string> wrong(const Invoke& inv, std::string_view key, const Json& v,
                                   std::string_view expected) {
    return std::unexpected(Args::wrong_type(inv.command, key, v, expected));
}

}  // namespace

std::string Args::wrong_type(std::string_view command, std::string_view key, const Json& value,
                             std::string_view expected) {
    // Example: the string "x" where a flag is wanted ends in `invalid type: string "x", expected a
    // boolean`.
    return invalid(command, key,
                   fmt::format("invalid type: {}, expected {}", describe(value), expected));
}
std::string Args::describe(const Json& value) {
    // The qualification picks the function of the namespace; a bare describe(value) would find
    // this member and recurse.
    return desktop::describe(value);
}

std::expected<std::string, std::string> Invoke::text(std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v) return std::unexpected(Args::missing_key(command, key));
    if (!v->is_string()) return wrong(*this, key, *v, "a string");
    return v->get<std::string>();
}

// A missing key and an explicit null both give an empty optional. A value of another type is still
// an error, so a mistyped argument is not mistaken for an omitted one.
std::expected<std::optional<std::string>, std::string> Invoke::optional_text(
    std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return wrong(*this, key, *v, "a string");
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, std::string> Invoke::flag(std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v) return std::unexpected(Args::missing_key(command, key));
    if (!v->is_boolean()) return wrong(*this, key, *v, "a boolean");
    return v->get<bool>();
}

// Tells two failures apart: an integer out of range is an "invalid value" (-1 or 4294967296),
// anything that is no integer is an "invalid type" (1.5 or "7"). 4294967295 is the largest value
// accepted.
std::expected<std::uint32_t, std::string> Invoke::u32(std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v) return std::unexpected(Args::missing_key(command, key));
    const Json& j = *v;
    if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 0xFFFFFFFFull)
        return j.get<std::uint32_t>();
    // A non-negative value built in native code is a signed integer in the JSON tree.
    if (j.is_number_integer() && !j.is_number_unsigned() && j.get<std::int64_t>() >= 0 &&
        j.get<std::int64_t>() <= 0xFFFFFFFFll) {
        return static_cast<std::uint32_t>(j.get<std::int64_t>());
    }
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        return std::unexpected(Args::invalid(
            command, key, fmt::format("invalid value: {}, expected u32", describe(j))));
    }
    if (j.is_number_unsigned()) {
        return std::unexpected(Args::invalid(
            command, key, fmt::format("invalid value: {}, expected u32", describe(j))));
    }
    return wrong(*this, key, j, "u32");
}

std::expected<std::int32_t, std::string> Invoke::i32(std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v) return std::unexpected(Args::missing_key(command, key));
    const Json& j = *v;
    if (j.is_number_integer()) {
        // An unsigned number is compared as unsigned first; converted to int64 straight away, a
        // huge one could turn negative and seem to fit. 2147483647 passes, 2147483648 is refused.
        bool fits = j.is_number_unsigned() ? j.get<std::uint64_t>() <= 0x7FFFFFFFull
                                           : (j.get<std::int64_t>() >= INT32_MIN &&
                                              j.get<std::int64_t>() <= INT32_MAX);
        if (fits) return static_cast<std::int32_t>(j.get<std::int64_t>());
        return std::unexpected(Args::invalid(
            command, key, fmt::format("invalid value: {}, expected i32", describe(j))));
    }
    return wrong(*this, key, j, "i32");
}

std::expected<float, std::string> Invoke::f32(std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v) return std::unexpected(Args::missing_key(command, key));
    // Integers are accepted as well as floating point numbers. The value goes through double, so
    // the result may be rounded to the nearest float.
    if (!v->is_number()) return wrong(*this, key, *v, "f32");
    return static_cast<float>(v->get<double>());
}

std::expected<std::optional<double>, std::string> Invoke::optional_number(
    std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v || v->is_null()) return std::optional<double>{};
    if (!v->is_number()) return wrong(*this, key, *v, "f64");
    return std::optional<double>(v->get<double>());
}

std::expected<Json, std::string> Invoke::value(std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v) return std::unexpected(Args::missing_key(command, key));
    return *v;
}

std::expected<Channel, std::string> Invoke::channel(std::string_view key) const {
    TAVRO_TRY(auto v, lookup(*this, key));
    if (!v) return std::unexpected(Args::missing_key(command, key));
    if (!v->is_string()) return wrong(*this, key, *v, "an IPC channel reference");
    std::string text = v->get<std::string>();
    constexpr std::string_view prefix = "__CHANNEL__:";
    // The min keeps substr from throwing when the text is shorter than the prefix; digits is then
    // empty and the check below refuses it. "__CHANNEL__:42" leaves "42".
    std::string_view digits = std::string_view(text).substr(std::min(text.size(), prefix.size()));
    bool ok =
        text.starts_with(prefix) && !digits.empty() && digits.size() <= 15 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) {
        return std::unexpected(Args::invalid(
            command, key,
            fmt::format("invalid value: string \"{}\", expected an IPC channel reference", text)));
    }
    // At most 15 digits have passed the check, so stoull cannot overflow. The page serial read
    // here ties the channel to the page loaded now: once the window gets another page the serials
    // differ and the channel counts as closed.
    return Channel(webview.app.downgrade(), webview.webview_label, std::stoull(std::string(digits)),
                   webview.app.core().page_serial(webview.webview_label));
}

namespace {

std::unexpected<ChannelError> channel_closed() {
    return std::unexpected(ChannelError{ChannelError::Kind::Closed, "the channel's page is gone"});
}

}  // namespace

// The serial is compared as well as the label, because a label outlives its page: after a reload
// the window is still there but the receiver is not. A serial of 0 counts as no page.
bool Channel::is_open() const {
    auto app = app_.lock();
    return app && page_ != 0 && app->core().page_serial(label_) == page_;
}

std::expected<void, ChannelError> Channel::send(const Json& value) const {
    auto app = app_.lock();
    // This check gives the caller an immediate error; the one inside the posted task is still
    // needed, since the page can be replaced before the task runs. Success therefore means handed
    // over, not received.
    if (!app || page_ == 0 || app->core().page_serial(label_) != page_) return channel_closed();
    auto core = app->core().self.lock();
    Json message{{"kind", "channel"}, {"id", id_}, {"value", value}};
    // With the replace handler invalid UTF-8 in the value is substituted instead of making dump
    // throw, so send has no error for it, unlike App::emit.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    app->run_on_main([core, label = label_, page = page_, text = std::move(text)] {
        if (core->page_serial(label) == page) core->backend->webviews().deliver(label, text);
    });
    return {};
}

std::expected<void, ChannelError> Channel::send_bytes(std::span<const std::uint8_t> bytes) const {
    auto app = app_.lock();
    if (!app || page_ == 0 || app->core().page_serial(label_) != page_) return channel_closed();
    // Tested after the page check, so a closed channel reports Closed whatever the size of the
    // message.
    if (bytes.size() > kMaxChannelBytes) {
        return std::unexpected(ChannelError{
            ChannelError::Kind::TooLarge,
            fmt::format("a message of {} bytes is over the channel's limit of {} bytes",
                        bytes.size(), kMaxChannelBytes)});
    }
    auto core = app->core().self.lock();
    // The bytes are copied into the task because the caller's span may be gone by the time the
    // main thread runs it. The captured core keeps the application alive until then.
    app->run_on_main(
        [core, label = label_, page = page_, id = id_, copy = Bytes(bytes.begin(), bytes.end())] {
            if (core->page_serial(label) == page)
                core->backend->webviews().deliver_bytes(label, id, copy);
        });
    return {};
}

std::expected<Window, std::string> Invoke::window() const {
    if (auto w = webview.window()) return *w;
    return std::unexpected(Args::not_a_window(command));
}

// ---- App ----

bool App::manage_any(std::type_index type, std::shared_ptr<void> object) {
    // An object already managed under the type stays: emplace does not replace it, and the result
    // is false.
    std::lock_guard lock(core_->state_mutex);
    return core_->states.emplace(type, std::move(object)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

const Context& App::context() const {
    return core_->context;
}
const std::vector<std::string>& App::args() const {
    return core_->args;
}

namespace {

// The bridge message of an event, written once for every page that gets it.
std::expected<std::string, std::string> event_message(std::string_view event, const Json& payload) {
    try {
        // A strict dump, so a payload with invalid UTF-8 becomes an error. Both emit and emit_to
        // do this before anything else, so a payload that cannot be written reaches no listener
        // and no page.
        return Json{{"kind", "event"}, {"event", event}, {"payload", payload}}.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<void, std::string> App::emit(std::string_view event, const Json& payload) const {
    auto text = event_message(event, payload);
    if (!text) return std::unexpected(std::move(text.error()));
    // Matching listeners are copied under the lock and called after it is released, so a listener
    // may itself call listen or unlisten without a deadlock. The price is that one removed in the
    // meantime can still be called this once.
    std::vector<EventListener> matching;
    {
        std::lock_guard lock(core_->listener_mutex);
        for (auto& [id, entry] : core_->listeners) {
            if (entry.first == event) matching.push_back(entry.second);
        }
    }
    for (auto& l : matching) l(payload);
    auto core = core_;
    // Native listeners have run on the calling thread by now; pages are served on the main thread,
    // where the window map may be read. Each window's entry is the set of event names its page is
    // sent.
    run_on_main([core, event = std::string(event), text = std::move(*text)] {
        for (auto& [label, events] : core->windows) {
            if (events.contains(event)) core->backend->webviews().deliver(label, text);
        }
    });
    return {};
}

// Reaches the page of one window and, unlike emit, no native listeners. An unknown label or a page
// without this event in its set is not an error: the message is dropped and the call still
// succeeds.
std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              const Json& payload) const {
    auto text = event_message(event, payload);
    if (!text) return std::unexpected(std::move(text.error()));
    auto core = core_;
    run_on_main(
        [core, label = std::string(label), event = std::string(event), text = std::move(*text)] {
            auto it = core->windows.find(label);
            if (it == core->windows.end() || !it->second.contains(event)) return;
            core->backend->webviews().deliver(label, text);
        });
    return {};
}

// The returned id is the only handle for unlisten. A listener added from within an emit does not
// get that event, as emit works on the list it copied earlier.
std::uint64_t App::listen(std::string event, EventListener listener) const {
    std::uint64_t id = core_->next_listener++;
    std::lock_guard lock(core_->listener_mutex);
    core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
}

void App::unlisten(std::uint64_t id) const {
    std::lock_guard lock(core_->listener_mutex);
    core_->listeners.erase(id);
}

std::vector<Window> App::webview_windows() const {
    std::vector<Window> out;
    for (auto& [label, events] : core_->windows) out.emplace_back(*this, label);
    return out;
}

std::optional<Window> App::get_window(std::string_view label) const {
    if (!core_->windows.contains(std::string(label))) return std::nullopt;
    return Window(*this, std::string(label));
}

namespace {

// The settings' sizes and position, checked against the windowing system's range.
std::expected<void, std::string> check_geometry(const WindowSettings& s) {
    auto check = [&](const char* name, double v, double lo,
                     double hi) -> std::expected<void, std::string> {
        // Infinities and NaN are refused along with values out of range. A width of 0 fails its
        // lower bound of 1, whereas a minimum width of 0 is accepted.
        if (std::isfinite(v) && v >= lo && v <= hi) return {};
        return std::unexpected(fmt::format("the window `{}` cannot have {} {}: expected {} to {}",
                                           s.label, name, v, lo, hi));
    };
    struct Field {
        const char* name;
        std::optional<double> value;
        double lo, hi;
    } fields[] = {
        {"width", s.width, 1, kMaxWindowExtent},
        {"height", s.height, 1, kMaxWindowExtent},
        {"minimum width", s.min_width, 0, kMaxWindowExtent},
        {"minimum height", s.min_height, 0, kMaxWindowExtent},
        {"x", s.x, -kMaxWindowCoordinate, kMaxWindowCoordinate},
        {"y", s.y, -kMaxWindowCoordinate, kMaxWindowCoordinate},
    };
    for (const auto& f : fields) {
        // Sizes and positions that are not set are left unchecked. The first field out of range is
        // the one reported.
        if (!f.value) continue;
        if (auto r = check(f.name, *f.value, f.lo, f.hi); !r) return r;
    }
    return {};
}

}  // namespace

std::expected<Window, std::string> App::create_window(const WindowSettings& settings) const {
    if (settings.label.empty()) return std::unexpected("a window label must not be empty");
    TAVRO_TRY_VOID(check_geometry(settings));
    if (core_->windows.contains(settings.label)) {
        return std::unexpected(
            fmt::format("a webview with label `{}` already exists", settings.label));
    }
    // Leading slashes go so that exactly one stands between origin and page: "//index.html"
    // becomes origin + "/index.html", and an empty page gives origin + "/".
    std::string page = settings.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    std::string url = core_->context.origin() + "/" + page;
    // The backend creates the window before the core records it, so a failed creation leaves no
    // entry behind and the label can be tried again.
    TAVRO_TRY_VOID(core_->backend->windows().create(settings, url));
    // The event set starts empty, so emit sends this page nothing until names are added to it.
    core_->windows.emplace(settings.label, std::set<std::string>{});
    {
        std::lock_guard lock(core_->page_mutex);
        // A fresh serial even for a label used before, so channels of an earlier window with that
        // label stay closed.
        core_->pages[settings.label] = core_->next_page++;
    }
    // New windows show the application's menu bar.
    if (core_->app_menu) (void)core_->backend->menus().set_menubar(settings.label, core_->app_menu);
    return Window(*this, settings.label);
}

// On the main thread fn has finished when this returns, elsewhere it may not have started. A
// caller on the main thread must therefore hold no lock that fn takes. post_to_main defers in both
// cases.
void App::run_on_main(std::function<void()> fn) const {
    if (core_->backend->loop().on_main_thread()) {
        fn();
    } else {
        core_->backend->loop().post(std::move(fn));
    }
}
void App::post_to_main(std::function<void()> fn) const {
    core_->backend->loop().post(std::move(fn));
}
bool App::on_main_thread() const {
    return core_->backend->loop().on_main_thread();
}

std::expected<void, std::string> App::exit(int code) const {
    auto core = core_;
    // The loop is ended from a task, so this returns first and its success says only that the
    // request was queued.
    core_->backend->loop().post([core, code] { core->backend->loop().quit_loop(code); });
    return {};
}

int App::run() const {
    auto core = core_;
    // The start-up work is posted before the loop is entered and so runs inside it. Windows come
    // first, so the set-up hook can look them up; setup_done turns true only after both have
    // succeeded. A failure in either ends the process with status 101.
    core_->backend->loop().post([core] {
        App app(core);
        for (const auto& w : core->context.windows) {
            // A hand-over from a second launch may have rebuilt it already.
            if (!w.create_at_start || core->windows.contains(w.label)) continue;
            if (auto r = app.create_window(w); !r) {
                fmt::print(stderr, "Failed to setup app: {}\n", r.error());
                std::exit(101);
            }
        }
        if (core->setup_hook) {
            if (auto r = core->setup_hook(app); !r) {
                fmt::print(stderr, "Failed to setup app: {}\n", r.error());
                std::exit(101);
            }
        }
        core->setup_done = true;
    });
    return core_->backend->loop().run_loop();
}

// ---- Window ----

#define TAVRO_WINDOW_OP(expr)                                                 \
    if (!app_.core().windows.contains(label_)) {                              \
        return std::unexpected(fmt::format("window `{}` not found", label_)); \
    }                                                                         \
    return expr

// A Window is no more than an application and a label, and can outlive the real window. The macro
// looks the label up on each call and returns "not found" before its argument is evaluated. The
// last argument here tells the window's own background (false) from the web view's (true).
std::expected<void, std::string> Window::set_background_color(std::optional<Rgba> c) const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().set_background(label_, c, false));
}
std::expected<void, std::string> Window::set_webview_background_color(std::optional<Rgba> c) const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().set_background(label_, c, true));
}
std::expected<void, std::string> Window::unminimize() const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().unminimize(label_));
}
std::expected<void, std::string> Window::minimize() const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().minimize(label_));
}
std::expected<void, std::string> Window::set_focus() const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().focus(label_));
}
std::expected<void, std::string> Window::show() const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().set_visible(label_, true));
}
std::expected<void, std::string> Window::hide() const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().set_visible(label_, false));
}
// A request, unlike destroy: the window handlers see the CloseRequested event in
// core_on_window_event, which then destroys the window.
std::expected<void, std::string> Window::close() const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().request_close(label_));
}
std::expected<void, std::string> Window::open_devtools() const {
    TAVRO_WINDOW_OP(app_.core().backend->webviews().open_inspector(label_));
}
std::expected<void, std::string> Window::reload() const {
    TAVRO_WINDOW_OP(app_.core().backend->webviews().reload(label_));
}
std::expected<void, std::string> Window::show_notice(WindowNotice notice,
                                                     NoticeChoice chosen) const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().show_notice(label_, notice, std::move(chosen)));
}
std::expected<void, std::string> Window::set_title(std::string_view title) const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().set_title(label_, std::string(title)));
}
std::expected<bool, std::string> Window::is_visible() const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().is_visible(label_));
}

namespace {

std::expected<void, std::string> check_vector(const WindowVector& v, bool size) {
    const double lo = size ? 0 : -kMaxWindowCoordinate;
    const double hi = size ? kMaxWindowExtent : kMaxWindowCoordinate;
    for (double x : {v.a, v.b}) {
        // For a size zero is refused too, by the last test, since lo alone would let it through:
        // {800, 0} fails. A position may be negative, so {-10, 0} passes.
        if (!std::isfinite(x) || x < lo || x > hi || (size && x <= 0))
            return std::unexpected(fmt::format("a window {} cannot be {}: expected {} to {}",
                                               size ? "size" : "position", x, size ? 1 : lo, hi));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> Window::set_size(WindowVector size) const {
    // Range before existence: a bad size is reported as such even when the window is gone.
    if (auto r = check_vector(size, true); !r) return r;
    TAVRO_WINDOW_OP(app_.core().backend->windows().resize_to(label_, size));
}
std::expected<void, std::string> Window::set_position(WindowVector position) const {
    if (auto r = check_vector(position, false); !r) return r;
    TAVRO_WINDOW_OP(app_.core().backend->windows().move_to(label_, position));
}
std::expected<Point, std::string> Window::outer_position() const {
    if (!app_.core().windows.contains(label_))
        return std::unexpected(fmt::format("window `{}` not found", label_));
    TAVRO_TRY(auto info, app_.core().backend->windows().info(label_));
    return info.outer_position;
}
std::expected<Extent, std::string> Window::outer_size() const {
    if (!app_.core().windows.contains(label_))
        return std::unexpected(fmt::format("window `{}` not found", label_));
    TAVRO_TRY(auto info, app_.core().backend->windows().info(label_));
    return info.outer_size;
}
std::expected<std::optional<MonitorInfo>, std::string> Window::current_monitor() const {
    if (!app_.core().windows.contains(label_))
        return std::unexpected(fmt::format("window `{}` not found", label_));
    TAVRO_TRY(auto info, app_.core().backend->windows().info(label_));
    auto monitors = app_.core().backend->display().monitors();
    // The monitor list is fetched separately from the window's info, so the index is checked
    // against it. A window on no known monitor gives an empty optional, not an error.
    if (!info.monitor || *info.monitor >= monitors.size()) return std::optional<MonitorInfo>{};
    return std::optional<MonitorInfo>(monitors[*info.monitor]);
}
std::expected<void, std::string> Window::set_ignore_cursor_events(bool ignore) const {
    TAVRO_WINDOW_OP(app_.core().backend->windows().set_ignore_cursor_events(label_, ignore));
}

std::vector<MonitorInfo> App::monitors() const {
    return core_->backend->display().monitors();
}
std::optional<MonitorInfo> App::primary_monitor() const {
    // The first monitor marked primary wins; with none marked the result is empty, and no other
    // monitor stands in for it.
    for (auto& m : core_->backend->display().monitors())
        if (m.primary) return m;
    return std::nullopt;
}
std::expected<Point, std::string> App::cursor_position() const {
    return core_->backend->display().cursor_position();
}

std::expected<void, std::string> Window::destroy() const {
    AppCore& core = app_.core();
    std::shared_ptr<AppCore> keep = core.self.lock();
    std::string label = label_;
    // Posted even from the main thread, so code running on behalf of the window can finish first.
    // The task holds its own copies of core and label, and looks the label up again because the
    // window may have gone in between. The caller gets success in every case.
    core.backend->loop().post([keep, label] {
        if (keep->windows.contains(label)) (void)keep->backend->windows().destroy(label);
    });
    return {};
}

#undef TAVRO_WINDOW_OP

// ---- backend entry points ----

void core_on_page_replaced(AppCore& core, const std::string& label) {
    std::lock_guard lock(core.page_mutex);
    // The new serial closes every channel made for the previous page, as their stored serial no
    // longer matches. An unknown label is ignored and gets no entry.
    if (auto it = core.pages.find(label); it != core.pages.end()) it->second = core.next_page++;
}

void core_on_window_event(AppCore& core, const std::string& label, WindowEventKind kind,
                          std::string reason) {
    if (!core.windows.contains(label)) return;
    App app = core.handle();
    Window window(app, label);
    WindowEvent event{kind, std::move(reason)};
    // Handlers run before the core acts on the event. On Destroyed the label is therefore still in
    // the window map while they run, and is removed afterwards.
    for (auto& h : core.window_handlers) h(window, event);
    if (kind == WindowEventKind::CloseRequested) {
        // Looked up again because a handler may have caused the window's removal. Otherwise it is
        // destroyed, whatever the handlers did.
        if (core.windows.contains(label)) (void)core.backend->windows().destroy(label);
    } else if (kind == WindowEventKind::Destroyed) {
        // Everything kept under the label goes with the window: its event set, page serial, menu
        // and resources. Without the serial its channels report closed.
        core.windows.erase(label);
        {
            std::lock_guard lock(core.page_mutex);
            core.pages.erase(label);
        }
        core.window_menus.erase(label);
        {
            std::lock_guard lock(core.resource_mutex);
            core.resources.erase(label);
        }
        // The application ends with code 0 when its last window is gone.
        if (core.windows.empty()) core.backend->loop().quit_loop(0);
    }
}

namespace {

// The resolver of one page request: its answer goes back to the page as an "answer" message.
Resolver page_resolver(AppCore& core, const std::string& label, std::uint64_t id) {
    // The sink owns a reference to the core, so a command that answers late, from another thread,
    // still finds it alive.
    std::shared_ptr<AppCore> keep = core.self.lock();
    return Resolver([keep, label, id](Resolver::Answer a) {
        Json out{{"kind", "answer"}, {"id", id}};
        switch (a.kind) {
            case Resolver::Answer::Kind::Value: {
                out["ok"] = true;
                out["value"] = std::move(a.value);
                break;
            }
            case Resolver::Answer::Kind::Bytes:
                out["ok"] = true;
                // The answer travels as JSON text, which cannot carry raw bytes; "bytes" instead
                // of "value" marks the encoded form.
                out["bytes"] = base64_encode(std::span<const std::uint8_t>(a.bytes));
                break;
            case Resolver::Answer::Kind::Error:
                out["ok"] = false;
                out["error"] = std::move(a.value);
                break;
        }
        std::string text;
        // A strict dump throws on invalid UTF-8 in the command's value. The page then gets an
        // error under the same id, and so does not wait in vain; the replace handler keeps this
        // second dump from failing on the exception's text.
        try {
            text = out.dump();
        } catch (const std::exception& e) {
            text = Json{{"kind", "answer"}, {"id", id}, {"ok", false}, {"error", e.what()}}.dump(
                -1, ' ', false, Json::error_handler_t::replace);
        }
        // Commands may answer on any thread, while the window map and the web views are used on
        // the main one. An answer for a window that has closed is dropped.
        App(keep).run_on_main([keep, label, text = std::move(text)] {
            if (keep->windows.contains(label)) keep->backend->webviews().deliver(label, text);
        });
    });
}

// Hands a request to its plug-in ("plugin:<name>|<command>", after the access check) or to the
// application's command handler.
void dispatch_page_request(AppCore& core, Invoke& inv, const std::string& label) {
    constexpr std::string_view prefix = "plugin:";
    if (inv.command.starts_with(prefix)) {
        std::string_view rest = std::string_view(inv.command).substr(prefix.size());
        // "plugin:event|listen" gives plug-in "event" and command "listen". Without a bar find
        // returns npos, so the whole rest is the plug-in's name and the command is empty.
        auto bar = rest.find('|');
        std::string plugin = std::string(rest.substr(0, bar));
        std::string command =
            bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
        Json scope = Json::object();
        if (core.context.check_access) {
            // The check sees the full command text, prefix included. A refusal goes to the page as
            // the error; otherwise the result is the scope passed on to the plug-in. When no check
            // is set the scope stays an empty object.
            auto access = core.context.check_access(AccessRequest{inv.command, label, label, true});
            if (!access) {
                inv.resolver.reject(access.error());
                return;
            }
            scope = std::move(*access);
        }
        for (auto& p : core.plugins) {
            // False from invoke means the plug-in does not know the command, and the search goes
            // on, so several plug-ins can share one name. The order of core.plugins decides who is
            // asked first.
            if (p.name == plugin && p.invoke && p.invoke(inv, command, scope)) return;
        }
        inv.resolver.reject(Args::not_found(inv.command));
        return;
    }
    if (core.command_handler && core.command_handler(inv)) return;
    inv.resolver.reject(Args::not_found(inv.command));
}

}  // namespace

void core_on_page_message(AppCore& core, const std::string& label, const std::string& message,
                          bool trusted) {
    if (!trusted) {
        TAVRO_WARN(kCoreLog, "dropped a bridge message from an untrusted frame of `{}`", label);
        return;
    }
    if (!core.windows.contains(label)) return;
    // Too large or too deep a message is never built: only its id and command are read,
    // to answer it.
    Json msg;
    std::optional<std::string> refused;
    // The size is tested before any parsing. A syntax error sets neither msg nor refused, so msg
    // stays null and is dropped below as malformed; only a message over a limit gets a refusal
    // text.
    if (message.size() > kMaxPageMessageBytes) {
        msg = MessageHead::read(message);
        refused = fmt::format("message of {} bytes is larger than {} bytes", message.size(),
                              kMaxPageMessageBytes);
    } else if (auto parsed = json::parse_bounded(message)) {
        msg = std::move(*parsed);
    } else if (parsed.error().kind != json::ParseError::Kind::Syntax) {
        // If even the shallow parse fails the value is null, and the message is dropped below
        // instead of being answered.
        msg = json::parse_shallow(message).value_or(Json());
        refused = parsed.error().message;
    }
    // Without a usable id there is nothing to address an answer to, so such a message is only
    // logged. An id of -1 or 1.5 fails here, being no unsigned number. Each contains comes before
    // the access to its key.
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() ||
        !msg.contains("cmd") || !msg["cmd"].is_string()) {
        TAVRO_WARN(kCoreLog, "dropped a malformed bridge message from `{}`", label);
        return;
    }
    std::uint64_t id = msg["id"].get<std::uint64_t>();
    Invoke inv;
    inv.command = msg["cmd"].get<std::string>();
    if (refused) {
        TAVRO_WARN(kCoreLog, "refused `{}` from `{}`: {}", inv.command, label, *refused);
    } else if (msg.contains("bytes")) {
        // Starts as an error, so a "bytes" member that is not a string takes the same way out as
        // one that does not decode.
        std::expected<Bytes, Base64Error> bytes = std::unexpected(Base64Error{"not a string"});
        if (msg["bytes"].is_string()) bytes = base64_decode(msg["bytes"].get<std::string>());
        if (!bytes) {
            TAVRO_WARN(kCoreLog, "dropped a bridge message with a bad bytes payload from `{}`",
                       label);
            return;
        }
        inv.payload = std::move(*bytes);
    } else {
        // A missing payload counts as an empty object, so argument readers report the key they
        // miss and not a payload of the wrong type.
        inv.payload = msg.contains("payload") ? msg["payload"] : Json::object();
    }
    App app = core.handle();
    inv.webview = Webview{app, label, label};
    inv.resolver = page_resolver(core, label, id);

    // Refused only here, because the rejection needs the resolver with the message's id. The
    // command itself never runs.
    if (refused) {
        inv.resolver.reject(*refused);
        return;
    }

    dispatch_page_request(core, inv, label);
}

std::string core_page_script(const AppCore& core) {
    std::string out;
    for (const auto& p : core.plugins) {
        // The newline keeps scripts apart, so one that ends in a line comment does not swallow the
        // start of the next. They run in plug-in order.
        if (!p.page_script.empty()) out += p.page_script + "\n";
    }
    return out;
}

AssetResponse core_resolve_asset(const AppCore& core, std::string_view url) {
    if (core.context.resolve_asset) return core.context.resolve_asset(url);
    return AssetResponse{500, "text/plain", {}, fmt::format("asset not found: {}", url)};
}

const Context& core_context(const AppCore& core) {
    return core.context;
}

// ---- Builder ----

struct Builder::Impl {
    // Collected until build_with, which moves the contents into the core; a builder is therefore
    // good for one build.
    std::vector<Plugin> plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    SetupHook setup;
    CommandHandler handler;
    std::vector<WindowEventHandler> window_handlers;
    std::vector<std::string> args;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
    impl_->plugins.push_back(std::move(plugin));
    return *this;
}
void Builder::manage_any(std::type_index type, std::shared_ptr<void> object) {
    // A second object of the same type ends in a panic, whereas App::manage_any reports it by
    // returning false.
    for (auto& [t, o] : impl_->states) {
        if (t == type)
            panic(fmt::format("state for type '{}' is already being managed", type.name()));
    }
    impl_->states.emplace_back(type, std::move(object));
}
Builder& Builder::setup(SetupHook hook) {
    impl_->setup = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    impl_->handler = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    impl_->window_handlers.push_back(std::move(handler));
    return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
    impl_->args = std::move(args);
    return *this;
}

std::expected<App, std::string> Builder::build_with(Context context,
                                                    std::unique_ptr<Backend> backend) {
    auto core = std::make_shared<AppCore>();
    // Set before anything else, because channels, destroy and page_resolver obtain their owning
    // pointer through self.lock().
    core->self = core;
    core->context = std::move(context);
    core->backend = std::move(backend);
    // Arguments set with args() take precedence; an empty list falls back to those of the process.
    core->args = impl_->args.empty() ? process_args() : std::move(impl_->args);
    for (auto& [t, o] : impl_->states) core->states.emplace(t, std::move(o));
    // The built-in plug-ins go in ahead of the application's, so they are set up first and are
    // asked first when a name is shared.
    for (auto make : {event_plugin, window_plugin, webview_plugin, app_plugin, path_plugin,
                      image_plugin, resources_plugin, menu_plugin, tray_plugin}) {
        core->plugins.push_back(make());
    }
    for (auto& p : impl_->plugins) core->plugins.push_back(std::move(p));
    core->setup_hook = std::move(impl_->setup);
    core->command_handler = std::move(impl_->handler);
    core->window_handlers = std::move(impl_->window_handlers);
    // The backend receives the core once its plug-ins and handlers are in place, and before any
    // plug-in is set up, so a set-up function can already use the backend.
    TAVRO_TRY_VOID(core->backend->init(*core));
    // The pixel data must be width x height x 4 bytes: 64 x 64 needs 16384. Widening to 64 bits
    // before multiplying keeps large dimensions from wrapping round to a size that happens to
    // match.
    if (const auto& icon = core->context.default_window_icon) {
        // Without an icon the windows still work: a bad one is reported and left out.
        if (icon->width == 0 || icon->height == 0 ||
            icon->rgba.size() != std::uint64_t(icon->width) * icon->height * 4) {
            TAVRO_WARN(kCoreLog, "the default window icon has {} bytes for {} x {} RGBA pixels",
                       icon->rgba.size(), icon->width, icon->height);
        } else if (auto r = core->backend->windows().set_default_icon(*icon); !r) {
            TAVRO_WARN(kCoreLog, "the default window icon cannot be set: {}", r.error());
        }
    }
    App app(core);
    // Walking by index with a copy of the function stays valid if a set-up adds to core->plugins;
    // iterators and references would not survive a reallocation. The first failure abandons the
    // build, and later plug-ins are not set up.
    for (std::size_t i = 0; i < core->plugins.size(); ++i) {
        auto setup = core->plugins[i].setup;
        if (!setup) continue;
        if (auto r = setup(app); !r) {
            return std::unexpected(fmt::format("plugin {} failed to initialise: {}",
                                               core->plugins[i].name, r.error()));
        }
    }
    return app;
}

}  // namespace tavro::desktop
