#pragma once
// Shared helpers for the stream tests: recorded fixtures, a bridge with a
// fixed id and time, and a scripted upstream chunk source.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/stream/bridge.hpp"
#include "protocol/stream/converted_stream.hpp"

namespace vantrel::protocol::stream::test_support {

inline std::string fixture(std::string_view name) {
  const std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline constexpr char kId[] = "resp_test";
inline constexpr std::int64_t kCreated = 1700000000;
inline constexpr char kModel[] = "up-model";

// A bridge whose completion has a fixed id and creation time, so that the
// client bytes can be compared exactly.
inline Bridge make_bridge(Protocol upstream, Protocol client, request::ToolMap tools = {}) {
  response::Completion completion = response::Completion::create(kModel);
  completion.id = kId;
  completion.created = kCreated;
  return Bridge(std::move(completion), std::move(tools), upstream, client);
}

// A converted stream over a fixed bridge that counts its observer calls.
struct Harness {
  explicit Harness(Protocol upstream, Protocol client, request::ToolMap tools = {})
      : stream(make_bridge(upstream, client, std::move(tools)), [this] { ++observed; }) {}

  // Opens the stream and feeds `upstream` in chunks of `size` bytes; returns
  // everything written to the client. Does not end the upstream.
  std::string feed(std::string_view upstream, std::size_t size) {
    std::string out = stream.open();
    for (std::size_t at = 0; at < upstream.size() && !stream.done(); at += size) {
      out += stream.push(upstream.substr(at, size));
    }
    return out;
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  int observed = 0;
  ConvertedStream stream;
};

// One scripted upstream item: a chunk, a transport error or the end.
struct Item {
  enum Kind { Chunk, Error, End } kind;
  std::string bytes;
};

inline Item chunk(std::string bytes) {
  return Item{Item::Chunk, std::move(bytes)};
}
inline Item transport_error() {
  return Item{Item::Error, {}};
}
inline Item end_of_body() {
  return Item{Item::End, {}};
}

// Hands out its items in order and counts how many were taken. `taken` is
// shared so the test can read it after the stream owns the source.
class ScriptedSource : public ChunkSource {
 public:
  ScriptedSource(std::vector<Item> items, std::shared_ptr<std::size_t> taken)
      : items_(std::move(items)), taken_(std::move(taken)) {}

  Result<std::optional<std::string>> next() override {
    if (*taken_ >= items_.size()) throw std::logic_error("read past the scripted upstream");
    const Item& item = items_[(*taken_)++];
    switch (item.kind) {
      case Item::Chunk:
        return std::optional<std::string>(item.bytes);
      case Item::Error:
        return fail("socket reset by peer");
      case Item::End:
        return std::optional<std::string>();
    }
    return std::optional<std::string>();
  }

 private:
  std::vector<Item> items_;
  std::shared_ptr<std::size_t> taken_;
};

// The values of the lines of a client stream that begin with `prefix`
// ("data: " for the payloads, "event: " for the names), in order.
inline std::vector<std::string> lines_with(std::string_view stream, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = stream.find('\n', at);
    if (end == std::string_view::npos) end = stream.size();
    const std::string_view line = stream.substr(at, end - at);
    if (line.starts_with(prefix)) out.emplace_back(line.substr(prefix.size()));
    at = end + 1;
  }
  return out;
}

}  // namespace vantrel::protocol::stream::test_support
