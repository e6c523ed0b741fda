// The Accounts page: the initial accounts of an empty domain, adds of each
// type and their refusals, the pending-change question, deletes and the
// selection after them, large domains, and a listing that fails.
#include "console/AccountPageLogic.h"
#include "console/tests/ConsoleFixture.h"

namespace tarvex::testing {
namespace {

// Set-up builds the page but does not initialise it, because each case first has to arrange its
// domains. Calls to Initialise therefore come after Configure and AddDomain.
class AccountPageTest : public ConsoleTest {
  protected:
    void SetUp() override {
        // The base set-up has to run first, since the page is constructed from *core_.
        ConsoleTest::SetUp();
        page_ = std::make_unique<AccountPageLogic>(*core_);
    }
    // Names come back in display order, so comparisons also check where a new row was placed.
    std::vector<std::string> RowNames() const {
        std::vector<std::string> names;
        for (const auto& row : page_->Rows()) names.push_back(row.name);
        return names;
    }
    // A member of the derived class is destroyed before those of the base, so the page goes before
    // the fixture's own members.
    std::unique_ptr<AccountPageLogic> page_;
};

TEST_F(AccountPageTest, WithoutDomainsTheSheetCloses) {
    // False tells the caller to close the sheet. The message has already been shown by then.
    EXPECT_FALSE(page_->Initialise());
    EXPECT_EQ(ui_.messages, std::vector<std::string>{"Cannot process any users without a domain name."});
}

TEST_F(AccountPageTest, EmptyDomainGetsRootAndPostmaster) {
    Configure("zeta.example");
    AddDomain("alpha.example");
    ASSERT_TRUE(page_->Initialise());
    // The list is sorted by name, while the selection starts at the primary domain, so the first
    // selected index need not be 0.
    EXPECT_EQ(page_->Domains(), (std::vector<std::string>{"alpha.example", "zeta.example"}));
    EXPECT_EQ(page_->CurrentDomain(), "zeta.example");  // the primary domain first
    // The primary domain already has its accounts after Configure, so opening it asks for no
    // password.
    EXPECT_TRUE(ui_.passwordRequests.empty());

    // Scripted answers have to be in place before the call that asks for them.
    ui_.passwords = {std::string("Alpha-Secret-2")};
    // Index 0 is alpha.example in the sorted list. It has no accounts, and choosing it is what
    // creates the initial two.
    page_->ChooseDomain(0);
    // One question covers both accounts, so they start with the same password.
    EXPECT_EQ(ui_.passwordRequests, std::vector<std::string>{"root and postmaster of alpha.example"});
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"postmaster", "root"}));
    EXPECT_EQ(page_->Rows()[1].description, "Root User");
    EXPECT_TRUE(TarvexUserDb_ValidateUser("alpha.example", "root", "Alpha-Secret-2"));
    EXPECT_EQ(page_->Selected(), 0);
    EXPECT_EQ(page_->AccountName(), "postmaster");
    EXPECT_EQ(page_->ExtraLabel(), "Password:");
    EXPECT_EQ(page_->Extra(), "");  // the stored password is never shown
}

TEST_F(AccountPageTest, AddsOfEachTypeWithTheirInitialValues) {
    Configure("zeta.example");
    ASSERT_TRUE(page_->Initialise());
    // The result is the text of the refusal, and an empty string means the name may be used.
    EXPECT_EQ(page_->CheckNewAccount(""), "Account Name cannot be empty.");
    EXPECT_EQ(page_->CheckNewAccount("root"), "Account name already exists.");
    EXPECT_EQ(page_->CheckNewAccount("ann"), "");

    // An alias starts out pointing to root and takes its own name as description, so it is
    // complete without further questions.
    ASSERT_TRUE(page_->AddAccount("sales", TarvexUserType_Alias));
    EXPECT_EQ(page_->AccountName(), "sales");
    EXPECT_EQ(page_->ExtraLabel(), "Alias To:");
    EXPECT_EQ(page_->Extra(), "root");
    EXPECT_EQ(page_->Description(), "sales");
    ASSERT_TRUE(page_->AddAccount("joe", TarvexUserType_Forward));
    EXPECT_EQ(GetAccountProperty("zeta.example", "joe", "ForwardTo"), "joe@zeta.example");
    EXPECT_EQ(page_->ExtraLabel(), "Forward To:");
    ui_.passwords = {std::string("Ann-Secret-3")};
    ASSERT_TRUE(page_->AddAccount("ann", TarvexUserType_User));
    // Of the three types added here, only the user needed a password. The alias and the forward
    // were added without a question.
    EXPECT_EQ(ui_.passwordRequests, std::vector<std::string>{"ann@zeta.example"});
    EXPECT_TRUE(TarvexUserDb_ValidateUser("zeta.example", "ann", "Ann-Secret-3"));
    // New accounts are appended, not sorted in, and the selection moves to the new row, here index
    // 4.
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"postmaster", "root", "sales", "joe", "ann"}));
    EXPECT_EQ(page_->Selected(), 4);

    // A cancelled password adds nothing; a refused name is shown.
    ui_.passwords = {std::nullopt};
    EXPECT_FALSE(page_->AddAccount("bob", TarvexUserType_User));
    // No value at all, as opposed to an empty one, shows that the account does not exist.
    EXPECT_FALSE(GetAccountProperty("zeta.example", "bob", "Description"));
    EXPECT_FALSE(page_->AddAccount("bad@name", TarvexUserType_Alias));
    // One message for two failed adds: the cancelled password stays silent, and only the name
    // refused by the store is reported.
    ASSERT_EQ(ui_.messages.size(), 1u);
    // Only the start is compared, because the error number and its text come from the store.
    EXPECT_TRUE(ui_.messages[0].starts_with("An error occurred adding the account.\n\nerror "))
        << ui_.messages[0];
    EXPECT_EQ(RowNames().size(), 5u);
}

TEST_F(AccountPageTest, PendingChangesAreAskedFor) {
    Configure("zeta.example");
    ASSERT_TRUE(page_->Initialise());
    ASSERT_EQ(page_->AccountName(), "postmaster");
    const std::string question = "The account information has changed.  Save the change before continuing?";

    // Cancel leaves the stored account as it was.
    page_->EditDescription("Changed once");
    EXPECT_TRUE(page_->IsModified());
    // False stands for Cancel and true for OK. The answer decides what happens to the edit, and
    // the selection moves on either way.
    ui_.answers = {false};
    page_->RowSelected(1);
    EXPECT_EQ(ui_.questions, std::vector<std::string>{question});
    EXPECT_EQ(GetAccountProperty("zeta.example", "postmaster", "Description"), "Postmaster");
    EXPECT_EQ(page_->AccountName(), "root");

    // OK stores it; a description alone leaves the password.
    page_->EditDescription("The root");
    ui_.answers = {true};
    // Leaving row 1 stores the edit under root, the account that was being edited, before the
    // fields switch to row 0.
    page_->RowSelected(0);
    EXPECT_EQ(GetAccountProperty("zeta.example", "root", "Description"), "The root");
    EXPECT_EQ(page_->Rows()[1].description, "The root");
    // The password field is always shown empty, so an untouched field must not be stored as an
    // empty password.
    EXPECT_TRUE(TarvexUserDb_ValidateUser("zeta.example", "root", "Initial-Secret-1"));

    // A new password is stored when the field was filled in; Apply saves
    // without a question.
    page_->EditExtra("New-Secret-4");
    // Earlier questions are cleared so that the next check speaks for Apply alone.
    ui_.Clear();
    page_->Apply();
    EXPECT_TRUE(ui_.questions.empty());
    EXPECT_TRUE(TarvexUserDb_ValidateUser("zeta.example", "postmaster", "New-Secret-4"));
    EXPECT_FALSE(page_->IsModified());

    // A value the store refuses is reported, not passed over.
    ASSERT_TRUE(page_->AddAccount("sales", TarvexUserType_Alias));
    // An alias to itself is refused by the store. The stored target stays root, as the last check
    // of this case shows.
    page_->EditExtra("sales");
    page_->Apply();
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_TRUE(ui_.messages[0].starts_with("Unable to save the information of the account sales."))
        << ui_.messages[0];
    EXPECT_EQ(GetAccountProperty("zeta.example", "sales", "AliasTo"), "root");
}

TEST_F(AccountPageTest, DeleteSelectsTheNextRow) {
    Configure("zeta.example");
    ASSERT_TRUE(page_->Initialise());
    ASSERT_TRUE(page_->AddAccount("sales", TarvexUserType_Alias));
    // The rows are now postmaster, root and sales. Deleting index 2 leaves no row there, so the
    // selection drops to 1.
    page_->SelectRow(2);
    ASSERT_TRUE(page_->DeleteAccount());  // the last row: the one before it
    EXPECT_EQ(page_->Selected(), 1);
    EXPECT_EQ(page_->AccountName(), "root");
    // Deleting index 0 moves root up into it, so the index stays and the account changes.
    page_->SelectRow(0);
    ASSERT_TRUE(page_->DeleteAccount());  // the row that took its place
    EXPECT_EQ(page_->AccountName(), "root");
    ASSERT_TRUE(page_->DeleteAccount());  // the only row: no selection
    EXPECT_EQ(page_->Selected(), -1);
    EXPECT_FALSE(page_->FieldsEnabled());
    EXPECT_FALSE(page_->CanDelete());
    EXPECT_TRUE(page_->CanAdd());
    // Deleting the last account does not bring back root and postmaster. The domain stays empty in
    // the store, and adding remains possible.
    EXPECT_TRUE(Accounts("zeta.example").empty());
}

TEST_F(AccountPageTest, ListsLargeDomainsInFull) {
    Configure("zeta.example");
    // Far more than 32 KB of names.
    const std::string filler(180, 'x');
    // Each name has 8 + 180 = 188 characters, so 300 of them take 56,400. Counting from 1000 keeps
    // the names distinct and equally long.
    for (int i = 0; i < 300; ++i) {
        std::string name = "user" + std::to_string(1000 + i) + filler;
        ASSERT_TRUE(
            TarvexUserDb_AddUserToDomain("zeta.example", name.c_str(), TarvexUserType_Forward, "d", 0));
    }
    ASSERT_TRUE(page_->Initialise());
    // The 300 forwards plus root and postmaster.
    EXPECT_EQ(page_->Rows().size(), 302u);
}

TEST_F(AccountPageTest, FailedListingIsAnErrorAndCreatesNothing) {
    Configure("zeta.example");
    AddDomain("gone.example");
    ASSERT_TRUE(page_->Initialise());
    // Another program deletes the domain behind the page's back.
    ASSERT_TRUE(TarvexUserDb_DeleteDomain("gone.example"));
    // A failed listing must not be taken for an empty domain, which would ask for a password and
    // create accounts. The answer is supplied so that such a mistake would run its full course and
    // show up below.
    ui_.passwords = {std::string("Never-Used-5")};
    // The deletion went straight to the user database and not through the core, so the page still
    // lists gone.example at index 0.
    page_->ChooseDomain(0);
    EXPECT_TRUE(ui_.passwordRequests.empty());
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_TRUE(ui_.messages[0].starts_with("Unable to list the accounts of gone.example."))
        << ui_.messages[0];
    EXPECT_TRUE(page_->Rows().empty());
    EXPECT_FALSE(DomainExists("gone.example"));
}

TEST_F(AccountPageTest, FollowsDomainChangesOfOtherPages) {
    Configure("zeta.example");
    ASSERT_TRUE(page_->Initialise());
    ConsoleError error;
    // Changes made through the core reach the open page without another Initialise. A new domain
    // extends the list and leaves the selection alone.
    ASSERT_TRUE(core_->AddDomainWithDirectory("alpha.example", "A", error));
    EXPECT_EQ(page_->Domains(), (std::vector<std::string>{"alpha.example", "zeta.example"}));
    EXPECT_EQ(page_->CurrentDomain(), "zeta.example");
    ASSERT_TRUE(core_->RenameDomainWithDirectory("zeta.example", "omega.example", error));
    EXPECT_EQ(page_->Domains(), (std::vector<std::string>{"alpha.example", "omega.example"}));
    EXPECT_EQ(page_->CurrentDomain(), "omega.example");
    // The selection follows the renamed domain, and its index is 1 because alpha.example sorts
    // before it.
    EXPECT_EQ(page_->DomainIndex(), 1);
    // Deleting the current domain moves the page to alpha.example, which is still empty. That
    // creates its initial accounts and asks for this password.
    ui_.passwords = {std::string("Alpha-Secret-2")};
    ASSERT_TRUE(core_->DeleteDomainWithDirectory("omega.example", error));
    EXPECT_EQ(page_->Domains(), std::vector<std::string>{"alpha.example"});
    EXPECT_EQ(page_->CurrentDomain(), "alpha.example");
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"postmaster", "root"}));
}

}  // namespace
}  // namespace tarvex::testing
