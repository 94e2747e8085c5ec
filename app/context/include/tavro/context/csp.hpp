#pragma once
// The content security policy of the web UI: the configured policy text and the
// per-response page policy that adds the build-time script hashes to it.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::context {

// One hash source of the policy ("'sha256-...'"), computed when the program is built.
struct CspHash {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string_view source;
};

// Hosts of the policy. The defaults are the product's build-time configuration;
// only their roles and places in the policy are fixed.
struct CspHosts {
    // The service: every subdomain (img-src, media-src) and its named hosts.
    std::string service_wildcard = "https://*.tavro.app";
    std::string service_api = "https://api.tavro.app";
    std::string service_realtime = "wss://rt.tavro.app";
    std::string service_voice = "wss://voice.tavro.app";
    std::string service_media = "https://media.tavro.app";
    std::string service_avatars = "https://avatars.tavro.app";
    std::string service_games = "https://games.tavro.app";
    std::string service_cdn = "https://cdn.tavro.app";
    // The payment provider.
    std::string payment_script = "https://js.stripe.com";
    std::string payment_hooks = "https://hooks.stripe.com";
    std::string payment_network = "https://m.stripe.network";
    std::string payment_api = "https://api.stripe.com";
    std::string payment_reporting = "https://r.stripe.com";
    // Every subdomain of the object-storage provider.
    std::string object_storage_wildcard = "https://*.r2.cloudflarestorage.com";
    // The GIF service's static host and the network speed-test host.
    std::string gif_static = "https://media.tenor.com";
    std::string speed_test = "https://speed.cloudflare.com";
    // The web view layer's asset and IPC schemes, bare and in their HTTP loopback form.
    std::string asset_scheme = "asset:";
    std::string asset_loopback = "http://asset.localhost";
    std::string ipc_scheme = "ipc:";
    std::string ipc_loopback = "http://ipc.localhost";
    // Development servers on the local machine.
    std::string dev_api_a = "http://localhost:4010";
    std::string dev_api_b = "http://localhost:4020";
    std::string dev_server_ws = "ws://localhost:1420";

    // The defaults with the service's hosts under another domain
    // ("https://*.<domain>", "https://api.<domain>", "wss://rt.<domain>", ...).
    static CspHosts for_service_domain(std::string_view domain);
};

// The service domain chosen when the program was built (CMake TAVRO_SERVICE_DOMAIN).
std::string_view configured_service_domain();
// The hosts of the built program: the defaults under the configured domain.
CspHosts configured_csp_hosts();

// The configured policy text: 8 directives joined by "; " (39 sources).
std::string build_policy_text(const CspHosts& hosts = configured_csp_hosts());

// A parsed policy: directives in the order they appear, each with its sources.
class CspDirectives {
  public:
    // Splits at ";", trims each piece, splits it at spaces: name first, then sources.
    static CspDirectives parse(std::string_view policy);

    const std::vector<std::string>* find(std::string_view name) const;
    // The directive's sources, appended empty at the end when the policy lacks it.
    std::vector<std::string>& get_or_insert(std::string_view name);
    const std::vector<std::pair<std::string, std::vector<std::string>>>& directives() const {
        return directives_;
    }
    // Name, a space and the sources joined by spaces; directives joined by "; ".
    std::string to_string() const;

  private:
    std::vector<std::pair<std::string, std::vector<std::string>>> directives_;
};

// The "Content-Security-Policy" value for one HTML response: the policy with
// "'self'" (unless present) and the hashes of each kind appended to "script-src"
// and "style-src"; a directive whose kind has no hash stays as configured.
std::string page_policy(std::string_view policy, std::span<const CspHash> hashes);

}  // namespace tavro::context
