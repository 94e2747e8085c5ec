// The note playback command: the local draft or a note fetched by URL (cached for the run),
// parsed here and played on a new player thread that replaces the current one.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/channel_async.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "platform/http/http.hpp"
#include "sylde/audio/devices.hpp"
#include "vanto/ogg.hpp"

#include "tavro/voice/notes.hpp"

namespace tavro::voice {

namespace {

using sylde::VoiceError;
using Failure = std::unexpected<CommandError>;
using Played = std::expected<void, CommandError>;

Failure play_internal(std::string text) {
    return Failure(CommandError::internal(std::move(text)));
}

Failure play_error(VoiceError error) {
    return Failure(CommandError::from_voice(std::move(error)));
}

// One GET with the download bounds; the body or the command's failure.
std::expected<NoteBytes, CommandError> fetch_note(const std::string& url) {
    const NoteFetchLimits limits = note_fetch_limits.get();
    platform::http::Options options;
    options.connect_timeout = limits.connect_timeout;
    options.total_timeout = limits.total_timeout;
    options.max_body_bytes = limits.max_body_bytes;
    auto got = platform::http::get(url, options);
    if (!got) {
        const auto& e = got.error();
        if (e.in_body) return play_internal(fmt::format("fetch note body: {}", e.text()));
        return play_internal(fmt::format("fetch note: {}", e.text()));
    }
    if (got->status < 200 || got->status > 299)
        return play_internal(
            fmt::format("fetch note: HTTP {}", platform::http::status_text(got->status)));
    return std::make_shared<const std::vector<std::uint8_t>>(got->body.begin(), got->body.end());
}

// The note's bytes: the finished draft, the cached download, or a new download (kept in the
// cache only once it reads as a note).
struct Source {
    NoteBytes bytes;
    bool downloaded = false;
};

// The draft or a cache hit; nothing when the note must be downloaded. The locks are held
// only to copy or share the bytes.
std::expected<std::optional<Source>, CommandError> local_source(VoiceNotes& notes,
                                                                const std::string& url) {
    if (url == "draft") {
        auto note = notes.note.lock();
        if (note.poisoned()) return play_internal("note lock poisoned");
        if (!*note) return play_internal("no finished note to play");
        return Source{std::make_shared<const std::vector<std::uint8_t>>((*note)->bytes), false};
    }
    auto cache = notes.cache.lock();
    if (cache.poisoned()) return play_internal("note cache lock poisoned");
    if (NoteBytes hit = cache->find(url)) return Source{std::move(hit), false};
    return std::nullopt;
}

// Downloads wait on the network on threads of their own, never on the blocking pool: at
// most kMaxNoteFetches at once and kMaxNoteFetchesPerHost to one host, so that a host whose
// downloads hang cannot hold every slot; a play past either bound is refused at once.
struct FetchSlots {
    std::mutex mutex;
    std::size_t total = 0;
    std::map<std::string, std::size_t, std::less<>> by_host;
};

FetchSlots& fetch_slots() {
    static FetchSlots slots;
    return slots;
}

// The host and port a download of the URL connects to, as the URL parser writes them; ""
// when the URL does not parse (its download fails before any connection).
std::string fetch_host(std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed || !parsed->has_host()) return {};
    const std::uint16_t port =
        parsed->port_number().value_or(parsed->scheme() == "https" ? 443 : 80);
    return fmt::format("{}:{}", parsed->hostname(), port);
}

// One download's share of the slots, given back when the download ends.
class FetchSlot {
  public:
    static std::expected<FetchSlot, CommandError> take(std::string host) {
        auto& slots = fetch_slots();
        std::lock_guard lock(slots.mutex);
        if (slots.total >= kMaxNoteFetches)
            return play_internal(
                fmt::format("fetch note: too many notes are downloading at once (at most {})",
                            kMaxNoteFetches));
        if (!host.empty()) {
            auto& count = slots.by_host[host];
            if (count >= kMaxNoteFetchesPerHost) {
                return play_internal(fmt::format(
                    "fetch note: too many notes are downloading from {} at once (at most {})",
                    cut_outside(host), kMaxNoteFetchesPerHost));
            }
            ++count;
        }
        ++slots.total;
        return FetchSlot(std::move(host));
    }
    FetchSlot(FetchSlot&& other) noexcept
        : host_(std::move(other.host_)), held_(std::exchange(other.held_, false)) {}
    FetchSlot& operator=(FetchSlot&&) = delete;
    ~FetchSlot() {
        if (!held_) return;
        auto& slots = fetch_slots();
        std::lock_guard lock(slots.mutex);
        --slots.total;
        if (host_.empty()) return;
        if (auto it = slots.by_host.find(host_); it != slots.by_host.end() && --it->second == 0)
            slots.by_host.erase(it);
    }

  private:
    explicit FetchSlot(std::string host) : host_(std::move(host)) {}
    std::string host_;
    bool held_ = true;
};

using Fetched = std::expected<NoteBytes, CommandError>;

Fetched fetch_outcome(const std::string& url) {
    try {
        return fetch_note(url);
    } catch (const std::exception& e) {
        return play_internal(fmt::format("fetch note: {}", e.what()));
    }
}

// Starts the download on its own thread; its outcome comes through the one-shot.
std::expected<OneShotReceiver<Fetched>, CommandError> start_fetch(std::string url) {
    TAVRO_TRY(auto slot, FetchSlot::take(fetch_host(url)));
    auto held = std::make_shared<FetchSlot>(std::move(slot));
    auto [tx, rx] = oneshot<Fetched>();
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    // The slot is given back before the outcome is sent.
    auto body = [reply, held = std::move(held), url = std::move(url)]() mutable {
        Fetched outcome = fetch_outcome(url);
        held.reset();
        (void)reply->send(std::move(outcome));
    };
    auto thread = spawn_thread("tavro-note-fetch", std::move(body));
    if (!thread) return play_internal(fmt::format("fetch note: {}", thread.error()));
    thread->detach();
    return std::move(rx);
}

// Everything after the bytes up to a running player thread; the handle is registered by
// the caller.
std::expected<PlayerHandle, CommandError> start_player(
    desktop::App app, VoiceNotes& notes, const std::string& url, Source source, PlaybackRate rate,
    std::uint32_t position_ms, const std::optional<std::string>& device_id) {
    auto sink = player_event_sink(std::move(app), url);

    auto parsed = vanto::ogg::read_ogg_opus(*source.bytes);
    if (!parsed) return play_error(VoiceError::codec(parsed.error().detail));
    if (source.downloaded) {
        auto cache = notes.cache.lock();
        if (cache.poisoned()) return play_internal("note cache lock poisoned");
        cache->insert(url, source.bytes);
    }
    source.bytes.reset();

    std::optional<std::string_view> wanted;
    if (device_id) wanted = *device_id;
    auto device = sylde::open_output_device(wanted);
    if (!device) return play_error(std::move(device.error()));
    auto config = device->handle->default_output_config();
    if (!config)
        return play_error(
            VoiceError::device(fmt::format("output config: {}", config.error().text())));

    auto [tx, rx] = channel<PlayerCommand>();
    auto run = std::make_shared<sylde::notes::PlayerRun>(sylde::notes::PlayerRun{
        std::move(rx), std::move(*device), *config, std::move(*parsed),
        sylde::notes::PlayRequest{device_id, std::move(sink), position_ms, rate}});
    auto thread = spawn_thread("voice-note-play",
                               [run] { sylde::notes::player_thread_main(std::move(*run)); });
    if (!thread)
        return play_error(VoiceError::internal(fmt::format("player thread: {}", thread.error())));
    thread->detach();
    return PlayerHandle{std::move(tx), url};
}

Played register_player(VoiceNotes& notes, PlayerHandle handle) {
    auto slot = notes.player.lock();
    if (slot.poisoned()) {
        (void)handle.commands.send(PlayerCommand{PlayerCommand::Stop{}});
        return play_internal("player lock poisoned");
    }
    if (*slot) (void)(*slot)->commands.send(PlayerCommand{PlayerCommand::Stop{}});
    *slot = std::move(handle);
    return {};
}

}  // namespace

Seam<NoteFetchLimits, NotesTestAccess> note_fetch_limits;

Task<std::expected<void, CommandError>> voice_note_play(desktop::App app,
                                                        std::shared_ptr<VoiceNotes> notes,
                                                        std::string url, PlaybackRate rate,
                                                        std::uint32_t position_ms,
                                                        std::optional<std::string> device_id) {
    TAVRO_CO_TRY(auto local, local_source(*notes, url));
    Source source;
    if (local) {
        source = std::move(*local);
    } else {
        TAVRO_CO_TRY(auto fetch, start_fetch(url));
        std::optional<Fetched> fetched = co_await async_recv(fetch);
        if (!fetched) co_return play_internal("fetch note: the download was dropped");
        if (!*fetched) co_return std::unexpected(std::move(fetched->error()));
        source = Source{std::move(**fetched), true};
    }

    // The device lookup and the thread start block: the blocking pool does them.
    using Reply = std::expected<Played, std::string>;
    auto [tx, rx] = oneshot<Reply>();
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    runtime::spawn_blocking([reply, app = std::move(app), notes, url = std::move(url),
                             source = std::move(source), rate, position_ms,
                             device_id = std::move(device_id)]() mutable {
        try {
            auto handle = start_player(std::move(app), *notes, url, std::move(source), rate,
                                       position_ms, device_id);
            if (!handle) {
                (void)reply->send(Played(std::unexpected(std::move(handle.error()))));
                return;
            }
            (void)reply->send(register_player(*notes, std::move(*handle)));
        } catch (const PanicUnwind& p) {
            (void)reply->send(std::unexpected(p.info.description()));
        } catch (const std::exception& e) {
            (void)reply->send(std::unexpected(std::string(e.what())));
        }
    });
    std::optional<Reply> done = co_await async_recv(rx);
    if (!done) co_return play_internal("play task failed: the task was dropped");
    if (!*done) co_return play_internal(fmt::format("play task failed: {}", done->error()));
    co_return std::move(**done);
}

}  // namespace tavro::voice
