#pragma once
// Cases of bench_gateway that run on gateways of their own (own_gateway.hpp):
// routing among many models, and memory and request-log rows under a burst
// and at a kill.

#include <chrono>
#include <cstdint>
#include <string>

#include "table.hpp"

namespace vantrel::bench {

struct CaseSetting {
  std::string program;  // the `vantrel` binary
  std::uint16_t upstream_port = 0;
  std::string headers;  // header lines of a chat-completions request
  int rounds = 3;
  bool smoke = false;
};

// "vantrel/auto" on a gateway with 2 models and on one with 300, in
// alternating rounds with the upstream itself, one connection. The added
// p50 of 300 models is judged against 1.5 times that of 2.
void many_models_case(const CaseSetting& setting, Table& table);

// A fresh gateway: its resident memory idle, its peak during `seconds` of
// 32 connections, and 10 s after, with every request-log row of the burst
// written; then a burst killed half-way (SIGKILL), and the answered
// requests whose row was lost.
void burst_case(const CaseSetting& setting, std::chrono::seconds seconds, Table& table);

}  // namespace vantrel::bench
