// Tests of key-path building relative to a base key, and of writes that
// create their missing keys.
#include "util/KvRegistry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace {

// Each leading ".." removes one level of the base, so "..\..\Top" uses up both levels and leaves
// "Top"; with an empty base it is simply dropped. Leading backslashes make the subkey absolute,
// and trailing ones on the base do not produce empty levels.
TEST(KvRegistryTest, BuildsKeyPathsRelativeToTheBase) {
    struct Case {
        const char* base;
        const char* subkey;
        const char* key;
    };
    const Case cases[] = {
        {"SOFTWARE\\Moxtrell", "Tarvex-Smtp", "SOFTWARE\\Moxtrell\\Tarvex-Smtp"},
        {"SOFTWARE\\Moxtrell\\\\", "Tarvex-Smtp", "SOFTWARE\\Moxtrell\\Tarvex-Smtp"},
        {"SOFTWARE\\Moxtrell", "..\\Other", "SOFTWARE\\Other"},
        {"SOFTWARE\\Moxtrell", "..\\..\\Top", "Top"},
        {"SOFTWARE\\Moxtrell", "..", "SOFTWARE"},
        {"SOFTWARE\\Moxtrell", "", "SOFTWARE\\Moxtrell"},
        {"SOFTWARE\\Moxtrell", "\\\\SYSTEM\\Abs", "SYSTEM\\Abs"},
        {"SOFTWARE\\Moxtrell", "A\\..\\B", "SOFTWARE\\Moxtrell\\A\\..\\B"},  // only leading ".." go up
        {"", "Name", "Name"},
        {"", "..\\Name", "Name"},
    };
    for (const auto& c : cases) {
        // Building a path is string work only, so no store is needed.
        KvRegistry registry(nullptr);
        registry.SetBaseKey(c.base);
        EXPECT_EQ(registry.BuildKeyPath(c.subkey), c.key) << c.base << " + " << c.subkey;
    }
}

TEST(KvRegistryTest, SetStringCreatesTheKey) {
    char pattern[] = "/tmp/tarvex-kvregistry-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    auto store = std::make_shared<tarvex::RegistryStore>(dir + "/registry.db");
    {
        // The inner block ends the registry before the store is reset, so that it holds no
        // reference to the store when the directory is removed.
        KvRegistry registry(store);
        registry.SetBaseKey("SOFTWARE\\Moxtrell\\");
        EXPECT_FALSE(store->KeyExists("SOFTWARE\\Moxtrell\\Tarvex-Smtp"));
        ASSERT_TRUE(registry.SetString("Tarvex-Smtp", "Path", "/opt/tarvex/bin/Tarvex_Gui"));
        ASSERT_TRUE(registry.SetString("..\\Elsewhere", "Value", "x"));
        // A value name of 300 characters is refused, and the caller learns it from the return
        // value.
        EXPECT_FALSE(registry.SetString("Tarvex-Smtp", std::string(300, 'n'), "too long a name"));
    }
    // Reading in lower case shows that neither key nor value names depend on case. The reads go
    // straight to the store, so a wrongly built path could not cancel itself out.
    EXPECT_EQ(store->GetString("software\\moxtrell\\tarvex-smtp", "path"), "/opt/tarvex/bin/Tarvex_Gui");
    EXPECT_EQ(store->GetValue("SOFTWARE\\Moxtrell\\Tarvex-Smtp", "Path")->type,
              tarvex::RegistryStore::Type::String);
    EXPECT_EQ(store->GetString("SOFTWARE\\Elsewhere", "Value"), "x");
    store.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
