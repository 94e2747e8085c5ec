// "voice_note_transcribe": the finished note transcribed on the machine. The first one of a
// process prepares the speech model (download, digest check, load) on a thread of its own
// and keeps it in the transcriber slot; every run then works on the blocking pool.

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "base/channel.hpp"
#include "base/channel_async.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "desktop/paths.hpp"
#include "dovra/model.hpp"
#include "dovra/transcribe.hpp"

#include "tavro/context/context.hpp"
#include "tavro/voice/notes.hpp"

namespace tavro::voice {

namespace {

// What a blocking task answers: its value, or why the task itself failed.
template <typename T>
using TaskReply = std::expected<T, std::string>;

// Runs work on the blocking pool and hands back a receiver for its answer. A failure that work
// returns travels inside T, while one it throws becomes the outer error of TaskReply, so the
// caller can tell the two apart.
template <typename T>
OneShotReceiver<TaskReply<T>> transcribe_on_blocking_pool(std::function<T()> work) {
    auto [tx, rx] = oneshot<TaskReply<T>>();
    // The task's lambda is not mutable, so a sender captured by value would be const in it;
    // through the shared pointer it can still be used to send.
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    runtime::spawn_blocking([reply, work = std::move(work)] {
        try {
            (void)reply->send(work());
        } catch (const PanicUnwind& p) {
            (void)reply->send(std::unexpected(p.info.description()));
        } catch (const std::exception& e) {
            (void)reply->send(std::unexpected(std::string(e.what())));
        }
    });
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
}

using Prepared = std::expected<std::shared_ptr<const dovra::Transcriber>, CommandError>;

// The model is prepared (and downloaded, a wait on the network) on a thread of its own, one
// preparation at a time; calls that come meanwhile wait for its outcome without holding a
// thread.
struct ModelPreparation {
    // Guards running and waiting together, so that joining the queue and deciding whether to start
    // a thread are one step.
    std::mutex mutex;
    bool running = false;
    std::vector<OneShotSender<TaskReply<Prepared>>> waiting;
};

// Allocated once and never freed: the detached preparation thread holds a reference to it and may
// still be running while the process's statics are destroyed.
ModelPreparation& model_preparation() {
    static ModelPreparation* preparation = new ModelPreparation();
    return *preparation;
}

// Ends a preparation, whether it worked or not. The queue is emptied and running cleared under one
// lock, so a caller gets this outcome if it queued before, or starts a new preparation if it comes
// after.
void answer_waiting(ModelPreparation& p, const TaskReply<Prepared>& outcome) {
    std::vector<OneShotSender<TaskReply<Prepared>>> waiting;
    {
        std::lock_guard lock(p.mutex);
        waiting = std::exchange(p.waiting, {});
        p.running = false;
    }
    // Sent after the lock is released, so that nothing a send sets off runs while the mutex is
    // held.
    for (auto& w : waiting) (void)w.send(outcome);
}

OneShotReceiver<TaskReply<Prepared>> prepared_model(desktop::App app,
                                                    std::filesystem::path models_dir) {
    auto [tx, rx] = oneshot<TaskReply<Prepared>>();
    ModelPreparation& p = model_preparation();
    {
        std::lock_guard lock(p.mutex);
        // The sender is queued before running is looked at, so the caller that starts the thread
        // is answered in the same way as those that only wait. With three calls at once, one
        // thread starts and answers three senders.
        p.waiting.push_back(std::move(tx));
        if (p.running) return std::move(rx);
        // Set before the lock is released; otherwise a second caller could get in and start
        // another preparation.
        p.running = true;
    }
    auto thread = spawn_thread("tavro-model-prep", [&p, app, models_dir] {
        TaskReply<Prepared> outcome = std::unexpected(std::string("no outcome"));
        try {
            outcome = prepare_transcriber(app, models_dir);
        } catch (const PanicUnwind& e) {
            outcome = std::unexpected(e.info.description());
        } catch (const std::exception& e) {
            outcome = std::unexpected(std::string(e.what()));
        }
        answer_waiting(p, outcome);
    });
    // With no thread, nobody else would answer the queue or clear running, and later calls would
    // wait forever. Answering here also fills this call's own receiver, and lets the next call try
    // again.
    if (!thread) {
        answer_waiting(p, std::unexpected(fmt::format("model thread: {}", thread.error())));
    } else {
        thread->detach();
    }
    return std::move(rx);
}

}  // namespace

// Blocks until the model is ready and reports progress through app on the way, which is why
// prepared_model calls it on a separate thread.
Prepared prepare_transcriber(desktop::App app, const std::filesystem::path& models_dir) {
    auto loaded = dovra::prepare_model(models_dir, [&app](std::uint64_t done, std::uint64_t total) {
        emit_model_progress(app, done, total);
    });
    if (!loaded) return std::unexpected(CommandError::internal("model: " + loaded.error().text()));
    return std::move(*loaded);
}

std::expected<Json, CommandError> transcribe_note(std::vector<std::uint8_t> bytes,
                                                  std::optional<std::string> language,
                                                  std::shared_ptr<const dovra::Transcriber> t) {
    auto result = dovra::transcribe_note(bytes, language, *t);
    // Gives up this run's share of the model as soon as the speech work is over; nothing below
    // needs it.
    t.reset();
    if (!result) {
        dovra::TranscribeError& e = result.error();
        switch (e.kind) {
            case dovra::TranscribeError::Kind::Codec:
                return std::unexpected(
                    CommandError::from_voice(sylde::VoiceError::codec(std::move(e.detail))));
            case dovra::TranscribeError::Kind::LanguageRefused:
                return std::unexpected(
                    CommandError::internal("transcribe task failed: " + e.detail));
            // Leaves the switch for the return below, the one that reads e.speech instead of
            // e.detail.
            case dovra::TranscribeError::Kind::Speech:
                break;
        }
        return std::unexpected(CommandError::internal("transcribe: " + e.speech->text()));
    }
    Json out = Json::object();
    out["text"] = std::move(result->text);
    out["language"] = std::move(result->language);
    return out;
}

Task<std::expected<Json, CommandError>> voice_note_transcribe(desktop::App app,
                                                              std::shared_ptr<VoiceNotes> notes,
                                                              std::optional<std::string> language) {
    // The bytes are copied in a scope of their own, so the note's lock is released before the
    // first co_await and the note stays in place for another run.
    std::vector<std::uint8_t> bytes;
    {
        auto note = notes->note.lock();
        if (note.poisoned())
            co_return std::unexpected(CommandError::internal("note lock poisoned"));
        if (!*note) {
            co_return std::unexpected(CommandError::internal("no finished note to transcribe"));
        }
        bytes = (*note)->bytes;
    }
    std::shared_ptr<const dovra::Transcriber> transcriber;
    {
        auto slot = notes->transcriber.lock();
        if (slot.poisoned()) {
            co_return std::unexpected(CommandError::internal("transcriber lock poisoned"));
        }
        transcriber = *slot;
    }
    // Empty until a preparation has succeeded. Later runs find the model in the slot and go
    // straight to the blocking pool.
    if (!transcriber) {
        auto data = desktop::data_dir();
        if (!data) {
            co_return std::unexpected(CommandError::internal(
                "app data dir: neither XDG_DATA_HOME nor HOME gives a data directory"));
        }
        std::filesystem::path models_dir = *data / std::string(context::kIdentifier) / "models";
        auto job = prepared_model(app, models_dir);
        // The answer has three layers, unwrapped in turn: no value if the sender went away
        // unanswered, an outer error if the thread failed to start or threw, and an inner one if
        // the model could not be prepared.
        std::optional<TaskReply<Prepared>> done = co_await async_recv(job);
        if (!done)
            co_return std::unexpected(CommandError::internal("model task failed: cancelled"));
        if (!*done) {
            co_return std::unexpected(
                CommandError::internal("model task failed: " + done->error()));
        }
        Prepared& prepared = **done;
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        transcriber = std::move(*prepared);
        // The slot is locked afresh because no lock is held across the wait. Callers that waited
        // on the same preparation store the same shared model.
        auto slot = notes->transcriber.lock();
        if (slot.poisoned()) {
            co_return std::unexpected(CommandError::internal("transcriber lock poisoned"));
        }
        *slot = transcriber;
    }
    using Answer = std::expected<Json, CommandError>;
    // Calling this closure moves its captures out, so it can be run only once, as the pool helper
    // does.
    auto job = transcribe_on_blocking_pool<Answer>(
        [bytes = std::move(bytes), language = std::move(language),
         transcriber = std::move(transcriber)]() mutable {
            return transcribe_note(std::move(bytes), std::move(language), std::move(transcriber));
        });
    std::optional<TaskReply<Answer>> done = co_await async_recv(job);
    if (!done)
        co_return std::unexpected(CommandError::internal("transcribe task failed: cancelled"));
    if (!*done) {
        co_return std::unexpected(
            CommandError::internal("transcribe task failed: " + done->error()));
    }
    // The inner result may still be a transcription error; it goes to the caller unchanged.
    co_return std::move(**done);
}

// The argument descriptors stand in the order of the coroutine's parameters: app, notes, language.
void add_voice_note_transcribe_command(std::vector<CommandSpec>& t) {
    t.push_back(command("voice_note_transcribe", Runs::Task, voice_note_transcribe, arg::App{},
                        arg::State<VoiceNotes>{"state"}, arg::OptionalText{"language"}));
}

}  // namespace tavro::voice
