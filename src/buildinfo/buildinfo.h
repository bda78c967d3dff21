// Settings fixed when the executable is built: the version and everything
// that depends on the service operator's infrastructure (where the endpoint
// list is published and the key that opens it, fallback panel hosts, the
// default DNS relay, the signing fingerprint, the connectivity-check URL).
//
// The values come from CMake cache variables (VQ_VERSION, VQ_ENDPOINT_SOURCES,
// VQ_ENDPOINT_KEY, VQ_FALLBACK_SPEC, VQ_RELAY_SPEC, VQ_SIGN_FINGERPRINT,
// VQ_CONNECTIVITY_URL, and the sandbox-only VQ_TRUSTED_CA_FILE and
// VQ_PROBE_PROVIDERS) through a source file generated at configure time.
// Read by the process entry, the start-up sequence, the panel client, the
// endpoint resolver and the diagnostic report.
//
// kEndpointKey and the relay's user name and password are secrets: never log
// them, show them or write them to a report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::buildinfo {

// Dotted version text, e.g. "0.6.4".
extern const std::string_view kVersion;
// Comma-separated HTTPS URLs of the published endpoint file.
extern const std::string_view kEndpointSources;
// Base64 of the 32-byte key that opens the endpoint file. Secret.
extern const std::string_view kEndpointKey;
// Comma-separated HTTPS origins used when no endpoint list can be had.
extern const std::string_view kFallbackSpec;
// "server:port|dns" or "server:port:user:pass|dns". User and pass are secret.
extern const std::string_view kRelaySpec;
// Hexadecimal signing fingerprint; may be empty.
extern const std::string_view kSignFingerprint;
// Plain-HTTP URL that the core fetches for node delay tests.
extern const std::string_view kConnectivityCheckURL;

// True for a deployment build (-DVQ_DEPLOYMENT=ON).
extern const bool kDeployment;
// The raw sandbox-only settings; read them through TrustedCAFile() and
// ProbeProviders(), which a deployment build ignores.
extern const std::string_view kTrustedCAFileSetting;
extern const std::string_view kProbeProvidersSetting;

// A PEM file of one more CA for the HTTP client to trust besides the
// system's (the local sandbox's CA); empty in a deployment build, which
// trusts the system's CAs only. Certificate checks stay on either way.
std::string_view TrustedCAFile();
// The exit-address providers that replace the product's IP-echo services,
// as "shape=url" pieces separated by commas (netcheck::ProvidersFromSetting);
// empty in a deployment build.
std::string_view ProbeProviders();
// The same rule for any build: the setting, or "" when deployment is true.
std::string_view SandboxOnly(std::string_view setting, bool deployment);

// A SOCKS5 relay that reaches a DNS server for the user.
struct DNSRelayInfo {
  std::string Server;  // the relay's address
  int Port = 0;        // its SOCKS5 port
  std::string User;    // SOCKS5 user name; may be empty. Secret.
  std::string Pass;    // SOCKS5 password; may be empty. Secret.
  std::string DNS;     // nameserver the relay reaches, host:port

  friend bool operator==(const DNSRelayInfo&, const DNSRelayInfo&) = default;
};

// Splits at commas, trims white space from each piece and drops empty
// pieces. An empty text gives an empty list.
std::vector<std::string> SplitClean(std::string_view s);

// The endpoint file URLs.
std::vector<std::string> Sources();
// The fallback panel origins.
std::vector<std::string> FallbackHosts();
// True when the build carries an endpoint key and at least one source.
bool Configured();
// The default relay, or nullopt when kRelaySpec is empty or malformed.
std::optional<DNSRelayInfo> Relay();

// The relay setting parser behind Relay().
std::optional<DNSRelayInfo> ParseRelay(std::string_view text);

}  // namespace velquora::buildinfo
