// The soft limit of open descriptors, raised to the hard one.
#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

namespace tarvex {

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace tarvex
