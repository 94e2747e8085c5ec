#pragma once
// Plug-in permissions: the permission manifests of the framework's plug-ins and
// of "snap-layout", their expansion, the resolved per-window command tables and
// the check that every plug-in call passes.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::context {

using ScopeValue = nlohmann::ordered_json;

struct PluginPermission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;
    std::optional<std::string> description;
    std::optional<std::uint64_t> version;
    std::optional<std::vector<std::string>> platforms;
};

struct PluginPermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // declared order
};

struct PluginManifest {
    PluginPermissionSet default_set{"default", "", {}};
    std::map<std::string, PluginPermission> permissions;
    std::map<std::string, PluginPermissionSet> named_sets;
    std::optional<ScopeValue> global_scope_schema;
};

// Plug-in key ("core:window", "opener", ...) -> manifest, in byte-wise key order.
using ManifestTable = std::map<std::string, PluginManifest>;

// The name of the framework-version command of "core:app".
inline constexpr std::string_view kFrameworkVersionCommand = "desktop_version";

// The 14 manifests of this program.
ManifestTable build_manifest_table();

// One permission reached by expanding a reference.
struct ExpandedPermission {
    std::string plugin_key;
    const PluginPermission* permission = nullptr;
};

// Expands "key:identifier" (split at the last colon): "default" names the default
// set, then a named set, then a permission. Each permission appears once, in the
// order first reached. Unknown keys or identifiers are errors.
std::expected<std::vector<ExpandedPermission>, std::string> expand_reference(
    const ManifestTable& manifests, std::string_view reference);

// A window-label (or URL) glob: "*" matches any run of characters, "/" included;
// every other character matches itself, case-sensitively, over the whole text.
class LabelPattern {
  public:
    explicit LabelPattern(std::string pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return pattern_; }

  private:
    std::string pattern_;
    std::vector<std::string> pieces_;  // the literal runs between the stars
    bool leading_star_ = false;
    bool trailing_star_ = false;
};

// Which pages a grant serves: the application's own (local) or remote URLs.
struct GrantOrigin {
    bool local = true;
    std::optional<LabelPattern> remote_url;
};

struct CommandGrant {
    GrantOrigin origin;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct ScopeValues {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;

    // {"allow": [...], "deny": [...]}
    ScopeValue to_json() const;
};

// Key "plugin:" + plug-in + "|" + command.
using CommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct ResolvedAccess {
    CommandTable allowed;
    CommandTable denied;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues, std::less<>> global_scopes;  // plug-in name -> scope
};

// A grant set: the windows and pages it covers and the permissions it names.
struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;  // references, in order
};

// The one capability of this program: "main", "panel-*", "voice-overlay".
Capability application_capability();
// The watch windows of screen shares ("panel-watch__*") may also set their title.
Capability watch_window_capability();

// The name under which a manifest's commands are called: "core:window" -> "window".
std::string_view plugin_name_of(std::string_view plugin_key);

// Every reference of every capability expanded, one grant per (reference,
// permission, command), in capability order.
std::expected<ResolvedAccess, std::string> resolve_access(const ManifestTable& manifests,
                                                          std::span<const Capability> capabilities);

// "plugin:" + name + "|" + command split into its two parts; nothing for other names.
struct PluginCommand {
    std::string_view plugin;
    std::string_view command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Who is calling.
struct CallSite {
    std::string_view window_label;
    std::string_view webview_label;
    // True only for the application's own pages (the embedded UI's origin, top frame).
    bool local_origin = false;
    std::string_view origin_url;
};

// What a granted call carries to its plug-in.
struct GrantedCall {
    std::vector<const CommandGrant*> grants;
    std::vector<const ScopeValues*> command_scopes;
    const ScopeValues* global_scope = nullptr;  // the plug-in's, when it has one
};

// The check on a plug-in call: refused with "Command {} not allowed by ACL"
// (the name as sent) unless an allowed grant matches and no denied one does.
std::expected<GrantedCall, std::string> check_plugin_call(const ResolvedAccess& access,
                                                          std::string_view command,
                                                          const CallSite& caller);

// The opener's URL check against its scope: refused with "Not allowed to open url {}".
std::expected<void, std::string> check_open_url(const ScopeValues* scope, std::string_view url);

}  // namespace tavro::context
