#pragma once
// The rotation state of "round_robin" and "qel" routes: one counter per key,
// process-wide. Counters start at 0, are never cleared (they outlast
// configuration changes and gateway restarts) and advance by one, wrapping,
// with every pick. Keys are "{install id}:{route id}"; the route preview uses
// an install id prefixed with "preview:", so it never moves the gateway's
// rotation.
//
// Safe from any thread: one mutex guards the map, held only while one
// counter is read, used and advanced.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantrel::router {

// Picks an index into `weights` (each at least 1, not empty) by the
// counter of `key`: the counter modulo the weights' sum falls into one
// candidate's share, walking in order; then advances the counter.
std::size_t rotation_pick(const std::string& key, std::span<const std::uint64_t> weights);

}  // namespace vantrel::router
