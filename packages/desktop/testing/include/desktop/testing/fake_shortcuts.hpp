#pragma once
// A key grabber for headless tests: grabs are records, the test presses and releases
// grabbed shortcuts (the handlers run on the pressing thread), and can make the next
// grabs of a shortcut fail as another program holding it would.

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/shortcut.hpp"

namespace tavro::desktop::global_shortcut {

class FakeGrabber {
  public:
    struct Shared {
        std::mutex mutex;
        std::vector<Shortcut> grabbed;  // in grab order
        std::vector<Shortcut> taken;    // held by "another program": grabs fail
        std::vector<std::string> log;   // "grab X", "ungrab X"
        KeyGrabber::Deliver deliver;
    };

    FakeGrabber() : shared_(std::make_shared<Shared>()) {}

    // The factory for global_shortcut::init.
    GrabberFactory factory() const {
        return [shared = shared_](KeyGrabber::Deliver deliver) -> std::unique_ptr<KeyGrabber> {
            {
                std::lock_guard lock(shared->mutex);
                shared->deliver = std::move(deliver);
            }
            return std::make_unique<Grabber>(shared);
        };
    }

    std::vector<Shortcut> grabbed() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->grabbed;
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->log;
    }
    void take(Shortcut s) {
        std::lock_guard lock(shared_->mutex);
        shared_->taken.push_back(std::move(s));
    }
    // A press or release of a grabbed shortcut; false when it is not grabbed.
    bool press(const Shortcut& s) { return send(s, ShortcutState::Pressed); }
    bool release(const Shortcut& s) { return send(s, ShortcutState::Released); }

  private:
    class Grabber : public KeyGrabber {
      public:
        explicit Grabber(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        std::expected<void, std::string> grab(const Shortcut& shortcut) override {
            std::lock_guard lock(s_->mutex);
            if (std::find(s_->taken.begin(), s_->taken.end(), shortcut) != s_->taken.end())
                return std::unexpected(shortcut.text() + " is taken by another program");
            s_->grabbed.push_back(shortcut);
            s_->log.push_back("grab " + shortcut.text());
            return {};
        }
        std::expected<void, std::string> ungrab(const Shortcut& shortcut) override {
            std::lock_guard lock(s_->mutex);
            auto it = std::find(s_->grabbed.begin(), s_->grabbed.end(), shortcut);
            if (it == s_->grabbed.end())
                return std::unexpected(shortcut.text() + " is not grabbed");
            s_->grabbed.erase(it);
            s_->log.push_back("ungrab " + shortcut.text());
            return {};
        }

      private:
        std::shared_ptr<Shared> s_;
    };

    bool send(const Shortcut& s, ShortcutState state) {
        KeyGrabber::Deliver deliver;
        {
            std::lock_guard lock(shared_->mutex);
            if (std::find(shared_->grabbed.begin(), shared_->grabbed.end(), s) ==
                shared_->grabbed.end())
                return false;
            deliver = shared_->deliver;
        }
        deliver(s, state);
        return true;
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace tavro::desktop::global_shortcut
