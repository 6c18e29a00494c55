/*
 * Serves embedded files from a sorted table: a path is looked up by binary search, its Brotli
 * bytes are unpacked to the recorded size, and a media type is picked from the path's ending. A
 * missing entry and a failed decompression both come back as an empty result.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vantrel::lib {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  if (path == "/") path = "/index.html";
  // Relies on the entries being sorted by the same byte-wise comparison; an unsorted table would
  // hide files.
  auto found = std::lower_bound(
      table.entries.begin(), table.entries.end(), path,
      [](const EmbeddedAsset& entry, std::string_view key) { return entry.path < key; });
  // The search stops at the first entry not less than the key, so "/index.htm" could land on
  // "/index.html"; only equality is a hit.
  if (found == table.entries.end() || found->path != path) return nullptr;
  return &*found;
}

std::optional<Asset> load_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* entry = find_asset(table, path);
  if (!entry) return std::nullopt;
  auto bytes = decompress(entry->brotli, entry->size);
  if (!bytes) return std::nullopt;
  // Uses the entry's path, not the requested one, so "/" gets the HTML type.
  return Asset{std::move(*bytes), mime_type(entry->path)};
}

std::optional<std::string> decompress(std::string_view compressed, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t decoded = size;
  // A stream longer than the room given fails; an empty file still needs a
  // buffer to decode into.
  if (size == 0) {
    char probe = 0;
    // Room for one byte going in, the decoded length coming out; it must drop to 0 for an empty
    // file.
    std::size_t none = 1;
    auto result = BrotliDecoderDecompress(compressed.size(),
                                          reinterpret_cast<const uint8_t*>(compressed.data()),
                                          &none, reinterpret_cast<uint8_t*>(&probe));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || none != 0) return std::nullopt;
    return bytes;
  }
  auto result = BrotliDecoderDecompress(compressed.size(),
                                        reinterpret_cast<const uint8_t*>(compressed.data()),
                                        &decoded, reinterpret_cast<uint8_t*>(bytes.data()));
  // The size comparison catches a valid stream that ends short of the recorded size.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
  return bytes;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".wasm", "application/wasm"},
      {"/LICENSE", "text/plain; charset=utf-8"},
  }};
  // Endings are case-sensitive and compared whole, so "/a.json" does not match ".js".
  for (const auto& [ending, type] : kTypes) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

}  // namespace vantrel::lib
