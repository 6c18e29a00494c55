#pragma once
// The limit of descriptors this process may have open.
//
// The soft limit is raised to the hard one at start, so that the gateway can
// hold as many agent connections as the system lets this user have (the
// common soft limit of 1,024 would allow it fewer than 500). Programs this
// process starts get back the soft limit it started with: some still use
// select(), which fails on a descriptor above 1,023, or walk every possible
// descriptor at start.

#include <sys/types.h>

namespace vantrel::platform {

// Raises the soft limit of open descriptors to the hard limit; does nothing
// when they are equal, when it fails, or after the first call. Call it at
// start, before any other thread runs.
void raise_descriptor_limit();

// Gives the started program `child` the soft limit this process started
// with, when `raise_descriptor_limit` raised it; a failure leaves the child
// as it is.
void restore_descriptor_limit(pid_t child);

}  // namespace vantrel::platform
