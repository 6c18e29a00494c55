#pragma once
// The front end embedded in the binary: every file of its build output,
// Brotli-compressed at build time, in one table keyed by the file's path
// with a leading "/" ("/index.html", "/assets/index-3f2a.js").
//
// Without a front-end build the table holds a small placeholder page instead
// (`AssetTable::placeholder` tells the two apart).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::lib {

struct EmbeddedAsset {
  std::string_view path;    // "/" followed by the path under the build output
  std::string_view brotli;  // the compressed bytes
  std::size_t size = 0;     // the size of the file itself
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;  // sorted by path, no duplicates
  bool placeholder = false;                // the stand-in page, not a front-end build
};

// The table built into this binary.
const AssetTable& embedded_assets();

// A looked-up file, decompressed.
struct Asset {
  std::string bytes;
  std::string_view mime;  // for the Content-Type header
};

// The entry for `path` ("/" is "/index.html"); none for any other path,
// however close. Cheap: no decompression.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The file at `path`, decompressed; none when the table has no such path or
// its bytes do not decompress to the recorded size.
std::optional<Asset> load_asset(const AssetTable& table, std::string_view path);

// `compressed` decompressed, none when it is not a Brotli stream of exactly
// `size` bytes.
std::optional<std::string> decompress(std::string_view compressed, std::size_t size);

// The media type for a path by its extension ("text/html; charset=utf-8",
// "font/woff2", ...); "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

}  // namespace vantrel::lib
