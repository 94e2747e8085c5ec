#pragma once
// A concurrent map keyed by a Vulkan handle: 16 shards, each a reader/writer lock over
// its own hash map. A looked-up entry stays locked (shared or exclusive) for as long as
// the reference to it lives; passes over every entry lock one shard at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::overlay::layer {

template <typename H>
std::uint64_t handle_key(H handle) {
    if constexpr (std::is_pointer_v<H>)
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    else
        return static_cast<std::uint64_t>(handle);
}

template <typename V>
class HandleMap {
    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::uint64_t, V> entries;
    };

  public:
    template <typename Lock, typename P>
    class Ref {
      public:
        Ref(Lock lock, P value) : lock_(std::move(lock)), value_(value) {}
        explicit operator bool() const { return value_ != nullptr; }
        P operator->() const { return value_; }
        auto& operator*() const { return *value_; }

      private:
        Lock lock_;
        P value_;
    };
    using ReadRef = Ref<std::shared_lock<std::shared_mutex>, const V*>;
    using WriteRef = Ref<std::unique_lock<std::shared_mutex>, V*>;

    ReadRef read(std::uint64_t key) {
        Shard& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.entries.find(key);
        const V* value = it == s.entries.end() ? nullptr : &it->second;
        return ReadRef(std::move(lock), value);
    }

    WriteRef write(std::uint64_t key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.entries.find(key);
        V* value = it == s.entries.end() ? nullptr : &it->second;
        return WriteRef(std::move(lock), value);
    }

    std::optional<V> get(std::uint64_t key) {
        auto ref = read(key);
        if (!ref) return std::nullopt;
        return *ref;
    }

    // Inserts or replaces; the replaced value is handed back (destroyed outside the lock).
    std::optional<V> insert(std::uint64_t key, V value) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.entries.try_emplace(key, std::move(value));
        if (inserted) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    std::optional<V> remove(std::uint64_t key) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.entries.find(key);
        if (it == s.entries.end()) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        s.entries.erase(it);
        return old;
    }

    void remove_if(const std::function<bool(const V&)>& pred) {
        for (Shard& s : shards_) {
            std::unique_lock lock(s.mutex);
            std::erase_if(s.entries, [&](const auto& kv) { return pred(kv.second); });
        }
    }

    std::size_t size() {
        std::size_t n = 0;
        for (Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.entries.size();
        }
        return n;
    }

    // Every key, one shard locked at a time.
    std::vector<std::uint64_t> keys() {
        std::vector<std::uint64_t> out;
        for (Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& kv : s.entries) out.push_back(kv.first);
        }
        return out;
    }

    // The key of the only entry, when there is exactly one.
    std::optional<std::uint64_t> only_key() {
        std::optional<std::uint64_t> found;
        std::size_t n = 0;
        for (Shard& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.entries.size();
            if (!s.entries.empty()) found = s.entries.begin()->first;
        }
        if (n != 1) return std::nullopt;
        return found;
    }

  private:
    Shard& shard(std::uint64_t key) {
        return shards_[static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 60)];
    }

    std::array<Shard, 16> shards_;
};

}  // namespace tavro::overlay::layer
