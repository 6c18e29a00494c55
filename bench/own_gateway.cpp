/*
 * Starts a gateway process on a throwaway home directory and ties both to one object. `start`
 * makes the directory, configures it, launches the program, then waits for its port; the
 * destructor undoes this in reverse.
 */
#include "own_gateway.hpp"

#include <stdlib.h>

#include "bench_home.hpp"

namespace vantrel::bench {

std::optional<std::filesystem::path> temporary_directory(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // `mkdtemp` overwrites the X's in place, so `pattern` holds the real path only after this call.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return std::filesystem::path(pattern);
}

Result<std::unique_ptr<OwnGateway>> OwnGateway::start(const std::string& program,
                                                      std::uint16_t upstream_port,
                                                      std::size_t chat_models) {
  auto home = temporary_directory("vantrel-bench");
  if (!home) return fail("cannot make a temporary directory");
  // Owns the directory from here on, so each early return below also removes it.
  std::unique_ptr<OwnGateway> gateway(new OwnGateway(*home));
  VANTREL_TRY_VOID(configure_home(*home, upstream_port, chat_models));
  gateway->process_ = std::make_unique<ChildProcess>(
      program, std::vector<std::string>{"--port", "0"}, (*home / "vantrel.err").string(),
      ChildProcess::Environment{{"HOME", home->string()}, {"NO_PROXY", "*"}});
  auto port = gateway->process_->listening_port(std::chrono::seconds(20));
  if (!port) return failf("vantrel did not start: {}", gateway->process_->standard_error());
  gateway->port_ = *port;
  return gateway;
}

OwnGateway::~OwnGateway() {
  // Must precede the removal: left to member destruction, the process would outlive its home.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

}  // namespace vantrel::bench
