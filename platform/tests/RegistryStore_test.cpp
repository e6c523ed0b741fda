// Tests of the SQLite registry: key tree and case rules, value types and
// their conversions, the registry's enumeration order, subtree deletion and
// moves, limits, transactions, and sharing by threads and processes.
#include "platform/RegistryStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Runs the registry store against a real database file in a temporary directory that each test
// gets afresh. Every fixture test goes through the shared store_, writing keys and values and
// reading them back, often in another case, so a lookup that depended on spelling would fail.
// Refusals come in two forms: a missing key or value gives false or an empty result, while a
// forbidden operation or an oversized name throws RegistryStore::Error. The process test opens a
// second store on the same path, and the last test needs no database because it checks just the
// choice of the default path.
class RegistryStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-registry-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // Nothing in the fixture makes the var level, so the store has to create it.
        path_ = dir_ + "/var/registry.db";
        store_ = std::make_unique<RegistryStore>(path_);
    }
    void TearDown() override {
        // Closes the database before its files are deleted.
        store_.reset();
        fs::remove_all(dir_);
    }

    std::string dir_, path_;
    std::unique_ptr<RegistryStore> store_;
};

TEST_F(RegistryStoreTest, KeysAreCaseInsensitiveAndKeepTheirSpelling) {
    // The empty path is the root, which exists even in a new store.
    EXPECT_TRUE(store_->KeyExists(""));
    EXPECT_FALSE(store_->KeyExists("SOFTWARE\\Moxtrell"));
    // CreateKey tells whether it made the key: true here, with the missing levels above it, and
    // false on the next line, where just the case differs.
    EXPECT_TRUE(store_->CreateKey("SOFTWARE\\Moxtrell\\Tarvex-Smtp"));
    EXPECT_FALSE(store_->CreateKey("software\\MOXTRELL\\tarvex-smtp"));
    EXPECT_TRUE(store_->KeyExists("SOFTWARE\\Moxtrell"));
    EXPECT_TRUE(store_->KeyExists("\\software\\\\moxtrell\\"));  // empty components are ignored
    // The spelling comes from the creation, not from the path used to ask.
    EXPECT_EQ(store_->KeyName("software\\moxtrell\\TARVEX-SMTP"), "Tarvex-Smtp");
    EXPECT_EQ(store_->SubkeyNames("SOFTWARE"), std::vector<std::string>{"Moxtrell"});
}

TEST_F(RegistryStoreTest, ValuesKeepTheirTypeAndConvertOnRead) {
    store_->SetString("A\\B", "Name", "text");
    store_->SetDword("A\\B", "Port", 25);
    EXPECT_TRUE(store_->KeyExists("a\\b"));  // writing creates the key and its levels
    EXPECT_EQ(store_->GetString("a\\b", "NAME"), "text");
    EXPECT_EQ(store_->GetDword("A\\B", "port"), 25u);
    EXPECT_EQ(store_->GetValue("A\\B", "Port")->type, RegistryStore::Type::Dword);
    EXPECT_FALSE(store_->GetValue("A\\B", "Missing"));
    // A missing key reads like a missing value: an empty optional and no exception.
    EXPECT_FALSE(store_->GetValue("A\\C", "Name"));

    struct Case {
        const char* text;
        std::optional<uint32_t> dword;
    };
    // Text converts when the whole of it is a number from -2147483648 to 4294967295. Negative
    // numbers wrap to 32 bits, so "-1" gives 0xFFFFFFFF. "4294967296" and "-2147483649" lie one
    // step outside the range and give nothing, as do empty text and trailing letters.
    const Case cases[] = {
        {"25", 25u},
        {"-1", 0xFFFFFFFFu},
        {"4294967295", 0xFFFFFFFFu},
        {"+7", 7u},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
        {"12ab", std::nullopt},
        {"abc", std::nullopt},
        {"-2147483649", std::nullopt},
    };
    for (const auto& c : cases) {
        store_->SetString("A", "v", c.text);
        EXPECT_EQ(store_->GetDword("A", "v"), c.dword) << c.text;
    }
    // The way back is unsigned: the same bits read as "4294967295", not as "-1".
    store_->SetDword("A", "v", 0xFFFFFFFFu);
    EXPECT_EQ(store_->GetString("A", "v"), "4294967295");
}

TEST_F(RegistryStoreTest, OverwritingAValueKeepsItsNameAndTakesTheNewType) {
    store_->SetString("K", "Value", "1");
    // Replaces the value written as "Value": one entry remains, with the first spelling but the
    // new type and number.
    store_->SetDword("K", "VALUE", 2);
    auto values = store_->Values("K");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "Value");
    EXPECT_EQ(values[0].value.type, RegistryStore::Type::Dword);
    EXPECT_EQ(values[0].value.dword, 2u);
}

TEST_F(RegistryStoreTest, EnumerationIsCaseInsensitiveInRegistryOrder) {
    // The registry compares upper-cased names, so '_' sorts after letters.
    for (const char* name : {"b", "a_b", "C", "AAB", "A"}) {
        store_->CreateKey(std::string("Users\\") + name);
        store_->SetString("Users", name, "x");
    }
    // AAB comes before a_b because 'A' (0x41) is below '_' (0x5F). Compared in lower case, 'a'
    // (0x61) would be above '_' and the two would swap.
    const std::vector<std::string> expected{"A", "AAB", "a_b", "b", "C"};
    EXPECT_EQ(store_->SubkeyNames("Users"), expected);
    EXPECT_EQ(store_->ValueNames("users"), expected);
    EXPECT_TRUE(store_->SubkeyNames("Missing").empty());
}

// The neighbours are chosen around the separator: '[' (0x5B) and ']' (0x5D) are the characters on
// either side of the backslash (0x5C). A range or prefix match that is off by one would take
// "a[x", "a]x" or "ab" along with "a".
TEST_F(RegistryStoreTest, DeleteTreeTakesTheSubtreeAndNoNeighbour) {
    for (const char* key : {"U\\a\\x\\y", "U\\a[x", "U\\a]x", "U\\ab", "U\\b"})
        store_->SetString(key, "v", key);
    store_->SetString("U\\a", "v", "a");
    EXPECT_TRUE(store_->DeleteTree("U\\A"));
    EXPECT_FALSE(store_->KeyExists("U\\a"));
    EXPECT_FALSE(store_->KeyExists("U\\a\\x"));
    EXPECT_FALSE(store_->GetValue("U\\a\\x\\y", "v"));
    EXPECT_EQ(store_->SubkeyNames("U"), (std::vector<std::string>{"ab", "a[x", "a]x", "b"}));
    EXPECT_EQ(store_->GetString("U\\a]x", "v"), "U\\a]x");
    // Deleting what is no longer there returns false; deleting the root, as below, is refused with
    // an exception.
    EXPECT_FALSE(store_->DeleteTree("U\\a"));
    EXPECT_THROW(store_->DeleteTree(""), RegistryStore::Error);
}

TEST_F(RegistryStoreTest, MoveTreeCarriesEveryValueAndKey) {
    store_->SetString("Users\\old.org", "Description", "d");
    store_->SetString("Users\\old.org\\Bob", "Password", "p");
    store_->SetDword("Users\\old.org\\Bob", "Type", 1);
    // Keys without values have to move too, so a move that followed just the values would lose
    // these.
    store_->CreateKey("Users\\old.org\\Empty\\Deep");
    // Shares the prefix "old.org" without being below it, so it must stay where it is.
    store_->SetString("Users\\old.orgx", "Description", "neighbour");

    EXPECT_TRUE(store_->MoveTree("Users\\OLD.org", "Users\\New.org"));
    EXPECT_FALSE(store_->KeyExists("Users\\old.org"));
    // The moved key takes the spelling of the target path, while the keys below it keep their own,
    // as "Bob" does.
    EXPECT_EQ(store_->KeyName("Users\\new.org"), "New.org");
    EXPECT_EQ(store_->GetString("Users\\new.org", "Description"), "d");
    EXPECT_EQ(store_->GetString("Users\\new.org\\bob", "Password"), "p");
    EXPECT_EQ(store_->GetValue("Users\\new.org\\bob", "Type")->type, RegistryStore::Type::Dword);
    EXPECT_EQ(store_->KeyName("Users\\new.org\\bob"), "Bob");
    EXPECT_TRUE(store_->KeyExists("Users\\new.org\\Empty\\Deep"));
    EXPECT_EQ(store_->GetString("Users\\old.orgx", "Description"), "neighbour");

    // A missing source returns false and must not leave an empty target behind.
    EXPECT_FALSE(store_->MoveTree("Users\\old.org", "Users\\other.org"));
    EXPECT_FALSE(store_->KeyExists("Users\\other.org"));
    // Paths that differ just in case name the same key, so this is a move onto itself. That and a
    // move into its own subtree throw, and the tree stays whole.
    EXPECT_THROW(store_->MoveTree("Users\\new.org", "users\\NEW.ORG"), RegistryStore::Error);
    EXPECT_THROW(store_->MoveTree("Users\\new.org", "Users\\new.org\\x"), RegistryStore::Error);
    EXPECT_TRUE(store_->KeyExists("Users\\new.org\\Bob"));
}

TEST_F(RegistryStoreTest, LimitsAndHostileNames) {
    // One character over the limit; maxName sits exactly on it and has to be accepted.
    std::string longName(RegistryStore::kMaxNameLength + 1, 'n');
    std::string maxName(RegistryStore::kMaxNameLength, 'n');
    EXPECT_FALSE(RegistryStore::IsValidKeyPath("A\\" + longName));
    EXPECT_TRUE(RegistryStore::IsValidKeyPath("A\\" + maxName));
    EXPECT_THROW(store_->SetString("A\\" + longName, "v", "x"), RegistryStore::Error);
    EXPECT_THROW(store_->SetString("A", longName, "x"), RegistryStore::Error);
    EXPECT_THROW(store_->SetString("A", "v", std::string(RegistryStore::kMaxValueLength + 1, 'x')),
                 RegistryStore::Error);
    store_->SetString("A\\" + maxName, maxName, std::string(RegistryStore::kMaxValueLength, 'x'));
    // Even a plain query throws for an invalid path instead of answering false.
    EXPECT_THROW(store_->KeyExists("A\\" + longName), RegistryStore::Error);

    // Names are data, whatever they hold.
    const std::string hostile = "x'); DELETE FROM reg_key; --%_\"";
    store_->SetString(hostile, hostile, hostile);
    EXPECT_EQ(store_->GetString(hostile, hostile), hostile);
    // Written earlier in this test; it would be gone if the text in the name had run as a
    // statement.
    EXPECT_TRUE(store_->KeyExists("A"));
}

TEST_F(RegistryStoreTest, TransactionRollsBackUnlessCommitted) {
    try {
        // The exception leaves this scope without a Commit, so the destructor undoes both writes,
        // including the one made through a nested transaction.
        RegistryStore::Transaction transaction(*store_);
        store_->SetString("T", "a", "1");
        store_->SetString("T\\Sub", "b", "2");  // nested transaction joins the outer one
        throw std::runtime_error("abort");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(store_->KeyExists("T"));
    {
        RegistryStore::Transaction transaction(*store_);
        store_->SetString("T", "a", "1");
        transaction.Commit();
    }
    EXPECT_EQ(store_->GetString("T", "a"), "1");
    // Returns the number of values removed; the predicate accepts each one, and T holds one.
    EXPECT_EQ(store_->DeleteValuesIf("T", [](const RegistryStore::NamedValue&) { return true; }), 1);
    EXPECT_TRUE(store_->Values("T").empty());
}

TEST_F(RegistryStoreTest, DatabaseIsPrivateAndInWalMode) {
    // The write makes sure that the log and index files exist. The store stays open during the
    // checks, since SQLite normally removes both files when the last connection closes.
    store_->SetString("A", "v", "x");
    // The write-ahead log and its index hold the same secrets.
    for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(RegistryStoreTest, ThreadsAndProcessesShareTheFile) {
    constexpr int kThreads = 4, kWrites = 100;
    // Forked before the threads start, so the child does not inherit locks held by threads it
    // lacks.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh store in the child: the parent's connections are not used.
        int status = 0;
        // An exception must not unwind into the child's copy of the test runner, so it becomes
        // exit status 1, which the parent checks.
        try {
            RegistryStore store(path_);
            for (int i = 0; i < kWrites; ++i) store.SetDword("Shared\\Process", "v" + std::to_string(i), i);
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kWrites; ++i) {
                std::string key = "Shared\\Thread" + std::to_string(t);
                store_->SetDword(key, "v" + std::to_string(i), i);
                // Each thread must see its own write at once, while the other threads and the
                // child are writing.
                EXPECT_EQ(store_->GetDword(key, "v" + std::to_string(i)), static_cast<uint32_t>(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Four thread keys and the child's "Process" key make five. Each must hold all 100 values, so
    // a write lost to contention shows as a short count.
    EXPECT_EQ(store_->SubkeyNames("Shared").size(), kThreads + 1u);
    for (const auto& key : store_->SubkeyNames("Shared")) {
        EXPECT_EQ(store_->Values("Shared\\" + key).size(), static_cast<size_t>(kWrites)) << key;
    }
}

TEST(RegistryStorePath, EnvironmentChoosesTheFile) {
    ::setenv("TARVEX_REGISTRY", "/tmp/somewhere/reg.db", 1);
    EXPECT_EQ(RegistryStore::DefaultPath(), "/tmp/somewhere/reg.db");
    ::unsetenv("TARVEX_REGISTRY");
    // Without it: <root>/var/registry.db, <root> being the parent of the
    // directory that holds this test program.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The first parent_path drops the program name, the second its directory.
    std::string root = fs::path(self).parent_path().parent_path().string();
    EXPECT_EQ(RegistryStore::DefaultPath(), root + "/var/registry.db");
}

}  // namespace
}  // namespace tarvex
