#pragma once
// The answer of `get_request_logs`: every stored log at or after a bound,
// newest first, each read as a record (one row that does not read fails the
// whole listing), its display names filled in from the configuration, and
// written again as one JSON array.
//
// Reading and writing the rows is the listing's whole cost (the query walks
// an index), so the rows are shared out among the blocking pool's threads.
// The calling thread, itself a worker of that pool, takes parts too and
// waits only for parts that other threads have already begun, never for
// queued ones: listings running at once cannot starve each other of threads.

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/store.hpp"

namespace vantrel::lib {

// Blocking. `bound` is in the stored form (request_log_bound.hpp); `helpers`
// is how many jobs to post to `pool` besides the calling thread's own work.
[[nodiscard]] Result<std::string> request_log_listing(const config::ConfigStore& store,
                                                      std::string_view bound,
                                                      boost::asio::any_io_executor pool,
                                                      unsigned helpers = 3);

}  // namespace vantrel::lib
