// Application assembly: plug-ins, managed update state, handlers, and the
// context built on a thread with an 8 MiB stack.

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include <desktop/plugins.hpp>
#include <fmt/format.h>

#include "tavro/app_context.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/update_state.hpp"

namespace tavro {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Written once by the context thread as its last act, read once after the join.
struct ContextSlot {
    std::optional<desktop::Context> context;
    std::string failure;
};

void* context_thread_main(void* arg) {
    auto* slot = static_cast<ContextSlot*>(arg);
    pthread_setname_np(pthread_self(), "tavro-gen-ctx");
    try {
        slot->context = build_desktop_context();
    } catch (const std::exception& e) {
        slot->failure = e.what();
    } catch (...) {
        slot->failure = "unknown failure";
    }
    return nullptr;
}

[[noreturn]] void fatal(std::string_view message) {
    fmt::print(stderr, "{}\n", message);
    std::exit(101);
}

desktop::Context build_context_on_thread() {
    ContextSlot slot;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_main, &slot);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    rc = pthread_join(thread, nullptr);
    if (rc != 0) fatal(fmt::format("failed to join the context thread: {}", std::strerror(rc)));
    if (!slot.context) fatal(fmt::format("the generated context failed during its creation: {}", slot.failure));
    return std::move(*slot.context);
}

}  // namespace

desktop::Builder make_builder(bool allow_multi) {
    desktop::Builder builder;
    if (!allow_multi) builder.plugin(desktop::single_instance::init(on_second_instance));
    builder.plugin(desktop::deep_link::init());
    builder.plugin(desktop::opener::init(true));
    builder.plugin(desktop::global_shortcut::init());
    builder.manage(std::make_shared<PendingUpdate>());
    builder.manage(std::make_shared<UpdateChannel>("stable"));
    builder.setup(setup);
    builder.invoke_handler(invoke_handler);
    builder.on_window_event(on_panel_window_event);
    return builder;
}

void run() {
    bool allow_multi = std::getenv("TAVRO_ALLOW_MULTI") != nullptr;
    if (allow_multi) {
        fmt::print(stderr, "TAVRO_ALLOW_MULTI is set, single-instance off, tavro:// links will not arrive\n");
    }
    desktop::Builder builder = make_builder(allow_multi);
    desktop::Context context = build_context_on_thread();
    auto app = builder.build(std::move(context));
    if (!app) fatal(fmt::format("error while running tavro application: {}", app.error()));
    std::exit(app->run());
}

}  // namespace tavro
