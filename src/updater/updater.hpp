#pragma once
// The signed updater: checks the update manifest, downloads the release for
// this platform, verifies its minisign signature with the public key built
// into the program, and only then replaces the installed executable.
//
// Manifest (JSON at the endpoint):
//   {"version": "1.2.3", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig
//    file>"}}}
// The signature's trusted comment must carry the tokens "version:<v>" and
// "platform:<p>" naming the manifest's version and platform, so an older
// signed file cannot be offered under a newer version number.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Config {
  std::string endpoint;              // HTTPS URL of the manifest
  std::string public_key;            // Base64 of a minisign public-key file
  std::string current_version;       // the running version, semantic
  std::filesystem::path executable;  // the installed file an update replaces
  std::string platform = std::string(kPlatform);
  std::uint64_t max_download_bytes = 256ull << 20;
  std::chrono::milliseconds check_timeout{15000};
  // Plain HTTP to 127.0.0.1 / ::1 / localhost: a seam for tests, which serve
  // updates from a loopback server. The application never sets it (nor
  // does anything read it from the environment outside test builds).
  bool allow_loopback_http = false;
};

// Builds made with VANTREL_UPDATER_TEST_SEAMS only: VANTREL_UPDATER_ENDPOINT and
// VANTREL_UPDATER_PUBKEY from the environment replace the configured ones and loopback HTTP is
// allowed. Does nothing in release builds.
void apply_test_overrides(Config& config);
// Whether this build was made with the test seams.
bool test_seams_enabled();

struct Update {
  std::string version;
  std::string notes;
  std::uint32_t handle = 0;
};

struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started: when the server says
  std::uint64_t chunk_length = 0;               // progress: bytes in this piece
};
using EventSink = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(Config config);

  // Reads the manifest. A strictly newer version gives the update (its handle
  // stays open until `close`), an equal or older one gives nothing.
  std::expected<std::optional<Update>, std::string> check();

  // Downloads, verifies and installs the update behind `handle`. Nothing at
  // the executable's path is touched unless the signature verifies.
  std::expected<void, std::string> download_and_install(std::uint32_t handle,
                                                        const EventSink& on_event);

  // Forgets a handle; false when it was not open.
  bool close(std::uint32_t handle);

 private:
  struct Pending {
    std::string version;
    std::string url;
    std::string signature;
  };
  Config config_;
  std::mutex mutex_;
  std::map<std::uint32_t, Pending> handles_;
  std::uint32_t next_handle_ = 1;
};

// ---- Building blocks, public for the tests and for the shell's use. ----

// Semantic versions: major.minor.patch[-pre][+build]; nullopt when invalid.
// Returns <0, 0, >0 like strcmp.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct PublicKey {
  std::uint8_t key_id[8];
  std::uint8_t key[32];
};
// `base64_file` is Base64 of the whole public-key file (as built in).
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Verifies `data` against the text of a .minisig file as minisign does and
// returns the trusted comment.
std::expected<std::string, std::string> verify_signature(std::string_view data,
                                                         std::string_view minisig,
                                                         const PublicKey& key);

// The trusted comment names `version` and `platform` ("version:<v>" and
// "platform:<p>" among its whitespace-separated tokens).
bool trusted_comment_binds(std::string_view comment, std::string_view version,
                           std::string_view platform);

// Writes `data` beside `target` with the target's mode, syncs it, and
// renames it over the target.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view data);

}  // namespace vantrel::updater
