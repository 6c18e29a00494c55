#pragma once
// The provider connection test: does this endpoint, with this key and this
// test model, produce a real model answer? One tiny non-streamed request
// goes straight to the provider (not through the gateway), through the
// outbound client of the stored gateway settings, and the answer is judged
// by `validate`.
//
// Runs as a task on the shared run time and stores nothing. Keys never
// appear in what it returns.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/provider.hpp"
#include "config/store.hpp"

namespace vantrel::provider_test {

inline constexpr std::string_view kSucceeded = "Test request succeeded.";
inline constexpr std::size_t kMaxTestResponseBytes = 256u << 10;

// Tests `provider` (a draft being edited, or a saved record) with `key` when
// it is given and not blank. Otherwise the saved provider's stored key is
// used, but only when the draft still points at the saved provider's
// address: a stored key is never sent anywhere the user has not saved.
// Returns "Test request succeeded." or fails with one message. `store`
// must outlive the awaited call.
boost::asio::awaitable<Result<std::string>> test_provider_draft(const config::ConfigStore& store,
                                                                config::Provider provider,
                                                                std::optional<std::string> key);

}  // namespace vantrel::provider_test
