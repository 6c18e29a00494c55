/*
 * Connects the library's shell interface to an event hub, an exit callback and a fixed list of
 * addresses, all held by the object itself.
 */
#include "shell/http_shell.hpp"

#include <algorithm>
#include <mutex>

#include "lib/bridge.hpp"

namespace vantrel::shell {

HttpShell::HttpShell(std::function<void(int)> exit, std::vector<std::string> allowed_urls)
    : exit_(std::move(exit)), allowed_urls_(std::move(allowed_urls)) {}

std::string_view HttpShell::kind() const {
  return lib::bridge::kKindHttp;
}

void HttpShell::emit(std::string_view event, boost::json::value payload) {
  events_.emit(std::string(event), std::move(payload));
}

void HttpShell::request_exit(int status) {
  // Several threads may ask to exit; the first status wins and later ones are dropped.
  std::call_once(exit_once_, [&] { exit_(status); });
}

Result<void> HttpShell::open_url(std::string_view url) {
  // The whole text must match, so an address differing by a trailing slash is refused.
  if (std::ranges::find(allowed_urls_, url) == allowed_urls_.end())
    return fail("This address cannot be opened");
  return {};
}

}  // namespace vantrel::shell
