#pragma once
// The ways a client's transfers run, for tests that must hold on each: on
// the client's own thread, on the caller's io_context through libcurl, and
// on a one-thread io_context where plain-HTTP loopback requests skip
// libcurl.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <ostream>
#include <string>

#include "resilience/client.hpp"

namespace vantrel::testing {

enum class Transport { client_thread, callers_context, native };

inline void use_transport(boost::asio::io_context& io, Transport transport) {
  if (transport == Transport::callers_context) resilience::drive_transfers_on(io);
  if (transport == Transport::native) resilience::drive_transfers_on(io, true);
}

inline const auto kTransports =
    ::testing::Values(Transport::client_thread, Transport::callers_context, Transport::native);

inline std::string transport_name(Transport transport) {
  switch (transport) {
    case Transport::client_thread:
      return "OnTheClientsThread";
    case Transport::callers_context:
      return "OnTheCallersContext";
    case Transport::native:
      return "Native";
  }
  return "?";
}

inline std::string transport_test_name(const ::testing::TestParamInfo<Transport>& info) {
  return transport_name(info.param);
}

inline void PrintTo(Transport transport, std::ostream* out) {
  *out << transport_name(transport);
}

}  // namespace vantrel::testing
