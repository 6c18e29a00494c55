/*
 * Checks a JSON manifest for a newer version, then downloads, verifies and installs that release.
 * `Updater::check` passes the endpoint through `check_url` and `fetch`, compares versions, and
 * files the release's URL and signature under a handle. `download_and_install` takes the handle
 * through key parsing, a second `check_url` and `fetch`, `verify_signature`,
 * `trusted_comment_binds` and last `replace_file`. That order matters: the downloaded bytes stay
 * in memory until both signatures and the comment's tokens have matched. Failures travel as text
 * in `std::expected`. `mutex_` covers the handle table and its counter, and is not held during
 * network or file work.
 */
#include "updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vantrel::updater {

namespace json = boost::json;

#ifdef VANTREL_UPDATER_TEST_SEAMS
constexpr bool kTestSeams = true;
#else
constexpr bool kTestSeams = false;
#endif

bool test_seams_enabled() {
  return kTestSeams;
}

// Has to run before the `Config` is handed to an `Updater`, which keeps its own. An environment
// variable that is set but empty counts as unset and leaves the configured value alone.
void apply_test_overrides(Config& config) {
#ifdef VANTREL_UPDATER_TEST_SEAMS
  if (const char* v = std::getenv("VANTREL_UPDATER_ENDPOINT"); v && *v) config.endpoint = v;
  if (const char* v = std::getenv("VANTREL_UPDATER_PUBKEY"); v && *v) config.public_key = v;
  config.allow_loopback_http = true;
#else
  (void)config;
#endif
}

namespace {

// 1,048,576 bytes. The manifest is held to this small cap, while the release itself is held to
// `Config::max_download_bytes`, 268,435,456 by default.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// The static local runs `sodium_init` once, even with several threads calling. A result of 1 means
// the library was already initialised, so only negative values count as failure.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Used for both layers of the minisign formats: the whole file is Base64 text, and its key or
// signature line is Base64 again. Whitespace is skipped. With no end pointer passed, any leftover
// characters after the Base64 text make the call fail instead of being ignored.
std::optional<std::string> base64_decode(std::string_view text) {
  // Decoding gives at most 3 bytes for 4 characters (56 characters become 42 bytes), so a buffer
  // of the text's own length is large enough; it is cut to `len` below.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Accepts LF and CR LF. A final line break adds no empty line: "a\r\nb\n" gives "a" and "b", while
// "a\n\n" gives "a" and "". The views point into `text`, so the caller must keep it alive.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Which URLs the updater may fetch: HTTPS, or plain HTTP to a loopback
// host when a test build allows it.
std::expected<bool, std::string> check_url(std::string_view url, const Config& config,
                                           std::string_view what) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::unexpected(fmt::format("The {} URL \"{}\" is not a valid URL", what, url));
  auto scheme = parsed->scheme();
  // The value becomes `plain_http` in `fetch`: false for HTTPS, true for loopback HTTP. It says
  // which protocol to use, not whether the URL was accepted; a refused URL is the error case.
  if (scheme == "https") return false;
  if (scheme == "http") {
    // `host()` carries no port, so a test server may listen on any port. An IPv6 address keeps its
    // brackets here.
    auto host = parsed->host();
    bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
    if (config.allow_loopback_http && loopback) return true;
    return std::unexpected(fmt::format(
        "The {} URL \"{}\" is not HTTPS; updates are only fetched over HTTPS", what, url));
  }
  return std::unexpected(fmt::format("The {} URL \"{}\" is not HTTPS", what, url));
}

// State shared between `fetch` and its curl callback for one transfer. `over_cap` lets `fetch`
// tell a transfer stopped for size from a network failure, and a null `sink` means no events, as
// for the manifest.
struct Fetch {
  std::string body;
  std::uint64_t cap = 0;
  bool over_cap = false;
  bool started = false;
  CURL* curl = nullptr;
  const EventSink* sink = nullptr;
};

// Curl's write callback. It reports `started` on the first piece, when the response headers are in
// and the length can be asked for, then one `progress` event for each non-empty piece it stores.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  size_t n = size * count;
  if (f->sink && !f->started) {
    f->started = true;
    // Curl reports -1 for an unknown length, in which case `content_length` stays empty.
    curl_off_t length = -1;
    curl_easy_getinfo(f->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    DownloadEvent e;
    e.kind = DownloadEvent::Kind::started;
    if (length >= 0) e.content_length = static_cast<std::uint64_t>(length);
    (*f->sink)(e);
  }
  // Checked before appending, so `body` never grows past `cap`. This also covers responses that
  // announce no length, where curl has nothing to compare up front.
  if (f->body.size() + n > f->cap) {
    f->over_cap = true;
    return 0;  // aborts the transfer
  }
  f->body.append(data, n);
  if (f->sink && n > 0) {
    DownloadEvent e;
    e.kind = DownloadEvent::Kind::progress;
    e.chunk_length = n;
    (*f->sink)(e);
  }
  return n;
}

// Does one blocking GET into memory and succeeds only on status 200. `plain_http` must be the
// value `check_url` gave for this same URL, since it picks the protocol for the first request and
// for redirects. `what` only names the item in error texts.
std::expected<std::string, std::string> fetch(const std::string& url, bool plain_http,
                                              std::uint64_t cap,
                                              std::optional<std::chrono::milliseconds> timeout,
                                              const EventSink* sink, std::string_view what) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("Could not start an HTTP client"));
  Fetch f;
  f.cap = cap;
  f.curl = curl.get();
  f.sink = sink;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A redirect never leaves HTTPS (nor the loopback test server).
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // "*" bypasses any proxy, so loopback requests reach the local server directly. The empty list
  // replaces a `no_proxy` setting from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, plain_http ? "*" : "");
  // Refuses an oversized file as soon as the server announces its length; `on_body` enforces the
  // same cap on the bytes that arrive.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // With a timeout, the whole transfer must end within it. The manifest check passes one, the
  // release download does not.
  if (timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  } else {
    // A download may take long, but not stall: under 1 byte/s for 60 s ends it.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Vantrel-Updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  CURLcode rc = curl_easy_perform(c);
  // Looked at before the general error, because a stop from `on_body` reaches `rc` only as a write
  // error, which would hide the real reason.
  if (f.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(fmt::format("The {} is larger than the limit of {} bytes", what, cap));
  if (rc != CURLE_OK)
    return std::unexpected(
        fmt::format("Could not fetch the {}: {}", what, error[0] ? error : curl_easy_strerror(rc)));
  // An HTTP error page is still a successful transfer to curl, so the status needs its own check.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return std::unexpected(
        fmt::format("The update server answered HTTP {} for the {}", status, what));
  // An empty body may never reach `on_body`. Sending `started` here keeps the event order whole,
  // with `started` before `finished`.
  if (sink && !f.started) {
    DownloadEvent e;
    e.kind = DownloadEvent::Kind::started;
    e.content_length = 0;
    (*sink)(e);
  }
  return std::move(f.body);
}

// `pre` holds views into the parsed text, so a `SemVer` must not outlive the string it came from.
// An empty `pre` means a release version.
struct SemVer {
  std::uint64_t core[3] = {};
  std::vector<std::string_view> pre;
};

// Takes decimal digits without a leading zero; "0" itself is fine. The limit of 18 digits keeps
// the sum below 2^64, so it cannot overflow. On false, `out` may hold a partial value: "12a"
// leaves 12.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return true;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return false;
  return true;
}

std::optional<SemVer> parse_semver(std::string_view s) {
  // Build metadata is cut off first, because it may contain "-", which would otherwise be taken
  // for the start of a pre-release. It is checked for form and then dropped, so it plays no part
  // in comparing.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (build.empty()) return std::nullopt;
    while (true) {
      auto dot = build.find('.');
      if (!identifier_ok(build.substr(0, dot))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      build.remove_prefix(dot + 1);
    }
  }
  SemVer v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    auto pre = s.substr(dash + 1);
    while (true) {
      auto dot = pre.find('.');
      auto id = pre.substr(0, dot);
      if (!identifier_ok(id)) return std::nullopt;
      bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
      // A numeric identifier may not have a leading zero: "rc.1" passes, "rc.01" does not. Mixed
      // ones such as "0a" are allowed.
      if (numeric && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (!parse_number(core.substr(0, dot), v.core[i])) return std::nullopt;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

}  // namespace

// Compares the three core numbers first, then the pre-release identifiers from left to right, and
// stops at the first difference. Build metadata is ignored, so 1.0.0+a and 1.0.0+b give 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  // With equal cores, a release is newer than its pre-releases: 1.0.0-rc.1 against 1.0.0 gives -1.
  // Two plain releases give 0.
  if (x->pre.empty() || y->pre.empty())
    return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    auto p = x->pre[i], q = y->pre[i];
    std::uint64_t n = 0, m = 0;
    // Two numbers compare by value, so alpha.2 is below alpha.10, where comparing text would say
    // the opposite. A number sorts below a word, and two words compare by their bytes.
    bool pn = parse_number(p, n), qn = parse_number(q, m);
    if (pn && qn) {
      if (n != m) return n < m ? -1 : 1;
    } else if (pn != qn) {
      return pn ? -1 : 1;
    } else if (p != q) {
      return p < q ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the shorter list is the older version: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  if (x->pre.size() != y->pre.size()) return x->pre.size() < y->pre.size() ? -1 : 1;
  return 0;
}

// Undoes the outer Base64, takes the first line that is neither empty nor the untrusted comment,
// and decodes that line again.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  if (!sodium_ready()) return std::unexpected(std::string("The signature library could not start"));
  auto file = base64_decode(base64_file);
  if (!file) return std::unexpected(std::string("The updater's public key is not valid Base64"));
  auto lines = split_lines(*file);
  std::string_view key_line;
  for (auto line : lines)
    if (!line.empty() && !line.starts_with("untrusted comment:")) {
      key_line = line;
      break;
    }
  auto raw = base64_decode(key_line);
  // The layout is 2 bytes "Ed", 8 bytes key id and 32 bytes key, 42 in all. The exact size test is
  // what keeps the two copies below within bounds.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(
        std::string("The updater's public key is not a minisign Ed25519 public key"));
  PublicKey key;
  std::memcpy(key.key_id, raw->data() + 2, 8);
  std::memcpy(key.key, raw->data() + 10, 32);
  return key;
}

// Checks two signatures by the same key: one over the data, or its hash, and one over the first
// signature together with the trusted comment. The comment is returned only when both hold, so a
// caller may rely on its text.
std::expected<std::string, std::string> verify_signature(std::string_view data,
                                                         std::string_view minisig,
                                                         const PublicKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("The signature library could not start"));
  // `lines` views `minisig`, which therefore has to stay alive until the end. Trailing blank lines
  // are dropped so that the count of exactly four is not upset by them.
  auto lines = split_lines(minisig);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("The update's signature is malformed"));
  auto sig = base64_decode(lines[1]);
  // 2 bytes algorithm, 8 bytes key id and 64 bytes signature make 74; the fixed offsets below
  // depend on it.
  if (!sig || sig->size() != 74)
    return std::unexpected(std::string("The update's signature is malformed"));
  bool prehashed;
  // The case of the second letter decides: "ED" signs a BLAKE2b hash of the file, "Ed" signs the
  // file's bytes directly.
  if (sig->compare(0, 2, "ED") == 0)
    prehashed = true;
  else if (sig->compare(0, 2, "Ed") == 0)
    prehashed = false;
  else
    return std::unexpected(std::string("The update's signature uses an unsupported algorithm"));
  // The key id is only a label and proves nothing. Comparing it here gives a clearer message than
  // the failed signature check that would follow.
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0)
    return std::unexpected(
        std::string("The update was signed with a different key than this application trusts"));
  auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc;
  if (prehashed) {
    // The full 64-byte digest is needed, since that is the length minisign signs; a shorter one
    // would not verify.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key);
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key);
  }
  if (rc != 0)
    return std::unexpected(
        std::string("The update's signature does not match the downloaded file"));
  std::string comment(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("The update's signature is malformed"));
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to this file, so it cannot be moved over
  // from another signature.
  std::string signed_part(sig->data() + 10, 64);
  signed_part += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key) != 0)
    return std::unexpected(
        std::string("The update's trusted comment does not match its signature"));
  return comment;
}

bool trusted_comment_binds(std::string_view comment, std::string_view version,
                           std::string_view platform) {
  bool has_version = false, has_platform = false;
  std::size_t i = 0;
  while (i < comment.size()) {
    auto end = comment.find_first_of(" \t", i);
    auto token =
        comment.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (token.starts_with("version:")) {
      // Compared as text, not by version order. `check` has already removed a leading "v" from the
      // manifest's version, so the token must be written without it.
      if (token.substr(8) != version) return false;
      has_version = true;
    } else if (token.starts_with("platform:")) {
      if (token.substr(9) != platform) return false;
      has_platform = true;
    }
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return has_version && has_platform;
}

// Until the rename, the installed file is untouched, and each failure before or at that step
// removes the temporary file. Renaming also works while the old executable is running, since that
// process keeps the old file open.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view data) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Cannot read the installed executable {}: {}",
                                       target.string(), std::strerror(errno)));
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's own directory because a rename cannot cross file
  // systems. `mkstemp` writes the chosen name back into `temp`, which is why it is a mutable
  // string.
  std::string temp = (dir / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return std::unexpected(fmt::format("Cannot write beside the installed executable in {}: {}",
                                       dir.string(), std::strerror(errno)));
  auto fail = [&](std::string_view step) {
    // Saved first, because `close` and `unlink` may change `errno` before the message is built.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(
        fmt::format("Could not install the update ({}): {}", step, std::strerror(err)));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `done`.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // `mkstemp` creates the file with mode 0600, which is not executable. The mask keeps the
  // permission and special bits and drops the file type.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("mode");
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(
        fmt::format("Could not install the update (close): {}", std::strerror(err)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(
        fmt::format("Could not install the update (rename): {}", std::strerror(err)));
  }
  // Makes the rename itself durable. Its result is not reported, because the new file is already
  // in place by then.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Updater::Updater(Config config) : config_(std::move(config)) {}

// The handle is created last, after every check has passed, so neither an error nor an empty
// answer leaves one behind. Each call that finds an update opens a new handle, even for a version
// already offered.
std::expected<std::optional<Update>, std::string> Updater::check() {
  auto plain = check_url(config_.endpoint, config_, "update manifest");
  if (!plain) return std::unexpected(plain.error());
  auto body = fetch(config_.endpoint, *plain, kMaxManifestBytes, config_.check_timeout, nullptr,
                    "update manifest");
  if (!body) return std::unexpected(body.error());
  boost::system::error_code ec;
  auto doc = json::parse(*body, ec);
  const json::object* root = doc.if_object();
  if (ec || !root) return std::unexpected(std::string("The update manifest is not a JSON object"));
  auto* version = root->if_contains("version");
  if (!version || !version->is_string())
    return std::unexpected(std::string("The update manifest has no \"version\" text"));
  std::string v(version->get_string());
  // Lets a manifest say "v1.2.3". The shortened form is the one compared, shown and later matched
  // against the signed comment.
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  auto order = compare_versions(v, config_.current_version);
  if (!order)
    return std::unexpected(
        fmt::format("The update manifest's version \"{}\" is not a semantic version", v));
  std::string notes;
  if (auto* n = root->if_contains("notes"); n && n->is_string())
    notes = std::string(n->get_string());
  const json::object* platforms = nullptr;
  if (auto* p = root->if_contains("platforms")) platforms = p->if_object();
  const json::object* entry = nullptr;
  if (platforms)
    if (auto* e = platforms->if_contains(config_.platform)) entry = e->if_object();
  if (!entry)
    return std::unexpected(fmt::format(
        "None of the fallback platforms [{}] were found in the response", config_.platform));
  auto* url = entry->if_contains("url");
  auto* signature = entry->if_contains("signature");
  if (!url || !url->is_string() || !signature || !signature->is_string())
    return std::unexpected(
        fmt::format("The update manifest's entry for {} needs \"url\" and \"signature\" texts",
                    config_.platform));
  // Comes after the entry's checks, so a manifest without a usable entry for this platform is an
  // error even when its version is not newer.
  if (*order <= 0) return std::optional<Update>{};
  std::lock_guard lock(mutex_);
  std::uint32_t handle = next_handle_++;
  handles_[handle] =
      Pending{v, std::string(url->get_string()), std::string(signature->get_string())};
  return std::optional<Update>{Update{v, std::move(notes), handle}};
}

// Blocks for the whole download and calls `on_event` on the calling thread. The handle stays open
// afterwards, whether this succeeds or fails, so a failed install can be tried again until
// `close`.
std::expected<void, std::string> Updater::download_and_install(std::uint32_t handle,
                                                               const EventSink& on_event) {
  // Copied under the lock, so the download runs without it and a `close` in the meantime does not
  // disturb it.
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end())
      return std::unexpected(std::string("The update is no longer available; check again"));
    pending = it->second;
  }
  // Everything that can be checked before the download is checked first.
  auto key = parse_public_key(config_.public_key);
  if (!key) return std::unexpected(key.error());
  auto minisig = base64_decode(pending.signature);
  if (!minisig) return std::unexpected(std::string("The update's signature is not valid Base64"));
  auto plain = check_url(pending.url, config_, "update download");
  if (!plain) return std::unexpected(plain.error());
  if (config_.executable.empty())
    return std::unexpected(std::string("The installed executable is unknown"));

  // Stands in for an empty `on_event`, since calling an empty `std::function` throws. It must live
  // as long as `sink`, which may refer to it.
  EventSink noop = [](const DownloadEvent&) {};
  const EventSink& sink = on_event ? on_event : noop;
  auto data = fetch(pending.url, *plain, config_.max_download_bytes, std::nullopt, &sink,
                    "update download");
  if (!data) return std::unexpected(data.error());
  // Marks the end of the download only; verification and installation can still fail after this
  // event.
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::finished;
  sink(finished);

  auto comment = verify_signature(*data, *minisig, *key);
  if (!comment) return std::unexpected(comment.error());
  if (!trusted_comment_binds(*comment, pending.version, config_.platform))
    return std::unexpected(fmt::format(
        "The update's signed comment does not name version {} for {}; it was not installed",
        pending.version, config_.platform));

  return replace_file(config_.executable, *data);
}

// Removes the table entry only. A download already running on this handle has its own copy and
// carries on.
bool Updater::close(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  return handles_.erase(handle) > 0;
}

}  // namespace vantrel::updater
