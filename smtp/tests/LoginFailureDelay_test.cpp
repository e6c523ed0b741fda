// The login failure delay: its growth per address and its bound on the
// addresses it remembers.
#include "smtp/LoginFailureDelay.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(LoginFailureDelayTest, DoublesPerFailureUpToTheMaximumAndIsForgotten) {
    LoginFailureDelay delay;
    EXPECT_EQ(delay.NoteFailure("192.0.2.1", 0), 1000u);
    EXPECT_EQ(delay.NoteFailure("192.0.2.1", 1), 2000u);
    EXPECT_EQ(delay.NoteFailure("192.0.2.2", 2), 1000u) << "per address";
    for (int i = 0; i < 10; ++i) delay.NoteFailure("192.0.2.1", 3);
    EXPECT_EQ(delay.NoteFailure("192.0.2.1", 4), LoginFailureDelay::kMaxMs);
    delay.NoteSuccess("192.0.2.1");
    EXPECT_EQ(delay.NoteFailure("192.0.2.1", 5), 1000u);
    EXPECT_EQ(delay.NoteFailure("192.0.2.2", 6 + LoginFailureDelay::kForgetMs), 1000u);
}

// Failures from more addresses than it remembers, all recent: the table
// stays at its bound, and the address with the oldest failure makes room.
TEST(LoginFailureDelayTest, RemembersAtMostItsBoundOfAddresses) {
    LoginFailureDelay delay;
    const auto address = [](std::size_t i) {
        return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255);
    };
    for (std::size_t i = 0; i < LoginFailureDelay::kMaxAddresses; ++i)
        delay.NoteFailure(address(i), static_cast<int64_t>(i));
    EXPECT_EQ(delay.NoteFailure(address(5), 70000), 2000u) << "a known address is not evicted";
    EXPECT_EQ(delay.NoteFailure("192.0.2.9", 70001), 1000u);
    EXPECT_EQ(delay.TrackedAddresses(), LoginFailureDelay::kMaxAddresses);
    EXPECT_EQ(delay.NoteFailure(address(0), 70002), 1000u) << "the oldest was forgotten";
    EXPECT_EQ(delay.NoteFailure(address(5), 70003), 4000u);
}

}  // namespace
}  // namespace tarvex
