// A fixed-size circular byte buffer for the engine's receive and send rings.
// Offers its free and used space as at most two contiguous pieces, so that a
// readv/sendmsg moves a wrapped ring in one system call.  Not thread-safe:
// the node's lock guards it.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tarvex::detail {

class NetRing {
  public:
    explicit NetRing(std::size_t size = 0) : data_(size ? new char[size] : nullptr), size_(size) {}

    std::size_t Size() const { return size_; }
    std::size_t Used() const { return used_; }
    std::size_t Free() const { return size_ - used_; }
    bool Empty() const { return used_ == 0; }
    bool Full() const { return used_ == size_; }

    // The used bytes as up to two pieces (oldest first); returns the count.
    int UsedPieces(iovec pieces[2]) const {
        if (used_ == 0) return 0;
        const std::size_t first = std::min(used_, size_ - read_);
        pieces[0] = {data_.get() + read_, first};
        if (first == used_) return 1;
        pieces[1] = {data_.get(), used_ - first};
        return 2;
    }
    // The free space as up to two pieces, in the order it fills.
    int FreePieces(iovec pieces[2]) const {
        const std::size_t free = Free();
        if (free == 0) return 0;
        const std::size_t write = (read_ + used_) % size_;
        const std::size_t first = std::min(free, size_ - write);
        pieces[0] = {data_.get() + write, first};
        if (first == free) return 1;
        pieces[1] = {data_.get(), free - first};
        return 2;
    }
    // After bytes were written into FreePieces.
    void Produce(std::size_t count) { used_ += count; }
    // Drops the oldest `count` bytes.
    void Consume(std::size_t count) {
        read_ = (read_ + count) % size_;
        used_ -= count;
        if (used_ == 0) read_ = 0;  // keeps the next block contiguous
    }
    // Copies in `count` bytes; the caller checked Free().
    void Append(const void* bytes, std::size_t count) {
        iovec pieces[2];
        const int n = FreePieces(pieces);
        const char* from = static_cast<const char*>(bytes);
        std::size_t left = count;
        for (int i = 0; i < n && left; ++i) {
            const std::size_t part = std::min(left, pieces[i].iov_len);
            std::memcpy(pieces[i].iov_base, from, part);
            from += part;
            left -= part;
        }
        Produce(count - left);
    }
    // The byte `offset` bytes past the oldest one.
    char At(std::size_t offset) const { return data_[(read_ + offset) % size_]; }
    void Clear() { read_ = used_ = 0; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
    std::size_t read_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tarvex::detail
