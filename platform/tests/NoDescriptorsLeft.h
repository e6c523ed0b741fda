// For tests of what a passing EMFILE does: while an object lives, the
// process's descriptor limit is lowered and every descriptor below it is
// taken, so the next open(2) of this process fails with EMFILE.  The limit
// and the descriptors are given back when it goes.  Tests only; other
// threads of the process meet the same limit meanwhile.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace tarvex::test {

class NoDescriptorsLeft {
  public:
    NoDescriptorsLeft() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        struct rlimit low = saved_;
        low.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (int fd : held_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    // Whether the limit was lowered and the descriptors taken.
    bool Active() const { return lowered_ && !held_.empty(); }

  private:
    struct rlimit saved_ {};
    bool lowered_ = false;
    std::vector<int> held_;
};

}  // namespace tarvex::test
