#pragma once
// The shared tolerant JSON look-ups, under this module's detail namespace.

#include "protocol/members.hpp"

namespace vantrel::protocol::response::detail {

using namespace vantrel::protocol::members;

}  // namespace vantrel::protocol::response::detail
