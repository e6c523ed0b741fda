// The mailbox lock marker: only the exact line the mail store writes names
// an owner.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/MailboxLockMarker.h"

using tarvex::MailboxLockMarker;
using tarvex::MailboxLockOwner;

TEST(MailboxLockMarkerTest, OnlyTheExactMarkerNamesAnOwner) {
    EXPECT_EQ(MailboxLockOwner("tarvex-mailstore pid=42\n"), 42);
    EXPECT_EQ(MailboxLockOwner(MailboxLockMarker(::getpid())), ::getpid());
    for (const char* content :
         {"", "42\n", "tarvex-mailstore pid=42", "tarvex-mailstore pid=\n", "tarvex-mailstore pid=x\n",
          "tarvex-mailstore pid=0\n", "tarvex-mailstore pid=4 2\n", "Tarvex-Mailstore pid=42\n",
          "tarvex-mailstore pid=-3\n", "tarvex-mailstore pid=42\n\n"}) {
        EXPECT_FALSE(MailboxLockOwner(content)) << content;
    }
}
