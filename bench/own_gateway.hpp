#pragma once
// A `vantrel` with a home of its own, configured against the benchmark
// upstream: for the cases that need a fresh process (its memory from the
// start, a kill) or a configuration of their own. The home is removed when
// the object goes; the process is killed then if it still runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "common/error.hpp"

namespace vantrel::bench {

// A new directory under the system's temporary one, named from `prefix`.
std::optional<std::filesystem::path> temporary_directory(std::string_view prefix);

class OwnGateway {
 public:
  // Writes a home (see `configure_home`, `chat_models` included) and starts
  // `program` with it on a free port.
  [[nodiscard]] static Result<std::unique_ptr<OwnGateway>> start(const std::string& program,
                                                                 std::uint16_t upstream_port,
                                                                 std::size_t chat_models = 0);
  OwnGateway(const OwnGateway&) = delete;
  OwnGateway& operator=(const OwnGateway&) = delete;
  ~OwnGateway();

  ChildProcess& process() { return *process_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  explicit OwnGateway(std::filesystem::path home) : home_(std::move(home)) {}

  std::filesystem::path home_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::bench
