// The cache of the domains' DKIM keys: an answer is kept while nothing it
// rests on changed, and every way a domain is re-keyed shows at the next
// look-up; a passing fault reading a key file is temporary and not kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "msgauth/DkimKeyCache.h"
#include "msgauth/DkimKeyFiles.h"
#include "platform/tests/NoDescriptorsLeft.h"

namespace tarvex {
namespace {

class DkimKeyCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-dkimcache-XXXXXX";
        root_ = ::mkdtemp(pattern);
        store_ = root_ + "/registry.db";
        std::filesystem::create_directories(DkimKeyFiles::KeyDirectory(root_));
        WriteStore();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A settings write: the store's file changes with it.
    void Set(const std::string& property, const std::string& value) {
        settings_[property] = value;
        WriteStore();
    }
    void WriteStore() { std::ofstream(store_, std::ios::app) << "w"; }
    void Key(const std::string& selector, const std::string& bytes) {
        std::string error;
        ASSERT_TRUE(DkimKeyFiles::Write(DkimKeyFiles::KeyPath(root_, "example.org", selector), bytes, error))
            << error;
    }
    DkimKeyCache MakeCache() {
        return DkimKeyCache(
            {store_, DkimKeyFiles::KeyDirectory(root_)},
            [this](const std::string& domain) {
                DkimKeyCache::Loaded loaded;
                loaded.answer = DkimKeyFiles::FindForDomain(
                    root_, domain,
                    [this](const std::string&, const std::string& p, std::string& v) {
                        auto it = settings_.find(p);
                        if (it == settings_.end()) return false;
                        v = it->second;
                        return true;
                    },
                    &loaded.keyFile);
                if (loaded.answer.key)
                    loaded.keyPath = DkimKeyFiles::KeyPath(root_, domain, loaded.answer.key->selector);
                return loaded;
            },
            /*racyNs=*/0);
    }

    std::string root_;
    std::string store_;
    std::map<std::string, std::string> settings_;
};

TEST_F(DkimKeyCacheTest, KeepsAnAnswerAndSeesEveryReKeyingAtTheNextLookUp) {
    DkimKeyCache cache = MakeCache();
    EXPECT_FALSE(cache.Find("example.org").key);  // no selector yet
    Key("one", "first key");
    Set(DkimKeyFiles::kSelectorProperty, "one");

    struct Step {
        const char* what;
        std::function<void()> change;
        const char* selector;
        const char* bytes;
    };
    const Step steps[] = {
        {"the first key", [] {}, "one", "first key"},
        {"the same selector's file replaced", [&] { Key("one", "second key"); }, "one", "second key"},
        {"a new selector",
         [&] {
             Key("two", "third key");
             Set(DkimKeyFiles::kSelectorProperty, "two");
         },
         "two", "third key"},
        {"a settings write alone", [&] { Set(DkimKeyFiles::kTypeProperty, "ed25519"); }, "two", "third key"},
        {"the key file removed",
         [&] { std::filesystem::remove(DkimKeyFiles::KeyPath(root_, "example.org", "two")); }, nullptr,
         nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const DkimKeyAnswer changed = cache.Find("Example.ORG");
        const uint64_t loads = cache.Loads();
        const DkimKeyAnswer again = cache.Find("example.org");
        EXPECT_EQ(cache.Loads(), loads) << "nothing changed, nothing is read";
        for (const DkimKeyAnswer* answer : {&changed, &again}) {
            ASSERT_EQ(answer->key.has_value(), step.selector != nullptr) << answer->error;
            if (!step.selector) {
                EXPECT_FALSE(answer->temporary);
                EXPECT_NE(answer->error.find("No such file"), std::string::npos) << answer->error;
                continue;
            }
            EXPECT_EQ(answer->key->selector, step.selector);
            EXPECT_EQ(answer->key->privateKeyPem, step.bytes);
        }
    }
    EXPECT_EQ(cache.Find("example.org").key.has_value(), false);
    // A change of metadata alone (SQLite sets its log's owner at every
    // connection) changes no answer and reads nothing.
    const uint64_t loads = cache.Loads();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's tick
    std::filesystem::permissions(store_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    cache.Find("example.org");
    EXPECT_EQ(cache.Loads(), loads);
    Key("two", "fourth key");
    EXPECT_EQ(cache.Find("example.org").key->privateKeyPem, "fourth key");
    EXPECT_EQ(cache.Find("example.org").key->type, DkimKey::Type::kEd25519);
}

// No descriptor left (EMFILE) is a passing fault: the answer says so and
// is read again at the next look-up; a key that is missing is definite.
TEST_F(DkimKeyCacheTest, AKeyFileThatCannotBeOpenedForNowIsTemporaryAndNotKept) {
    Key("one", "the key");
    Set(DkimKeyFiles::kSelectorProperty, "one");
    DkimKeyCache cache = MakeCache();
    DkimKeyAnswer answer;
    uint64_t loads = 0;
    {
        test::NoDescriptorsLeft full;
        ASSERT_TRUE(full.Active());
        answer = cache.Find("example.org");
        loads = cache.Loads();
    }
    EXPECT_FALSE(answer.key);
    EXPECT_TRUE(answer.temporary);
    EXPECT_NE(answer.error.find("Too many open files"), std::string::npos) << answer.error;
    ASSERT_TRUE(cache.Find("example.org").key);
    EXPECT_EQ(cache.Loads(), loads + 1);

    Set(DkimKeyFiles::kSelectorProperty, "missing");
    const DkimKeyAnswer missing = cache.Find("example.org");
    EXPECT_FALSE(missing.key);
    EXPECT_FALSE(missing.temporary);
}

}  // namespace
}  // namespace tarvex
