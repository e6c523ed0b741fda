// The mailbox lock file's text: "<pid>:<this host>" (as other mbox programs
// write it) or our earlier marker names an owner; nothing else does.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/MailboxLockMarker.h"

using tarvex::MailboxLockMarker;
using tarvex::MailboxLockOwner;

// The round trip ties the two functions together: what MailboxLockMarker writes for a pid must be
// read back by MailboxLockOwner as the same pid.
TEST(MailboxLockMarkerTest, OnlyAPidOfThisHostNamesAnOwner) {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and one byte is held back, so the name ends in a null even if it is
    // cut.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string host = name;
    EXPECT_EQ(MailboxLockMarker(42), "42:" + host);
    EXPECT_EQ(MailboxLockOwner(MailboxLockMarker(::getpid())), ::getpid());
    EXPECT_EQ(MailboxLockOwner("42:" + host + "\n"), 42);
    // The earlier marker counts only with its newline; the list below refuses the same text
    // without it.
    EXPECT_EQ(MailboxLockOwner("tarvex-mailstore pid=42\n"), 42);
    // Each text breaks one rule: no host, another host, a pid that is absent, zero, negative or
    // not a number, or one newline too many.
    const std::vector<std::string> others = {"",
                                             "42\n",
                                             "42:" + host + "x",
                                             "42:other-" + host,
                                             "42:",
                                             ":" + host,
                                             "x:" + host,
                                             "0:" + host,
                                             "-3:" + host,
                                             "4 2:" + host,
                                             "42:" + host + "\n\n",
                                             "tarvex-mailstore pid=42",
                                             "tarvex-mailstore pid=x\n",
                                             "Tarvex-Mailstore pid=42\n"};
    for (const std::string& content : others) {
        EXPECT_FALSE(MailboxLockOwner(content)) << content;
    }
}
