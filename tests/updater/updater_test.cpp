// The updater against a loopback update server, with keys and signatures
// made at test time by minisign.

#include "updater/updater.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_upstream.hpp"

namespace vantrel::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeUpstream;
using testing::RecordedRequest;
using testing::Reply;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncating rewrites an existing file in place and so keeps its permission bits. The stream
// closes on return, which flushes the data before minisign is started on it.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The encoded length from libsodium counts a terminating NUL, which the final resize drops: 3
// bytes need a buffer of 5, and 4 characters are returned.
std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Decoded data is shorter than its base64 text, so a buffer of the text's size is enough; it is
// then cut to the length reported. EXPECT is used because ASSERT cannot appear in a function that
// returns a value.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// Standard input is /dev/null so that a prompt cannot hang the test. A failed ASSERT returns from
// this helper only; the calling function carries on.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
}

// Replaces line `n` (0-based) of a .minisig text.
std::string with_line(std::string_view minisig, std::size_t n, const std::string& replacement) {
  std::vector<std::string> lines;
  std::stringstream in{std::string(minisig)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Throws when the text has no line n, so a case cannot silently leave the signature unchanged.
  lines.at(n) = replacement;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Reads n + 1 lines and keeps the last one, so n = 0 gives the first line.
std::string line_of(std::string_view minisig, std::size_t n) {
  std::stringstream in{std::string(minisig)};
  std::string line;
  for (std::size_t i = 0; i <= n; ++i) std::getline(in, line);
  return line;
}

// Gives each test its own directory with two key pairs, an installed executable and a loopback
// server. The server answers from manifest_ and served_ as they stand when a request arrives, so a
// test sets both before it calls the updater and can change them between calls.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium returns 1 when it is already initialised, which happens from the second test on;
    // only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/vantrel-updater-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "keys");
    fs::create_directories(dir_ / "install");
    // Key a is the one config() trusts; key b is just as valid but unknown to the updater. -W
    // creates the keys without a password, so signing needs no input.
    run(fmt::format("minisign -G -W -p {0}/keys/a.pub -s {0}/keys/a.key", dir_.string()));
    run(fmt::format("minisign -G -W -p {0}/keys/b.pub -s {0}/keys/b.key", dir_.string()));
    target_ = dir_ / "install" / "vantrel";
    write_file(target_, kOld);
    // Mode 0750 is set explicitly so that the install test can tell a preserved mode from one
    // given to a newly created file.
    fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    upstream_.on_request([this](const RecordedRequest& r) {
      if (r.target == "/latest.json") return Reply::json(200, manifest_);
      if (r.target == "/vantrel.bin") {
        Reply reply;
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        // Sends the file in pieces of at most 1000 bytes, so the updater has to assemble and
        // verify a download that spans several chunks.
        for (std::size_t i = 0; i < served_.size(); i += 1000)
          reply.chunks.push_back(served_.substr(i, 1000));
        return reply;
      }
      return Reply::json(404, "{}");
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Signs `data` with key `key` ("a" or "b") and returns the .minisig text.
  std::string sign(const std::string& data, const std::string& comment, std::string_view key = "a",
                   bool legacy = false) {
    // Each call overwrites the same payload file and reads back the signature made from it. The
    // comment is placed in single quotes in a shell command, so it must not contain one itself.
    auto file = dir_ / "payload";
    write_file(file, data);
    run(fmt::format("minisign -S {} -s {}/keys/{}.key -m {} -x {}.minisig -t '{}'",
                    legacy ? "-l" : "", dir_.string(), key, file.string(), file.string(), comment));
    return read_file(file.string() + ".minisig");
  }

  void publish(const std::string& version, const std::string& minisig, std::string url = "") {
    // An empty url stands for the fake server's own download address; a case passes another one to
    // test how it is refused.
    if (url.empty()) url = upstream_.url("/vantrel.bin");
    // The manifest carries the whole .minisig text in base64, comments included, and not just its
    // signature line.
    boost::json::object entry{{"url", url}, {"signature", b64(minisig)}};
    manifest_ =
        boost::json::serialize(boost::json::object{{"version", version},
                                                   {"notes", "Faster routing."},
                                                   {"platforms", {{"linux-x86_64", entry}}}});
  }

  // Trusts key a and claims version 0.1.7, which the versions in the tests are chosen around.
  // Loopback HTTP has to be allowed because the fake server has no TLS.
  Config config() {
    Config c;
    c.endpoint = upstream_.url("/latest.json");
    c.public_key = b64(read_file(dir_ / "keys" / "a.pub"));
    c.current_version = "0.1.7";
    c.executable = target_;
    c.allow_loopback_http = true;
    return c;
  }

  void expect_untouched() {
    EXPECT_EQ(read_file(target_), kOld);
    // SetUp puts one file in this directory, so a partial download or a backup left behind would
    // raise the count to 2.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_ / "install")) ++entries;
    EXPECT_EQ(entries, 1u) << "nothing is left beside the executable";
  }

  static constexpr std::string_view kOld = "#!/bin/sh\necho old\n";
  fs::path dir_;
  fs::path target_;
  FakeUpstream upstream_;
  std::string manifest_;
  std::string served_;
};

// Comes to 5035 bytes: 34 of script, 5000 of filler and a final newline. The server splits that
// into five pieces of 1000 and one of 35.
std::string new_binary() {
  std::string data = "#!/bin/sh\necho new-release-marker\n";
  data += std::string(5000, '#');  // several pieces on the wire
  return data + "\n";
}

TEST_F(UpdaterTest, SignedNewerReleaseInstallsOverTheExecutableWithItsMode) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed signature" : "prehashed ED signature");
    // The first pass has replaced the executable, so the old content goes back before the second
    // signature format is tried.
    write_file(target_, kOld);
    served_ = new_binary();
    publish("0.2.0", sign(served_, "timestamp:1 version:0.2.0 platform:linux-x86_64", "a", legacy));
    Updater updater(config());
    auto found = updater.check();
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->notes, "Faster routing.");

    std::vector<DownloadEvent> events;
    auto done = updater.download_and_install((*found)->handle,
                                             [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(target_), served_);
    EXPECT_EQ(fs::status(target_).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    // One started, at least one progress and one finished event.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
    EXPECT_EQ(events.front().content_length, served_.size());
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished);
    // Only the total is compared, since how the bytes are divided among progress events depends on
    // how they arrive.
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEvent::Kind::progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, served_.size());
    // Installing does not close the handle: the first close succeeds, and the second finds nothing
    // left to close.
    EXPECT_TRUE(updater.close((*found)->handle));
    EXPECT_FALSE(updater.close((*found)->handle));
  }
}

// The signatures are valid, so the version alone decides. 0.1.7-rc.1 sorts before 0.1.7, and the
// build suffix in 0.1.7+build.5 does not count. Having nothing to offer is a successful check with
// an empty result, not an error.
TEST_F(UpdaterTest, EqualOrOlderVersionsOfferNothing) {
  served_ = new_binary();
  for (std::string version : {"0.1.7", "0.1.6", "0.0.9", "0.1.7-rc.1", "0.1.7+build.5"}) {
    SCOPED_TRACE(version);
    publish(version, sign(served_, "version:" + version + " platform:linux-x86_64"));
    Updater updater(config());
    auto found = updater.check();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
  }
}

// Version 0.2.0 is newer than the current 0.1.7, so the missing platform entry is what makes this
// check fail.
TEST_F(UpdaterTest, ManifestWithoutThisPlatformFailsWithTheFallbackMessage) {
  manifest_ =
      R"({"version":"0.2.0","notes":"","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"eA=="}}})";
  Updater updater(config());
  auto found = updater.check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(),
            "None of the fallback platforms [linux-x86_64] were found in the response");
}

TEST_F(UpdaterTest, BadManifestsAndPlainHttpEndpointsFailTheCheck) {
  Updater updater(config());
  // In turn: no JSON at all, no version, and a version that cannot be parsed.
  for (std::string body : {"not json", R"({"notes":"x"})", R"({"version":"two","platforms":{}})"}) {
    manifest_ = body;
    EXPECT_FALSE(updater.check().has_value()) << body;
  }
  auto c = config();
  c.allow_loopback_http = false;
  auto refused = Updater(c).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("not HTTPS"));
  // The three requests belong to the three bad manifests above; a fourth would mean the endpoint
  // was contacted before its scheme was checked.
  EXPECT_TRUE(upstream_.requests().size() == 3u) << "the plain-HTTP endpoint was never contacted";
}

TEST_F(UpdaterTest, EveryFaultInTheReleaseIsRefusedAndLeavesTheExecutableUntouched) {
  const std::string good = new_binary();
  const std::string comment = "timestamp:1 version:0.2.0 platform:linux-x86_64";
  // Each case starts from a good release and changes one of its inputs; `error` is a part of the
  // message that must result, so a release refused for the wrong reason also fails.
  struct Case {
    std::string name;
    std::function<void(std::string& served, std::string& minisig, std::string& url, Config& c)>
        mutate;
    std::string error;
  };
  // Changes one bit of the decoded bytes and encodes them again, so the text stays valid base64 of
  // the same length and gets past the format checks.
  auto flip = [](std::string b64text, std::size_t byte) {
    auto raw = unb64(b64text);
    raw[byte] ^= 0x01;
    return b64(raw);
  };
  std::vector<Case> cases = {
      {"key id of another key",
       [&](auto&, auto& sig, auto&, auto&) { sig = sign(good, comment, "b"); }, "different key"},
      {"key id rewritten",
       [&](auto&, auto& sig, auto&, auto&) { sig = with_line(sig, 1, flip(line_of(sig, 1), 3)); },
       "different key"},
      {"tampered file", [&](auto& served, auto&, auto&, auto&) { served[20] ^= 0x01; },
       "does not match"},
      {"tampered trusted comment",
       [&](auto&, auto& sig, auto&, auto&) {
         // The new comment still names the right version and platform, so only the global
         // signature can reveal the change.
         sig =
             with_line(sig, 2, "trusted comment: timestamp:2 version:0.2.0 platform:linux-x86_64");
       },
       "trusted comment"},
      {"tampered global signature",
       [&](auto&, auto& sig, auto&, auto&) { sig = with_line(sig, 3, flip(line_of(sig, 3), 10)); },
       "trusted comment"},
      {"truncated signature",
       [&](auto&, auto& sig, auto&, auto&) { sig = sig.substr(0, sig.size() / 2); }, "malformed"},
      {"signature line cut short",
       [&](auto&, auto& sig, auto&, auto&) {
         // A full line is 74 bytes, or 100 characters; 60 characters decode cleanly but give only
         // 45 bytes.
         sig = with_line(sig, 1, line_of(sig, 1).substr(0, 60));
       },
       "malformed"},
      {"comment naming another version",
       [&](auto&, auto& sig, auto&, auto&) {
         // Signed anew with the trusted key, so every signature verifies and only the named
         // version is wrong. This keeps a genuine older release from being offered as 0.2.0.
         sig = sign(good, "version:0.1.5 platform:linux-x86_64");
       },
       "does not name version 0.2.0"},
      {"comment naming another platform",
       [&](auto&, auto& sig, auto&, auto&) {
         sig = sign(good, "version:0.2.0 platform:darwin-aarch64");
       },
       "does not name version 0.2.0"},
      {"comment naming neither",
       [&](auto&, auto& sig, auto&, auto&) { sig = sign(good, "timestamp:1 file:x"); },
       "does not name version 0.2.0"},
      {"plain HTTP download",
       [&](auto&, auto&, auto& url, auto&) { url = "http://updates.example/vantrel.bin"; },
       "not HTTPS"},
      {"oversize download", [&](auto&, auto&, auto&, auto& c) { c.max_download_bytes = 2000; },
       "larger than"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    served_ = good;
    std::string sig = sign(good, comment);
    std::string url;
    Config c = config();
    // Must run before publish and before the Updater is built, because it may change the
    // signature, the address or the configuration they take.
    tc.mutate(served_, sig, url, c);
    publish("0.2.0", sig, url);
    Updater updater(c);
    auto found = updater.check();
    // The check succeeds in every case, since these faults are reported by the download step.
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    // Also shows that a null event callback is accepted.
    auto result = updater.download_and_install((*found)->handle, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), ::testing::HasSubstr(tc.error));
    expect_untouched();
  }
}

// Covers numeric comparison (1.0.10 after 1.0.9, rc.11 after rc.2), a pre-release before its
// release, a longer pre-release after its own prefix, words after numbers, and build suffixes that
// are ignored.
TEST(UpdaterVersions, SemanticOrder) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  for (auto [a, b, order] : std::initializer_list<Row>{{"1.0.0", "1.0.0", 0},
                                                       {"1.0.10", "1.0.9", 1},
                                                       {"2.0.0", "10.0.0", -1},
                                                       {"1.0.0-alpha", "1.0.0", -1},
                                                       {"1.0.0-alpha.1", "1.0.0-alpha", 1},
                                                       {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
                                                       {"1.0.0-rc.11", "1.0.0-rc.2", 1},
                                                       {"1.0.0+a", "1.0.0+b", 0}}) {
    EXPECT_EQ(compare_versions(a, b), order) << a << " vs " << b;
    // The swapped call must give the opposite sign, so an ordering that is right in one direction
    // only is caught.
    EXPECT_EQ(compare_versions(b, a), -order) << b << " vs " << a;
  }
  // Rejects a wrong number of parts, leading zeros, letters in the core version and empty
  // suffixes. Each yields no value, which is distinct from 0 for equal versions.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "a.b.c", "", "1.0.0+"})
    EXPECT_FALSE(compare_versions(bad, "1.0.0").has_value()) << bad;
}

}  // namespace
}  // namespace vantrel::updater

namespace vantrel::updater {
namespace {

// One test serves both kinds of build: with test seams the variable must win, and without them it
// must have no effect. The variable applies to the whole process, so it is removed at the end.
TEST(UpdaterOverrides, EnvironmentIsReadOnlyByTestSeamBuilds) {
  ::setenv("VANTREL_UPDATER_ENDPOINT", "http://127.0.0.1:1/latest.json", 1);
  Config c;
  c.endpoint = "https://updates.example/latest.json";
  apply_test_overrides(c);
  if (test_seams_enabled()) {
    EXPECT_EQ(c.endpoint, "http://127.0.0.1:1/latest.json");
    // The override address is plain HTTP, so the loopback permission has to be switched on along
    // with it.
    EXPECT_TRUE(c.allow_loopback_http);
  } else {
    EXPECT_EQ(c.endpoint, "https://updates.example/latest.json");
    EXPECT_FALSE(c.allow_loopback_http);
  }
  ::unsetenv("VANTREL_UPDATER_ENDPOINT");
}

}  // namespace
}  // namespace vantrel::updater
