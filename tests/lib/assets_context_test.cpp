// The embedded front end and the application context of this build.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/assets.hpp"
#include "lib/context.hpp"
#include "lib/sample_assets.hpp"

namespace vantrel::lib {
namespace {

using ::testing::HasSubstr;

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

TEST(Assets, SampleFolderReadsBackByteIdentical) {
  const AssetTable& table = testing::sample_assets();
  EXPECT_FALSE(table.placeholder);
  std::size_t files = 0;
  // The path is relative, so the test needs a working directory that contains sample_dist;
  // otherwise the iterator throws.
  for (const auto& entry : std::filesystem::recursive_directory_iterator("sample_dist")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Turns sample_dist/assets/index-abc123.js into /assets/index-abc123.js, the form of key the
    // table uses.
    const std::string key = "/" + entry.path().lexically_relative("sample_dist").generic_string();
    auto asset = load_asset(table, key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->bytes, read_file(entry.path())) << key;
  }
  EXPECT_EQ(files, 5u);
  // Every file on disk was found above, so equal counts also rule out table entries with no file
  // behind them.
  EXPECT_EQ(table.entries.size(), files);
  // Compression did something for text.
  const EmbeddedAsset* script = find_asset(table, "/assets/index-abc123.js");
  ASSERT_NE(script, nullptr);
  // Requires the compressed script to be under a tenth of its original size; multiplying avoids
  // the rounding of an integer division.
  EXPECT_LT(script->brotli.size() * 10, script->size);
}

TEST(Assets, RootIsTheIndexAndOtherPathsMustMatchExactly) {
  const AssetTable& table = testing::sample_assets();
  auto root = load_asset(table, "/");
  auto index = load_asset(table, "/index.html");
  ASSERT_TRUE(root);
  ASSERT_TRUE(index);
  EXPECT_EQ(root->bytes, index->bytes);
  EXPECT_EQ(root->mime, "text/html; charset=utf-8");
  // Near misses of real keys: no leading slash, other case, folders, dot segments, a doubled slash
  // and a query. Lookup normalizes none of them, so a caller must strip the query first.
  for (std::string_view missing :
       {"", "index.html", "/INDEX.HTML", "/missing", "/assets", "/assets/", "/assets/../index.html",
        "//index.html", "/index.html?x=1", "/icons/agents/"}) {
    EXPECT_EQ(find_asset(table, missing), nullptr) << missing;
    EXPECT_FALSE(load_asset(table, missing)) << missing;
  }
  // An empty file is still a found asset: the result holds a value whose bytes are empty, which
  // differs from the missing paths above.
  auto empty = load_asset(table, "/icons/agents/empty.svg");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
}

TEST(Assets, MediaTypesByExtension) {
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  // mime_type() sees only the path, so these files need not exist in a table. LICENSE is text
  // although it has no extension, while /no-extension gets the general binary type.
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/index-1.js", "text/javascript; charset=utf-8"},
           {"/assets/index-1.css", "text/css; charset=utf-8"},
           {"/logo.svg", "image/svg+xml"},
           {"/brand/app-icon.png", "image/png"},
           {"/icons/agents/hermes.webp", "image/webp"},
           {"/assets/manrope.woff2", "font/woff2"},
           {"/assets/plex.woff", "font/woff"},
           {"/icons/agents/README.md", "text/markdown; charset=utf-8"},
           {"/icons/agents/LICENSE", "text/plain; charset=utf-8"},
           {"/unknown.bin", "application/octet-stream"},
           {"/no-extension", "application/octet-stream"},
       }) {
    EXPECT_EQ(mime_type(c.path), c.mime) << c.path;
  }
}

TEST(Assets, CorruptOrMisrecordedBytesAreNotServed) {
  const EmbeddedAsset* index = find_asset(testing::sample_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  // The recorded size must match the decompressed length exactly: one byte less or more is
  // refused, as the next two lines show.
  EXPECT_TRUE(decompress(index->brotli, index->size));
  EXPECT_FALSE(decompress(index->brotli, index->size - 1));
  EXPECT_FALSE(decompress(index->brotli, index->size + 1));
  // Half of the stream ends too early, so it fails even with the right size.
  EXPECT_FALSE(decompress(index->brotli.substr(0, index->brotli.size() / 2), index->size));
  EXPECT_FALSE(decompress("not brotli at all", 0));
}

TEST(Assets, TheBuildEmbedsAPageThatSaysWhatItIs) {
  // This is the table of the build under test, not the sample one, so the test must accept both a
  // placeholder page and a real front end.
  const AssetTable& table = embedded_assets();
  auto index = load_asset(table, "/");
  ASSERT_TRUE(index);
  if (table.placeholder) {
    EXPECT_THAT(index->bytes, HasSubstr("vantrel-placeholder"));
    EXPECT_THAT(index->bytes, HasSubstr("The Vantrel front end was not built into this binary."));
    // It must load under the page's policy: no script at all.
    EXPECT_THAT(index->bytes, ::testing::Not(HasSubstr("<script")));
  } else {
    EXPECT_THAT(index->bytes, ::testing::Not(HasSubstr("vantrel-placeholder")));
  }
}

TEST(Context, ThisBuildPassesItsStartCheck) {
  const AppContext& context = app_context();
  auto checked = check_context(context);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(context.product_name, "Vantrel");
  EXPECT_EQ(context.version, "0.1.7");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.width, 1260);
  EXPECT_EQ(context.window.height, 800);
  EXPECT_EQ(context.window.min_width, 960);
  EXPECT_EQ(context.window.min_height, 640);
  EXPECT_FALSE(context.window.decorations);
  EXPECT_TRUE(context.window.transparent);
  // Compared as one string, so changing the order or spacing of directives fails here just as a
  // changed source does.
  EXPECT_EQ(
      context.content_security_policy,
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data:; "
      "font-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'");
  EXPECT_EQ(context.updater.public_key.size(), 152u);
  EXPECT_THAT(std::string(context.updater.public_key), ::testing::Not(HasSubstr("secret")));
}

TEST(Context, BrokenContextsFailTheirCheck) {
  const AppContext good = app_context();
  // Keeps only the first sample entry, which must not be the index page for its row to mean
  // anything. The context stores a pointer to this table, so it has to outlive the loop below.
  AssetTable no_index{testing::sample_assets().entries.subspan(0, 1), false};

  struct Case {
    std::string_view name;
    // Applies one change to a context that is otherwise good; std::function lets the row that
    // captures no_index share a type with the others.
    std::function<void(AppContext&)> breaks;
  };
  // Each row must fail by itself. The identifier "vantrel" has no dot, and the endpoint ending in
  // other.json is refused although it uses HTTPS.
  for (const Case& c : std::initializer_list<Case>{
           {"empty identifier", [](AppContext& x) { x.identifier = ""; }},
           {"identifier without a domain", [](AppContext& x) { x.identifier = "vantrel"; }},
           {"no assets", [](AppContext& x) { x.assets = nullptr; }},
           {"no index page", [&](AppContext& x) { x.assets = &no_index; }},
           {"plain HTTP updates",
            [](AppContext& x) { x.updater.endpoint = "http://updates.example/latest.json"; }},
           {"other manifest",
            [](AppContext& x) { x.updater.endpoint = "https://updates.example/other.json"; }},
           {"key not Base64", [](AppContext& x) { x.updater.public_key = "not a key"; }},
           {"key of another kind",
            [](AppContext& x) { x.updater.public_key = "dW50cnVzdGVkIGNvbW1lbnQ6IHgKeHl6Cg=="; }},
       }) {
    // A fresh copy per row keeps an earlier change from causing a later failure.
    AppContext broken = good;
    c.breaks(broken);
    EXPECT_FALSE(check_context(broken)) << c.name;
  }
}

TEST(Context, OpenerAllowsExactlyTheThreeAboutLinks) {
  const AppContext& context = app_context();
  for (std::string_view url : context.about_urls) {
    EXPECT_THAT(std::string(url), ::testing::StartsWith("https://"));
    EXPECT_TRUE(opener_allows(context, url)) << url;
  }
  std::string website(context.about_urls[0]);
  // The match is on the whole string: even a slash added to an allowed link is refused, so links
  // must be passed exactly as about_urls holds them.
  for (const std::string& other :
       {website + "/", website + "/x", std::string("https://example.com"),
        std::string("file:///etc/passwd"), std::string("")}) {
    EXPECT_FALSE(opener_allows(context, other)) << other;
  }
}

}  // namespace
}  // namespace vantrel::lib
