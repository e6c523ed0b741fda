// The Domain page: a first host name creating its domain and accounts,
// renames with and without the new directory, names that do not resolve,
// and clearing the identity.
#include "console/IdentityPageLogic.h"
#include "console/tests/ConsoleFixture.h"

namespace tarvex::testing {
namespace {

// Plays an operator who types a host name and saves it, with the fixture's address map standing
// for the name server. Save does the domain work at once: it checks and resolves the name, then
// creates, renames or deletes the domain with its directory, asking the scripted operator where a
// decision is needed. The tests compare the store, the disk and the recorded questions after each
// attempt, and a refused one must leave the first two as they were. Apply follows where the stored
// host name and SavedValue are checked after a success.
class IdentityPageTest : public ConsoleTest {
  protected:
    // The core must exist before the page. Initialise is left to the tests.
    void SetUp() override {
        ConsoleTest::SetUp();
        page_ = std::make_unique<IdentityPageLogic>(*core_);
    }
    // Types the name and saves it; the result is Save's, false when the name was refused or the
    // operator backed out.
    bool SaveName(const std::string& name) {
        page_->SetText(name);
        return page_->Save();
    }
    std::unique_ptr<IdentityPageLogic> page_;
};

TEST_F(IdentityPageTest, FirstHostNameCreatesItsDomainAndAccounts) {
    // Of several addresses the first one becomes the domain's IpAddress.
    addresses_["mail.example.org"] = {"192.0.2.7", "192.0.2.8"};
    page_->Initialise();
    EXPECT_EQ(page_->Text(), "");
    ASSERT_TRUE(SaveName("mail.example.org")) << ::testing::PrintToString(ui_.messages);
    page_->Apply();

    EXPECT_EQ(Domains(), std::vector<std::string>{"mail.example.org"});
    EXPECT_EQ(GetDomainProperty("mail.example.org", "Description"), "Primary Domain");
    EXPECT_EQ(GetDomainProperty("mail.example.org", "IpAddress"), "192.0.2.7");
    EXPECT_EQ(GetDomainProperty("mail.example.org", "IsPrimary"), "yes");
    EXPECT_EQ(Accounts("mail.example.org"), (std::vector<std::string>{"postmaster", "root"}));
    EXPECT_EQ(GetAccountProperty("mail.example.org", "root", "Description"), "Root User");
    EXPECT_EQ(GetAccountProperty("mail.example.org", "postmaster", "Description"), "Postmaster");
    // No password is scripted, so ScriptedUi gave its default; this shows that the operator's
    // answer reached the account.
    EXPECT_TRUE(TarvexUserDb_ValidateUser("mail.example.org", "root", "Initial-Secret-1"));
    // One request serves both accounts.
    EXPECT_EQ(ui_.passwordRequests, std::vector<std::string>{"root and postmaster of mail.example.org"});
    EXPECT_TRUE(IsDirectory("mail.example.org"));
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "SmtpHostName"), "mail.example.org");
    EXPECT_EQ(page_->SavedValue(), "mail.example.org");
    EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(IdentityPageTest, RefusedNamesChangeNothing) {
    page_->Initialise();
    // A malformed name is a warning, while a well-formed name without an address is a message, so
    // both lists are compared. The fixture's resolver knows localhost alone until a test adds
    // names.
    struct Case {
        std::string name;
        std::vector<std::string> warnings;
        std::vector<std::string> messages;
    } cases[] = {
        {"bad!name.org",
         {"Host name is not a valid domain name: Illegal character at position 4 in domain name "
          "'bad!name.org'."},
         {}},
        {"unknown.example",
         {},
         {"Unable to determine address for domain name.  Cannot set the domain name as we are unable to "
          "validate it."}},
    };
    for (const Case& c : cases) {
        ui_.Clear();
        EXPECT_FALSE(SaveName(c.name));
        EXPECT_EQ(ui_.warnings, c.warnings) << c.name;
        EXPECT_EQ(ui_.messages, c.messages) << c.name;
    }
    // A cancelled password creates nothing either.
    addresses_["mail.example.org"] = {"192.0.2.7"};
    // An empty optional is the operator's cancel. The name itself is valid and now resolves, so
    // the refusal comes from the password step.
    ui_.passwords = {std::nullopt};
    EXPECT_FALSE(SaveName("mail.example.org"));
    EXPECT_TRUE(Domains().empty());
    // value_or also accepts a property that was never written.
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "SmtpHostName").value_or(""), "");
}

TEST_F(IdentityPageTest, RenameMovesTheDirectory) {
    addresses_["a.example"] = {"192.0.2.1"};
    addresses_["b.example"] = {"192.0.2.2"};
    page_->Initialise();
    ASSERT_TRUE(SaveName("a.example"));
    // A marker file tells a moved directory from a newly made one.
    WriteFile(root_ + "a.example/root-mail", "kept");
    ASSERT_TRUE(SaveName("b.example"));
    EXPECT_EQ(Domains(), std::vector<std::string>{"b.example"});
    EXPECT_FALSE(IsDirectory("a.example"));
    EXPECT_TRUE(std::filesystem::exists(root_ + "b.example/root-mail"));
    // The address is looked up again for the new name, not carried over from 192.0.2.1.
    EXPECT_EQ(GetDomainProperty("b.example", "IpAddress"), "192.0.2.2");
    EXPECT_EQ(GetDomainProperty("b.example", "IsPrimary"), "yes");
    // The core has the new name after Save, before any Apply.
    EXPECT_EQ(core_->CachedHostName(), "b.example");
    // b.example did not exist on disk, so there was nothing to ask about.
    EXPECT_TRUE(ui_.questions.empty());

    // Without the old directory the new one is made.
    std::filesystem::remove_all(root_ + "b.example");
    // The first rename moved a.example away, so neither the source nor the destination directory
    // exists now.
    ASSERT_TRUE(SaveName("a.example"));
    EXPECT_TRUE(IsDirectory("a.example"));
}

TEST_F(IdentityPageTest, RenameOntoAnExistingDirectoryAsks) {
    addresses_["a.example"] = {"192.0.2.1"};
    addresses_["b.example"] = {"192.0.2.2"};
    page_->Initialise();
    ASSERT_TRUE(SaveName("a.example"));
    // Made behind the page's back: a directory on disk without a domain in the store.
    std::filesystem::create_directories(root_ + "b.example");

    // No: the store and the disk stay as they were.
    ui_.answers = {false};
    EXPECT_FALSE(SaveName("b.example"));
    ASSERT_EQ(ui_.questions.size(), 1u);
    EXPECT_EQ(ui_.questions[0],
              "A directory already exists with the name '" + root_ + "b.example/'.  Reuse it?");
    // A no ends the rename as a failure, which is reported in addition to the question.
    EXPECT_EQ(ui_.messages, std::vector<std::string>{"Renaming the domain has failed."});
    EXPECT_EQ(Domains(), std::vector<std::string>{"a.example"});
    EXPECT_TRUE(IsDirectory("a.example"));
    EXPECT_EQ(core_->CachedHostName(), "a.example");

    // Yes: the existing directory is the domain's; the old one stays.
    ui_.Clear();
    ui_.answers = {true};
    EXPECT_TRUE(SaveName("b.example"));
    EXPECT_EQ(Domains(), std::vector<std::string>{"b.example"});
    // Nothing is moved or merged when a directory is reused, so the mail under the old name stays
    // where it was.
    EXPECT_TRUE(IsDirectory("a.example"));
    EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(IdentityPageTest, ClearingTheIdentity) {
    addresses_["a.example"] = {"192.0.2.1"};
    page_->Initialise();
    ASSERT_TRUE(SaveName("a.example"));
    AddDomain("second.example");

    // Refused while another domain exists; the edit shows the name again.
    EXPECT_FALSE(SaveName(""));
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_TRUE(
        ui_.messages[0].starts_with("Cannot delete the primary domain while other domains still exist."));
    // The refused empty text is replaced by the name still in force.
    EXPECT_EQ(page_->Text(), "a.example");

    ConsoleError error;
    // Removes the obstacle through the core, so that the next attempt gets as far as the question.
    ASSERT_TRUE(core_->DeleteDomainWithDirectory("second.example", error));
    // Cancel keeps everything; OK deletes the domain and its directory.
    ui_.Clear();
    ui_.answers = {false};
    EXPECT_FALSE(SaveName(""));
    EXPECT_EQ(ui_.questions, std::vector<std::string>{
                                 "Setting the identity to nothing will cause all  domain information to be "
                                 "cleared.  Are you sure you wish to  do this?"});
    EXPECT_EQ(Domains(), std::vector<std::string>{"a.example"});
    // The same request again, this time confirmed.
    ui_.answers = {true};
    EXPECT_TRUE(SaveName(""));
    page_->Apply();
    EXPECT_TRUE(Domains().empty());
    EXPECT_FALSE(IsDirectory("a.example"));
    // Compared without value_or: the property must exist and be empty, not be missing.
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "SmtpHostName"), "");
    EXPECT_EQ(page_->SavedValue(), "");
}

TEST_F(IdentityPageTest, FollowsHostNameChangesOfOtherPages) {
    page_->Initialise();
    // Typed but not saved, so a change from elsewhere replaces it.
    page_->SetText("typed.example");
    core_->SetSmtpHostName("other.example");
    EXPECT_EQ(page_->Text(), "other.example");
    // The same name in another case is left as typed.
    page_->SetText("OTHER.example");
    // Host names are compared without regard to case, so "OTHER.example" already matches and the
    // operator's spelling is kept.
    core_->SetSmtpHostName("other.EXAMPLE");
    EXPECT_EQ(page_->Text(), "OTHER.example");
}

}  // namespace
}  // namespace tarvex::testing
