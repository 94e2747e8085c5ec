// The voice command surface in the real web view (under Xvfb when there is no display):
// - round trip of "voice_set_mute" and "voice_get_state", page to answer, through the router
//   and a voice controller;
// - main-thread cost of a watched 1080p screen share at 8 Mbit/s: H.264 access units made by
//   ffmpeg go through the frame sink of "voice_watch_screen_share" to the stand-in UI's watch
//   window, which decodes and draws them.
// The commands reach a real controller through a relay that keeps the watch's sink for the
// frame feeder (there is no remote share without a call).

#include <gtk/gtk.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <base/runtime_asio.hpp>
#include <base/testing/temp_dir.hpp>
#include <sylde/controller/controller.hpp>
#include <sylde/core/queues.hpp>

#include "tavro/app_context.hpp"
#include "tavro/logging.hpp"
#include "tavro/shell.hpp"

using tavro::desktop::App;
using tavro::desktop::AssetResponse;

namespace {

// Has to be a multiple of ten: the page runs kRounds / 10 batches of ten calls. With 1000 that is
// 100 batches, and the p99 index floor(0.99 * 100) = 99 picks the slowest of them.
constexpr int kRounds = 1000;
constexpr int kFps = 30;
constexpr int kFeedSeconds = 10;
// Frames 0..kWarmFrames-1 are not measured; the canvas is hidden until kShownFrom.
constexpr std::size_t kWarmFrames = 2 * kFps;
// 60 + (300 - 60) / 2 = 180, so frames 60 to 179 fall in the hidden half and 180 to 299 in the
// shown half. Both halves hold 120 frames, which lets main divide either CPU time by the same
// count.
constexpr std::size_t kShownFrom = kWarmFrames + (kFps * kFeedSeconds - kWarmFrames) / 2;

// One script goes into each HTML page, and the window label decides which part runs there: the
// main window times the calls and then opens the watch panel, the panel waits for the frames to
// end. Results travel as log lines starting with "bench ", whose word order has to match the
// sscanf calls in main. The placeholders %ROUNDS% and %HALF% occur once each and are filled in
// before the page gets the script.
constexpr std::string_view kProbe = R"JS(
const b = window.__TAVRO_INTERNALS__;
const log = (m) => b.invoke('log_from_webview', { level: 'info', message: 'bench ' + m });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const label = b.metadata.windowLabel;
// The page's clock ticks in whole milliseconds: calls are timed in batches of ten, one
// after another, each awaiting its answer.
async function rounds(name, args) {
  const batches = [];
  for (let i = 0; i < 20; i++) await b.invoke(name, args(i));
  for (let k = 0; k < %ROUNDS% / 10; k++) {
    const t = performance.now();
    for (let i = 0; i < 10; i++) await b.invoke(name, args(i));
    batches.push((performance.now() - t) / 10);
  }
  batches.sort((x, y) => x - y);
  const at = (q) => batches[Math.min(batches.length - 1, Math.floor(q * batches.length))];
  await log(`rtt ${name} ${at(0.5).toFixed(3)} ${at(0.99).toFixed(3)} ${(batches.reduce((s, t) => s + t, 0) / batches.length).toFixed(3)}`);
}
async function main() {
  await sleep(500);
  await rounds('voice_set_mute', (i) => ({ muted: i % 2 === 0 }));
  await rounds('voice_get_state', () => ({}));
  await b.invoke('open_panel_window', { instanceId: '6f1c1e2a-0000-4000-8000-00000000a11b', section: 'watch', width: 1280, height: 760 });
}
async function watch() {
  const status = document.getElementById('watch-status');
  const canvas = document.getElementById('watch-canvas');
  // Until the middle of the measured frames the share is drawn into a canvas not shown.
  canvas.style.visibility = 'hidden';
  (async () => {
    while (Number(status.dataset.frames || 0) < %HALF%) await sleep(5);
    canvas.style.visibility = 'visible';
  })();
  let last = -1;
  // Done once no frame came for a second.
  for (;;) {
    await sleep(1000);
    const n = Number(status.dataset.frames || 0);
    if (n > 0 && n === last) break;
    last = n;
  }
  await log(`watched ${status.dataset.frames} ${status.dataset.drawn} ${status.dataset.codec} ${typeof VideoDecoder}`);
}
(label === 'main' ? main() : label.startsWith('panel-watch__') ? watch() : Promise.resolve())
  .catch((e) => log('failed ' + String(e)));
)JS";

// Gives what follows the text in the first log line that contains it. A line that ends right after
// the text still gives an engaged, empty string, so the result also serves as a plain "was it
// logged" test.
std::optional<std::string> line_with(std::string_view text) {
    for (const auto& l : tavro::logging::recent_log_lines())
        if (auto at = l.find(text); at != std::string::npos) return l.substr(at + text.size());
    return std::nullopt;
}

// Access units of an Annex B stream made with access unit delimiters, each with its key flag.
struct AccessUnit {
    bool key = false;
    std::vector<std::uint8_t> bytes;
};

// Cuts the stream at each delimiter, which stays at the front of its unit. Bytes before the first
// delimiter are dropped, and a stream without delimiters gives an empty list.
std::vector<AccessUnit> split_access_units(const std::vector<std::uint8_t>& s) {
    std::vector<std::size_t> starts;  // start code positions of delimiters
    std::vector<AccessUnit> out;
    for (std::size_t i = 0; i + 4 < s.size(); ++i) {
        // The low five bits of the byte after the start code are the NAL unit type, and 9 is the
        // access unit delimiter. The bound is written i + 4 < size because size - 4 would wrap
        // around for a stream shorter than four bytes.
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9)
            starts.push_back(i);
    }
    // The end of the stream closes the last unit, so the loop below can treat it like the others.
    starts.push_back(s.size());
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        AccessUnit au;
        au.bytes.assign(s.begin() + std::ptrdiff_t(starts[k]),
                        s.begin() + std::ptrdiff_t(starts[k + 1]));
        // Looks for the three-byte start code, which is also the tail of the four-byte one, so
        // slices behind either form are found. Type 5 is a slice of an IDR picture: 0x65 & 0x1f =
        // 5. H.264 escapes this byte pattern inside payloads, so a match is a real unit start.
        for (std::size_t i = 0; i + 3 < au.bytes.size(); ++i) {
            if (au.bytes[i] == 0 && au.bytes[i + 1] == 0 && au.bytes[i + 2] == 1 &&
                (au.bytes[i + 3] & 0x1f) == 5)
                au.key = true;
        }
        out.push_back(std::move(au));
    }
    return out;
}

// The clock id may belong to another thread: the feeder reads the main thread's CPU time this way,
// without any help from that thread.
double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Filled by the feeder thread. The plain fields are written before the atomic done is set, so
// whoever sees done as true may read the rest without a lock.
struct FeedResult {
    std::atomic<bool> done{false};
    std::size_t sent = 0;
    std::size_t bytes = 0;
    double idle_share = 0, feed_share = 0, feed_cpu = 0;
    // The half with the canvas hidden, and the half with it shown.
    double hidden_cpu = 0, hidden_share = 0, shown_cpu = 0, shown_share = 0;
    bool refused = false;
};

// Frames at their rate into the sink; the main thread's CPU time is read along the way,
// and over a quiet second first for the baseline.
void feed(sylde::FrameSink sink, const std::vector<AccessUnit>* units, clockid_t main_clock,
          FeedResult* r) {
    // The idle baseline is CPU time over wall time across a two-second sleep, before any frame is
    // sent. Both clocks are then read again so that this stretch stays out of feed_cpu and
    // feed_share.
    double c0 = thread_cpu_seconds(main_clock), w0 = wall_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r->idle_share = (thread_cpu_seconds(main_clock) - c0) / (wall_seconds() - w0);
    c0 = thread_cpu_seconds(main_clock);
    w0 = wall_seconds();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t total = std::size_t(kFps * kFeedSeconds);
    std::vector<std::uint8_t> message;
    // The first frames start the page's decoder: they are not measured.
    double cw = c0, ww = w0, ch = c0, wh = w0;
    for (std::size_t i = 0; i < total; ++i) {
        // The clocks are read before the wait for this frame, so the hidden half starts right
        // after frame 59 was sent and ends right after frame 179 was. The waits between frames
        // belong to the shares.
        if (i == kWarmFrames) {
            cw = thread_cpu_seconds(main_clock);
            ww = wall_seconds();
        }
        if (i == kShownFrom) {
            ch = thread_cpu_seconds(main_clock);
            wh = wall_seconds();
            r->hidden_cpu = ch - cw;
            r->hidden_share = r->hidden_cpu / (wh - ww);
        }
        // Each deadline counts from the start and not from the previous frame, so a late frame
        // does not push back the following ones: frame 45 is due at 1,500,000 us however long the
        // earlier sends took.
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / kFps));
        // Starts over at the first unit if the stream has fewer than 300. The list must not be
        // empty, or the modulo would divide by zero; main checks that beforehand.
        const AccessUnit& au = (*units)[i % units->size()];
        // Timestamp in 90 kHz ticks, 3000 per frame at 30 frames/s. The last frame, 299, gets
        // 897000, far below the 32-bit limit.
        const std::uint32_t ts = std::uint32_t(i * 90000 / kFps);
        // A five-byte header precedes the access unit: the key flag, then the timestamp with its
        // high byte first. Frame 1, when it is not a key frame, starts with 00 00 00 0B B8 (3000).
        message.assign({std::uint8_t(au.key ? 1 : 0), std::uint8_t(ts >> 24),
                        std::uint8_t(ts >> 16), std::uint8_t(ts >> 8), std::uint8_t(ts)});
        message.insert(message.end(), au.bytes.begin(), au.bytes.end());
        if (!sink(message)) {
            r->refused = true;
            break;
        }
        ++r->sent;
        r->bytes += message.size();
    }
    // The messages still in flight are the main thread's too: wait a little for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The shown half takes in the half second of waiting above, in CPU time and wall time alike,
    // so its share is over about 4.5 s while the hidden one is over about 4 s.
    const double c1 = thread_cpu_seconds(main_clock), w1 = wall_seconds();
    r->feed_cpu = c1 - c0;
    r->feed_share = r->feed_cpu / (w1 - w0);
    r->shown_cpu = c1 - ch;
    r->shown_share = r->shown_cpu / (w1 - wh);
    // Must stay the last write: the main loop's poll and the report take it as the sign that the
    // other fields are final.
    r->done = true;
}

}  // namespace

int main(int argc, char** argv) {
    // A display and a session bus of our own when there are none.
    if (!std::getenv("DISPLAY") && (argc < 2 || std::string_view(argv[1]) != "--inner")) {
        // The process replaces itself with a run of the same program under xvfb-run and a private
        // session bus. The --inner argument keeps that run from doing so again if it still finds
        // no DISPLAY. execvp returns only when it failed.
        std::vector<char*> args = {const_cast<char*>("xvfb-run"),
                                   const_cast<char*>("-a"),
                                   const_cast<char*>("dbus-run-session"),
                                   const_cast<char*>("--"),
                                   argv[0],
                                   const_cast<char*>("--inner"),
                                   nullptr};
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    // A throwaway home keeps the run off the user's own files. With the two XDG variables unset,
    // their standard defaults lie below HOME, so they land in here as well.
    const std::filesystem::path home = tavro::testing::make_temp_dir("tavro-bench-voice");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");

    // 10 s of 1080p at 8 Mbit/s with a key frame every 2 s.
    const std::filesystem::path stream = home / "share.h264";
    // aud=1 makes x264 write the delimiters that split_access_units cuts at. Without B-frames (-bf
    // 0) the units come in display order, so the feeder can give them rising timestamps in file
    // order.
    const std::string make = fmt::format(
        "ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate={} -frames:v {} -c:v libx264 "
        "-preset ultrafast -tune zerolatency -b:v 8M -maxrate 8M -bufsize 2M -g {} -bf 0 "
        "-pix_fmt yuv420p -x264-params aud=1 -f h264 {}",
        kFps, kFps * kFeedSeconds, 2 * kFps, stream.string());
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    std::ifstream in(stream, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const std::vector<AccessUnit> units = split_access_units(bytes);
    if (units.empty()) {
        std::fprintf(stderr, "no access units\n");
        return 1;
    }

    // Taken on the main thread, which later runs the app's loop in a.run(), so this is the clock
    // whose cost the feeder measures.
    clockid_t main_clock{};
    pthread_getcpuclockid(pthread_self(), &main_clock);

    // The relay in front of a controller of its own: watches stay here, the rest goes on.
    auto relay_pair = sylde::controller_channel();
    auto real_pair = sylde::controller_channel();
    auto event_pair = sylde::event_channel();
    sylde::ControllerHandle relay = relay_pair.first, real = real_pair.first;
    tavro::runtime::spawn(sylde::Controller::run("bench", std::move(real_pair.second),
                                                 std::move(event_pair.first), real));
    // The benchmark has no use for the controller's events; they are received and dropped until
    // the channel ends.
    std::thread([rx = std::move(event_pair.second)]() mutable {
        while (rx.recv()) {
        }
    }).detach();
    FeedResult fed;
    std::thread relay_thread([rx = std::move(relay_pair.second), real, &units, main_clock,
                              &fed]() mutable {
        std::thread feeder;
        while (auto command = rx.recv()) {
            auto* screen = std::get_if<sylde::ControllerCommand::Screen>(&command->command);
            auto* watch = screen
                              ? std::get_if<sylde::ScreenCommand::Watch>(&screen->command.command)
                              : nullptr;
            // The first watch command gives up its sink to the feeder thread. Later watch commands
            // match neither branch and are dropped, so the frames are fed once. Everything else
            // goes on to the real controller, whose answers are what the round trips time.
            if (watch && !feeder.joinable())
                feeder = std::thread(feed, std::move(watch->sink), &units, main_clock, &fed);
            else if (!watch)
                (void)real.send(std::move(*command));
        }
        if (feeder.joinable()) feeder.join();
    });

    int status = 0;
    {
        auto builder = tavro::make_builder(true);
        builder.args({"tavro-desktop"});
        // The app is given the relay's handle and not the controller's, so its voice commands pass
        // through the relay thread first.
        builder.manage(std::make_shared<sylde::ControllerHandle>(relay));
        tavro::desktop::Context ctx = tavro::build_desktop_context();
        ctx.ephemeral_web_data = true;
        std::string script(kProbe);
        // 8 and 6 are the lengths of the placeholders and have to change along with their names.
        script.replace(script.find("%ROUNDS%"), 8, std::to_string(kRounds));
        script.replace(script.find("%HALF%"), 6, std::to_string(kShownFrom));
        // The capture copies the original resolver before the assignment replaces it, so
        // real_assets(url) calls the old one and does not recurse. Only HTML bodies with a closing
        // head tag get the script element; as a module it runs after the document is parsed, when
        // the watch elements can be looked up.
        ctx.resolve_asset = [real_assets = ctx.resolve_asset, script](std::string_view url) {
            if (url == "tavro://app/bench-probe.js")
                return AssetResponse{200, "text/javascript", {}, script};
            AssetResponse r = real_assets(url);
            auto head = r.body.find("</head>");
            if (r.content_type.starts_with("text/html") && head != std::string::npos)
                r.body.insert(head, "<script type=\"module\" src=\"/bench-probe.js\"></script>\n");
            return r;
        };
        auto app = builder.build(std::move(ctx));
        if (!app) {
            std::fprintf(stderr, "%s\n", app.error().c_str());
            return 1;
        }
        App a = *app;
        struct Ctx {
            App app;
            FeedResult* fed;
        } c{a, &fed};
        // Polls every 50 ms on the main loop until the feeder is done and the panel has logged its
        // counts; a failure logged by the page ends the run at once. The poll runs on the measured
        // thread, so its small cost is in the idle share as well as in the watched ones.
        g_timeout_add(
            50,
            [](gpointer p) -> gboolean {
                auto* c = static_cast<Ctx*>(p);
                if ((c->fed->done && line_with("bench watched ")) || line_with("bench failed")) {
                    (void)c->app.exit(0);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &c);
        // Upper limit for a page that never reports: the run ends with status 1 after two minutes.
        g_timeout_add_seconds(
            120,
            [](gpointer p) -> gboolean {
                std::fprintf(stderr, "timed out\n");
                (void)static_cast<App*>(p)->exit(1);
                return G_SOURCE_REMOVE;
            },
            &a);
        status = a.run();
    }
    if (auto failed = line_with("bench failed"))
        std::fprintf(stderr, "page: %s\n", failed->c_str());
    // The text after the name is "median p99 mean", for example "0.412 0.900 0.455". If a line is
    // missing or cannot be read, the status becomes 1 but the other figures are still printed.
    for (const char* name : {"voice_set_mute", "voice_get_state"}) {
        auto l = line_with(fmt::format("bench rtt {} ", name));
        double median = 0, p99 = 0, mean = 0;
        if (!l || std::sscanf(l->c_str(), "%lf %lf %lf", &median, &p99, &mean) != 3) {
            std::fprintf(stderr, "no round trip figures for %s\n", name);
            status = 1;
            continue;
        }
        std::printf("%s round trip median (batches of 10): %.3f ms\n", name, median);
        std::printf("%s round trip p99 (batches of 10): %.3f ms\n", name, p99);
        std::printf("%s round trip mean: %.3f ms\n", name, mean);
    }
    if (fed.done && fed.sent > 0) {
        // Nominal time and not wall time: 300 frames count as 10 s. The bytes include the
        // five-byte headers, 1500 bytes over those 300 frames.
        const double seconds = double(fed.sent) / kFps;
        std::printf("watched share bit rate: %.2f Mbit/s\n", double(fed.bytes) * 8 / seconds / 1e6);
        // 120 frames in either half; 0.24 s of CPU time would print as 2000 us per frame.
        const double half = double(kShownFrom - kWarmFrames);
        std::printf("main thread per watched frame, not shown: %.1f us\n",
                    fed.hidden_cpu / half * 1e6);
        std::printf("main thread per watched frame, shown: %.1f us\n", fed.shown_cpu / half * 1e6);
        std::printf("main thread share, watched 1080p share not shown: %.2f %%\n",
                    fed.hidden_share * 100);
        std::printf("main thread share, watched 1080p share shown: %.2f %%\n",
                    fed.shown_share * 100);
        std::printf("main thread share, idle: %.2f %%\n", fed.idle_share * 100);
        if (fed.refused) std::printf("frame sink refused a frame: 1\n");
    } else {
        std::fprintf(stderr, "no frames were fed\n");
        status = 1;
    }
    // Only the first two numbers are read; the codec and the VideoDecoder type after them stay in
    // the log. A missing line prints nothing and leaves the status as it is.
    if (auto w = line_with("bench watched ")) {
        unsigned long frames = 0, drawn = 0;
        if (std::sscanf(w->c_str(), "%lu %lu", &frames, &drawn) == 2) {
            std::printf("watched frames received: %lu of %zu\n", frames, fed.sent);
            std::printf("watched frames drawn: %lu\n", drawn);
        }
    }
    // Needed before _Exit, which runs no destructors or exit handlers and need not flush stdio.
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    // The controllers and their runtime go with the process.
    relay_thread.detach();
    // Leaving without destructors also keeps main's locals, which the detached relay thread refers
    // to, in place until the process is gone.
    std::_Exit(status);
}
