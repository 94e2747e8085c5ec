#include "tavro/update_state.hpp"

namespace tavro {

bool PendingUpdate::is_staged() {
    auto g = staged_.lock();
    return !g.poisoned() && g->has_value();
}

std::string UpdateChannel::get() {
    auto g = name_.lock();
    return g.poisoned() ? std::string("stable") : *g;
}

}  // namespace tavro
