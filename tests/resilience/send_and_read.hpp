#pragma once
// Sends a request through a client and reads its whole body chunk by chunk,
// for tests that look at every chunk or at how the exchange ended.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "resilience/client.hpp"

namespace vantrel::testing {

using resilience::Client;
using resilience::ClientError;
using resilience::Headers;
using resilience::Request;

struct Read {
  std::uint16_t status = 0;
  Headers headers;
  std::vector<std::string> chunks;
  std::optional<ClientError> error;  // of send, or of the body
  std::string body() const {
    std::string b;
    for (const auto& c : chunks) b += c;
    return b;
  }
};

// Sends and reads the whole body chunk by chunk.
inline boost::asio::awaitable<Read> send_and_read(
    const Client& client, Request request,
    std::optional<std::chrono::milliseconds> idle = std::nullopt) {
  Read out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  while (true) {
    auto chunk = co_await response->next_chunk(idle);
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    if (!*chunk) co_return out;
    out.chunks.push_back(std::move(**chunk));
  }
}

}  // namespace vantrel::testing
