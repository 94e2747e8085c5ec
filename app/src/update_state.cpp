/*
 * Holds the staged update and the channel name, each behind its own mutex and poisoned flag. Once
 * poisoned, reads answer "not staged" and "stable", and writes are dropped.
 */
#include "tavro/update_state.hpp"

namespace tavro {

bool PendingUpdate::is_staged() const {
    std::lock_guard lock(mutex_);
    return !poisoned_ && staged_.has_value();
}

void PendingUpdate::stage(StagedUpdate update) {
    std::lock_guard lock(mutex_);
    if (!poisoned_) staged_ = std::move(update);
}

void PendingUpdate::poison_for_test() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

std::string UpdateChannel::get() const {
    std::lock_guard lock(mutex_);
    return poisoned_ ? std::string("stable") : name_;
}

bool UpdateChannel::set(std::string name, bool* changed) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    // Must come before the move below, which gives up name's text. A null pointer skips the
    // report.
    if (changed) *changed = name != name_;
    name_ = std::move(name);
    return true;
}

void UpdateChannel::poison_for_test() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

}  // namespace tavro
