// The signature of a stored message's copy: made from the file, none when
// the sender's domain has no key, and no copy at all (nullopt) when a
// passing fault kept the key from being read, so that it waits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "msgauth/CopySigner.h"
#include "msgauth/DkimKeyFiles.h"

namespace tarvex {
namespace {

TEST(CopySigner, AnUnreadableKeyMakesNoCopyAndAMissingOneAnUnsignedCopy) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string text = "From: ann@example.org\r\nSubject: x\r\n\r\nbody\r\n";
    ASSERT_EQ(::pwrite(::fileno(file), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    std::string error;
    const DkimKey key{"example.org", "sel", DkimKey::Type::kEd25519,
                      DkimKeyFiles::Generate(DkimKey::Type::kEd25519, error)};
    struct Case {
        const char* what;
        DkimKeyAnswer answer;
        std::optional<size_t> fields;  // DKIM-Signature fields; nullopt: no copy
    };
    const Case cases[] = {
        {"a key", {key, "", false}, 1},
        {"none", {}, 0},
        {"unusable", {std::nullopt, "unknown key type 'dsa'", false}, 0},
        {"unreadable", {std::nullopt, "key: Too many open files", true}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto lines = CopySigner::Lines(
            {"From: ann@example.org\r\n", "Subject: x\r\n"}, "ann@example.org", "mx.example.org",
            ::fileno(file), 0, [&](const std::string&) { return c.answer; }, error);
        ASSERT_EQ(lines.has_value(), c.fields.has_value()) << error;
        if (!lines) continue;
        EXPECT_EQ(!lines->empty() && lines->front().rfind("DKIM-Signature:", 0) == 0, *c.fields == 1);
        EXPECT_EQ(error.empty(), c.answer.error.empty()) << error;
    }
    std::fclose(file);
}

}  // namespace
}  // namespace tarvex
