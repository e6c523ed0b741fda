// The process's limit of open descriptors (RLIMIT_NOFILE).  A server holds
// a few per connection, more than the usual soft limit of 1024 allows for
// hundreds of sessions; the hard limit is what the administrator granted.
#pragma once

namespace tarvex {

// Raises the soft limit to the hard one; a failure leaves it as it was.
void RaiseDescriptorLimit();

}  // namespace tarvex
