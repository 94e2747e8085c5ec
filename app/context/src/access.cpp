/*
 * Turns capabilities into per-command grant tables once, then answers each plug-in call from those
 * tables. resolve_access walks the capabilities, expands every reference through Expander and
 * files the resulting grants under keys such as "plugin:window|close", keeping scopes aside under
 * numeric ids or under the plug-in's name. check_plugin_call looks the sent name up in the
 * finished tables, denied before allowed, and compares the caller's labels and origin with each
 * grant by LabelPattern. Results point into their inputs instead of copying them: expanded
 * permissions into the manifest table, granted calls into the ResolvedAccess, so those must
 * outlive the results and stay unchanged meanwhile.
 */
#include "tavro/context/access.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"

namespace tavro::context {

// Cuts the pattern at its stars and keeps only non-empty runs, so neighbouring stars act as one:
// "a**b" gives the pieces "a" and "b". "panel-*" gives the single piece "panel-" with
// trailing_star_ set. The two flags are needed because the pieces alone no longer tell whether an
// end of the pattern was open.
LabelPattern::LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {
    std::string_view rest = pattern_;
    leading_star_ = !rest.empty() && rest.front() == '*';
    trailing_star_ = !rest.empty() && rest.back() == '*';
    while (!rest.empty()) {
        const auto star = rest.find('*');
        // A star at position 0 has no literal before it. When no star is left, star is npos and
        // substr takes the whole remainder, after which the loop must stop.
        if (star != 0) pieces_.emplace_back(rest.substr(0, star));
        if (star == std::string_view::npos) break;
        rest.remove_prefix(star + 1);
    }
}

// Consumes the text from both ends first and then searches the middle, so the cost stays low and
// no backtracking is needed.
bool LabelPattern::matches(std::string_view text) const {
    // No pieces means the pattern was either empty, which matches only empty text, or made of
    // stars alone, which matches everything.
    if (pieces_.empty()) return leading_star_ || text.empty();
    std::size_t first = 0;
    std::size_t last = pieces_.size();
    // Anchor the first literal run at the start and the last one at the end.
    if (!leading_star_) {
        if (text.substr(0, pieces_.front().size()) != pieces_.front()) return false;
        text.remove_prefix(pieces_.front().size());
        ++first;
        // One piece and no star at either end is a plain name, so nothing may remain: "main"
        // rejects "main2" here.
        if (first == pieces_.size() && !trailing_star_) return text.empty();
    }
    if (!trailing_star_ && first < last) {
        const auto& tail = pieces_.back();
        // The tail is tested against what the head left over, so the two can't share characters:
        // "a*a" rejects "a", because after the head is removed no text is left for the tail.
        if (text.size() < tail.size() || text.substr(text.size() - tail.size()) != tail)
            return false;
        text.remove_suffix(tail.size());
        --last;
    }
    // Runs between stars match greedily from the left.
    for (std::size_t i = first; i < last; ++i) {
        // Taking the earliest hit leaves the longest remainder for the later pieces, so if any
        // placement of the runs works, this one does.
        const auto at = text.find(pieces_[i]);
        if (at == std::string_view::npos) return false;
        text.remove_prefix(at + pieces_[i].size());
    }
    return true;
}

// Both keys are written even for empty lists, which become [] and not null; the ordered JSON type
// keeps "allow" before "deny".
ScopeValue ScopeValues::to_json() const {
    auto out = ScopeValue::object();
    out["allow"] = ScopeValue(allow);
    out["deny"] = ScopeValue(deny);
    return out;
}

// Returns a view into the argument, which must outlive it. A key without the "core:" prefix, such
// as "opener", comes back unchanged.
std::string_view plugin_name_of(std::string_view plugin_key) {
    constexpr std::string_view core = "core:";
    if (plugin_key.substr(0, core.size()) == core) return plugin_key.substr(core.size());
    return plugin_key;
}

namespace {

// Depth-first expansion of one reference. The three methods call each other: reference splits the
// text, identifier looks the name up, set walks the members and comes back to one of the other
// two. After an error the state is left half finished, so an instance serves one expansion.
struct Expander {
    const ManifestTable& manifests;
    std::vector<ExpandedPermission> out;
    std::set<std::pair<std::string, std::string>> seen_permissions;
    std::set<std::pair<std::string, std::string>> active_sets;  // guards against cycles

    std::expected<void, std::string> reference(std::string_view ref) {
        // The last colon is used because keys may contain one themselves:
        // "core:window:allow-close" splits into "core:window" and "allow-close". Text with no
        // colon, or with nothing on one side of it, is refused.
        const auto colon = ref.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size())
            return std::unexpected(fmt::format("malformed permission reference {}", ref));
        return identifier(ref.substr(0, colon), ref.substr(colon + 1));
    }

    // The lookup order decides when names clash: "default" can't reach a named set or permission
    // of that name, and a named set hides a permission with the same identifier.
    std::expected<void, std::string> identifier(std::string_view key, std::string_view id) {
        const auto m = manifests.find(std::string(key));
        if (m == manifests.end()) return std::unexpected(fmt::format("unknown plug-in {}", key));
        const PluginManifest& manifest = m->second;
        if (id == "default") return set(key, manifest, manifest.default_set);
        if (const auto s = manifest.named_sets.find(std::string(id));
            s != manifest.named_sets.end())
            return set(key, manifest, s->second);
        const auto p = manifest.permissions.find(std::string(id));
        if (p == manifest.permissions.end())
            return std::unexpected(fmt::format("unknown permission {}:{}", key, id));
        // A permission reached again through another set is skipped without an error, which keeps
        // the position of its first appearance. The stored pointer refers to the map's own
        // element.
        if (seen_permissions.emplace(std::string(key), std::string(id)).second)
            out.push_back({std::string(key), &p->second});
        return {};
    }

    std::expected<void, std::string> set(std::string_view key, const PluginManifest&,
                                         const PluginPermissionSet& s) {
        // The mark stays only while this set is being expanded, so active_sets holds the path from
        // the first set to the current one. Two sets may therefore share a member set; only a set
        // met again inside itself is an error.
        auto mark = std::make_pair(std::string(key), s.identifier);
        if (!active_sets.insert(mark).second)
            return std::unexpected(
                fmt::format("permission set {}:{} contains itself", key, s.identifier));
        for (const auto& member : s.members) {
            // A bare member name belongs to the plug-in of the enclosing set; one with a colon is
            // a full reference and may lead to another plug-in.
            auto r =
                member.find(':') == std::string::npos ? identifier(key, member) : reference(member);
            if (!r) return r;
        }
        active_sets.erase(mark);
        return {};
    }
};

// An empty list matches nothing, so a grant without webview patterns depends on its window
// patterns alone.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const LabelPattern& p) { return p.matches(label); });
}

// The origin must fit first, and the two kinds exclude each other: a local grant never serves a
// remote page, and a remote grant never serves the application's own. After that, one matching
// label is enough, be it the webview's or the window's.
bool grant_matches(const CommandGrant& grant, const CallSite& caller) {
    if (grant.origin.local) {
        if (!caller.local_origin) return false;
    } else {
        if (caller.local_origin || !grant.origin.remote_url ||
            !grant.origin.remote_url->matches(caller.origin_url))
            return false;
    }
    return any_matches(grant.webviews, caller.webview_label) ||
           any_matches(grant.windows, caller.window_label);
}

// Reads scope entries of the form {"url": "mailto:*"}. An entry of another shape matches no URL,
// so it has no effect in either list.
bool scope_value_matches(const ScopeValue& value, std::string_view url) {
    if (!value.is_object()) return false;
    const auto it = value.find("url");
    if (it == value.end() || !it->is_string()) return false;
    return LabelPattern(it->get<std::string>()).matches(url);
}

}  // namespace

// Each call starts with empty sets, so duplicates are dropped within one reference but not between
// two references.
std::expected<std::vector<ExpandedPermission>, std::string> expand_reference(
    const ManifestTable& manifests, std::string_view reference) {
    Expander e{manifests, {}, {}, {}};
    TAVRO_TRY_VOID(e.reference(reference));
    return std::move(e.out);
}

Capability application_capability() {
    Capability c;
    c.identifier = "application";
    c.description = "The application's own pages in the main, panel and voice overlay windows";
    c.local = true;
    c.windows = {"main", "panel-*", "voice-overlay"};
    c.permissions = {"core:default", "deep-link:default", "opener:default", "snap-layout:default",
                     "core:event:default"};
    // These identifiers are bare, so the plug-in key is put in front of each to form a reference
    // such as "core:window:allow-center".
    for (const char* id :
         {"allow-center", "allow-close", "allow-destroy", "allow-minimize", "allow-set-decorations",
          "allow-set-fullscreen", "allow-set-position", "allow-set-shadow", "allow-set-size",
          "allow-show", "allow-start-dragging", "allow-toggle-maximize", "allow-current-monitor",
          "allow-is-fullscreen", "allow-is-maximized", "allow-outer-position"})
        c.permissions.push_back(std::string("core:window:") + id);
    return c;
}

Capability watch_window_capability() {
    Capability c;
    c.identifier = "watch-window";
    c.description = "A screen share's window names itself after the sharer";
    c.local = true;
    // A label such as "panel-watch__7" also fits the pattern "panel-*", so when both capabilities
    // are resolved such a window has the grants of both.
    c.windows = {"panel-watch__*"};
    c.permissions = {"core:window:allow-set-title"};
    return c;
}

std::expected<ResolvedAccess, std::string> resolve_access(
    const ManifestTable& manifests, std::span<const Capability> capabilities) {
    ResolvedAccess access;
    // Ids are unique across all capabilities of this run, because command_scopes is one map shared
    // by them.
    std::uint64_t next_scope_id = 1;
    for (const auto& capability : capabilities) {
        CommandGrant model;
        model.origin.local = capability.local;
        for (const auto& w : capability.windows) model.windows.emplace_back(w);
        for (const auto& w : capability.webviews) model.webviews.emplace_back(w);

        // A local capability has one origin, a remote one has an origin per URL pattern. With no
        // URL patterns the list is empty, and the commands below get table entries without grants,
        // which check_plugin_call treats as not allowed.
        std::vector<GrantOrigin> origins;
        if (capability.local) {
            origins.push_back(GrantOrigin{true, std::nullopt});
        } else {
            for (const auto& url : capability.remote_urls)
                origins.push_back(GrantOrigin{false, LabelPattern(url)});
        }

        for (const auto& reference : capability.permissions) {
            TAVRO_TRY(auto expanded, expand_reference(manifests, reference));
            for (const auto& [key, permission] : expanded) {
                const std::string plugin(plugin_name_of(key));
                // Lists that are present but empty count as no scope, so they use up no id.
                const bool has_scope =
                    (permission->scope_allow && !permission->scope_allow->empty()) ||
                    (permission->scope_deny && !permission->scope_deny->empty());
                const bool has_commands =
                    !permission->allowed_commands.empty() || !permission->denied_commands.empty();
                ScopeValues scope;
                if (permission->scope_allow) scope.allow = *permission->scope_allow;
                if (permission->scope_deny) scope.deny = *permission->scope_deny;
                // A permission that names no command has nothing to attach its scope to, so the
                // values go to the plug-in as a whole. They are keyed by plug-in name alone and
                // add up over all capabilities, whichever windows those cover.
                if (!has_commands) {
                    if (has_scope) {
                        auto& global = access.global_scopes[plugin];
                        global.allow.insert(global.allow.end(), scope.allow.begin(),
                                            scope.allow.end());
                        global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
                    }
                    continue;
                }
                std::optional<std::uint64_t> scope_id;
                if (has_scope) {
                    // One id serves every grant made from this permission: two commands under
                    // three remote URLs give six grants that share it. The scope is moved away
                    // here and must not be read afterwards.
                    scope_id = next_scope_id++;
                    access.command_scopes.emplace(*scope_id, std::move(scope));
                }
                const auto add = [&](CommandTable& table,
                                     const std::vector<std::string>& commands) {
                    for (const auto& command : commands) {
                        auto& grants = table["plugin:" + plugin + "|" + command];
                        for (const auto& origin : origins) {
                            CommandGrant grant = model;
                            grant.origin = origin;
                            grant.scope_id = scope_id;
                            grants.push_back(std::move(grant));
                        }
                    }
                };
                add(access.allowed, permission->allowed_commands);
                add(access.denied, permission->denied_commands);
            }
        }
    }
    return access;
}

// Splits at the first bar, so a later bar would stay in the command: "plugin:window|close" gives
// "window" and "close". Both parts are views into the given name.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto bar = name.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

std::expected<GrantedCall, std::string> check_plugin_call(const ResolvedAccess& access,
                                                          std::string_view command,
                                                          const CallSite& caller) {
    const auto refuse = [&] {
        return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
    };
    const auto parsed = parse_plugin_command(command);
    if (!parsed) return refuse();
    // Denials come first, so a single matching one outweighs any number of allowed grants. A
    // denied entry whose grants fit other windows or origins doesn't affect this caller.
    if (const auto d = access.denied.find(command); d != access.denied.end()) {
        for (const auto& grant : d->second)
            if (grant_matches(grant, caller)) return refuse();
    }
    const auto a = access.allowed.find(command);
    if (a == access.allowed.end()) return refuse();

    GrantedCall granted;
    for (const auto& grant : a->second) {
        if (!grant_matches(grant, caller)) continue;
        // Collects every matching grant and doesn't stop at the first, since each may bring its
        // own scope to the plug-in.
        granted.grants.push_back(&grant);
        if (grant.scope_id) {
            if (const auto s = access.command_scopes.find(*grant.scope_id);
                s != access.command_scopes.end())
                granted.command_scopes.push_back(&s->second);
        }
    }
    // The command may be in the table for other windows or origins only; that ends in the same
    // refusal as an unknown command.
    if (granted.grants.empty()) return refuse();
    if (const auto g = access.global_scopes.find(parsed->plugin); g != access.global_scopes.end())
        granted.global_scope = &g->second;
    return granted;
}

// Refuses by default: a missing scope, a matching deny entry and the lack of a matching allow
// entry all end in the same error. Deny entries are read first, so they win over an allow entry
// that fits the same URL.
std::expected<void, std::string> check_open_url(const ScopeValues* scope, std::string_view url) {
    const auto refuse = [&] {
        return std::unexpected(fmt::format("Not allowed to open url {}", url));
    };
    if (scope == nullptr) return refuse();
    for (const auto& v : scope->deny)
        if (scope_value_matches(v, url)) return refuse();
    for (const auto& v : scope->allow)
        if (scope_value_matches(v, url)) return {};
    return refuse();
}

}  // namespace tavro::context
