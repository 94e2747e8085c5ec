// Application assembly: plug-ins, managed update state, handlers, and the
// context built on a thread with an 8 MiB stack.

#include <cstdlib>

#include <fmt/format.h>
#include "base/panic.hpp"
#include "base/thread.hpp"
#include "desktop/plugins.hpp"

#include "tavro/app_context.hpp"
#include "tavro/layout.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/snap_layout.hpp"
#include "tavro/update_state.hpp"
#include "tavro/voice/commands.hpp"
#include "tavro/windows.hpp"

namespace tavro {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Returns the finished context by moving it out of the slot. The slot is shared with the closure,
// and it starts empty so that a thread which ended before storing a context can be recognised.
desktop::Context build_context_on_thread() {
    // Written once by the context thread as its last act, read once after the join.
    auto slot = std::make_shared<std::optional<desktop::Context>>();
    auto thread = spawn_thread(
        "tavro-gen-ctx", [slot] { *slot = build_desktop_context(); },
        ThreadOptions{.stack_size = kContextStack});
    if (!thread) panic(fmt::format("unable to create thread with 8MiB stack: {}", thread.error()));
    // The join comes first in the condition, so the slot is not looked at until the thread has
    // ended.
    if (!thread->join() || !*slot) panic("the generated context failed during its creation");
    return std::move(**slot);
}

}  // namespace

desktop::Builder make_builder(bool allow_multi) {
    desktop::Builder builder;
    // With several instances allowed the plug-in is left out altogether, so on_second_instance is
    // not registered.
    if (!allow_multi) builder.plugin(desktop::single_instance::init(on_second_instance));
    builder.plugin(desktop::deep_link::init());
    builder.plugin(desktop::opener::init(true));
    builder.plugin(desktop::global_shortcut::init());
    builder.plugin(snap_layout_plugin());
    builder.manage(std::make_shared<PendingUpdate>());
    builder.manage(std::make_shared<UpdateChannel>("stable"));
    builder.manage(std::make_shared<PageRestarts>());
    builder.setup(setup);
    builder.invoke_handler(invoke_handler);
    builder.on_window_event(on_panel_window_event);
    return builder;
}

void run() {
    // Only the variable's presence counts: an empty value or "0" also turns single-instance off.
    bool allow_multi = std::getenv("TAVRO_ALLOW_MULTI") != nullptr;
    if (allow_multi) {
        fmt::print(
            stderr,
            "TAVRO_ALLOW_MULTI is set, single-instance off, tavro:// links will not arrive\n");
    }
    desktop::Builder builder = make_builder(allow_multi);
    desktop::Context context = build_context_on_thread();
    auto app = builder.build(std::move(context));
    if (!app) panic(fmt::format("error while running tavro application: {}", app.error()));
    // std::exit does not unwind this function, so the destructors of app and builder do not run;
    // work needed at exit belongs in run_until_exit.
    std::exit(run_until_exit(*app));
}

// The call is left and the layouts are flushed after the event loop has returned but while app is
// still alive, since both steps take it. The loop's exit code is kept and returned unchanged.
int run_until_exit(const desktop::App& app) {
    int code = app.run();
    voice::leave_call_at_exit(app);
    flush_layouts_at_exit(app);
    return code;
}

}  // namespace tavro
