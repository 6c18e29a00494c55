#pragma once
// The edit rules for providers and routes: they check a change and carry it
// into a copy of the configuration so that the document stays consistent
// (models follow their provider's id; agent selections and catalog bindings
// follow their route's id).
//
// They run inside `ConfigStore::update_checked`, under the store's exclusive
// lock, on the store's copy: a failure leaves the stored and cached document
// untouched, and an accepted provider edit is written together with the move
// of the provider's key. Each failure is one fixed sentence for the user.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/provider_checks.hpp"

namespace vantrel::lib {

// The checks that only read live with the configuration records, where the
// provider import and the provider tests reach them too.
using config::validate_model;
using config::validate_provider;

// Saves `provider` (id already trimmed) into `config`. `previous_id` is the
// id the provider had when the user began editing it (none for a new one).
// Models of the old id move to the new id; with `add_test_model`, a model for
// the provider's test model is added unless the provider already serves it.
[[nodiscard]] Result<void> apply_provider_edit(config::AppConfig& config,
                                               const config::Provider& provider,
                                               const std::optional<std::string>& previous_id,
                                               bool creating, bool add_test_model);

// Saves `route` (id already trimmed) into `config` after dropping candidates
// that name no configured model and their settings, and after routing's rule
// check. Agent selections and catalog entries bound to the old id follow the
// new one; the entries' public ids and names stay.
[[nodiscard]] Result<void> apply_route_edit(config::AppConfig& config, config::RouteRule route,
                                            const std::optional<std::string>& previous_id,
                                            bool creating);

}  // namespace vantrel::lib
