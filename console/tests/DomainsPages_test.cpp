// The Multiple Domains page with its Domain Information dialog, and the DNS
// page: virtual and secondary domains, the status line, the buttons, the
// address question, and the name-server checks and fill-in.
#include "console/DnsPageLogic.h"
#include "console/MultipleDomainsPageLogic.h"
#include "console/tests/ConsoleFixture.h"

namespace tarvex::testing {
namespace {

// Drives the page and its dialog without a window, against the fixture's real store and mailbox
// directories. A test makes a primary domain with Configure, lets Initialise load the rows, and
// hands an accepted DomainInfoLogic to Add or Edit, which change the rows, the store and the disk
// together. Results are therefore read from several sides: the page's rows and status line, the
// domain properties, the accounts and the directories. The page also takes changes from the core
// by itself, without another Initialise.
class MultipleDomainsTest : public ConsoleTest {
  protected:
    // The base part runs first because it creates the core that the page is built on. The page is
    // not initialised here, so a test can fill the store before the rows are loaded.
    void SetUp() override {
        ConsoleTest::SetUp();
        page_ = std::make_unique<MultipleDomainsPageLogic>(*core_);
    }
    // Gives an accepted dialog; an empty address asks for a virtual domain. Accept is checked with
    // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    DomainInfoLogic Dialog(const std::string& name, const std::string& address) {
        DomainInfoLogic dialog = page_->NewDomainDialog();
        dialog.name = name;
        dialog.description = "About " + name;
        dialog.SetVirtual(address.empty());
        dialog.address = address;
        EXPECT_EQ(dialog.Accept(ui_), DomainInfoLogic::Field::None);
        return dialog;
    }
    // As a member of the derived fixture it is destroyed before the base's core_ and ui_, which it
    // works with.
    std::unique_ptr<MultipleDomainsPageLogic> page_;
};

TEST_F(MultipleDomainsTest, AddVirtualAndSecondaryDomains) {
    page_->Initialise();
    EXPECT_FALSE(page_->CanAdd());  // no primary domain yet
    Configure("zeta.example");
    page_->Initialise();
    ASSERT_TRUE(page_->CanAdd());
    EXPECT_EQ(page_->StatusText(), "Domain is Primary Domain");
    // The selection starts on the primary domain, for which editing and removal are off.
    EXPECT_FALSE(page_->CanEditOrRemove());

    // Add selects the new row, so the status line and buttons below already speak of
    // lists.example.
    ASSERT_TRUE(page_->Add(Dialog("lists.example", "")));
    EXPECT_EQ(GetDomainProperty("lists.example", "IpAddress"), "virtual");
    EXPECT_EQ(page_->StatusText(), "Domain is a Virtual Domain");
    EXPECT_TRUE(page_->CanEditOrRemove());
    // Nothing in the test creates these accounts; adding the domain does.
    EXPECT_EQ(Accounts("lists.example"), (std::vector<std::string>{"postmaster", "root"}));
    EXPECT_TRUE(IsDirectory("lists.example"));

    ASSERT_TRUE(page_->Add(Dialog("alpha.example", "192.0.2.9")));
    EXPECT_EQ(page_->StatusText(), "Domain is a Secondary Domain");

    // Reopened: the primary domain first, then the store's order.
    page_->Initialise();
    // One string per row lets a single comparison check order, address and description.
    std::vector<std::string> names;
    for (const auto& row : page_->Rows())
        names.push_back(row.name + " " + row.address + " " + row.description);
    // alpha.example was added last but comes before lists.example, while zeta.example leads
    // although its name sorts last.
    EXPECT_EQ(names, (std::vector<std::string>{"zeta.example 127.0.0.1 Primary Domain",
                                               "alpha.example 192.0.2.9 About alpha.example",
                                               "lists.example virtual About lists.example"}));
    EXPECT_TRUE(ui_.messages.empty()) << ::testing::PrintToString(ui_.messages);
}

TEST_F(MultipleDomainsTest, EditRenamesAndRemoveSelectsTheNextRow) {
    Configure("zeta.example");
    AddDomain("a.example", "192.0.2.1");
    AddDomain("b.example");
    page_->Initialise();
    // The rows are now 0 zeta.example, 1 a.example and 2 b.example.
    page_->Select(1);
    DomainInfoLogic dialog = page_->EditDomainDialog();
    EXPECT_EQ(dialog.name, "a.example");
    EXPECT_FALSE(dialog.IsVirtual());
    EXPECT_EQ(dialog.address, "192.0.2.1");
    dialog.name = "c.example";
    dialog.SetVirtual(true);
    ASSERT_EQ(dialog.Accept(ui_), DomainInfoLogic::Field::None);
    ASSERT_TRUE(page_->Edit(dialog));
    // The renamed row keeps its place until the next load: in sorted order b.example would be at
    // index 1. Row 2 is therefore still b.example below.
    EXPECT_EQ(page_->Rows()[1].name, "c.example");
    EXPECT_EQ(page_->Rows()[1].address, "virtual");
    EXPECT_TRUE(IsDirectory("c.example"));
    EXPECT_FALSE(IsDirectory("a.example"));

    // The last row removed: the one before it is selected.
    page_->Select(2);
    // No answers are scripted and an unscripted question gets a no, so this removal does not wait
    // for a yes.
    ASSERT_TRUE(page_->Remove());
    EXPECT_EQ(page_->Selected(), 1);
    EXPECT_FALSE(IsDirectory("b.example"));
    EXPECT_EQ(Domains(), (std::vector<std::string>{"c.example", "zeta.example"}));
}

TEST_F(MultipleDomainsTest, AddressQuestionWhenTheLookupDiffers) {
    Configure("zeta.example");
    AddDomain("moved.example", "192.0.2.1");
    AddDomain("lists.example");
    // The page does no lookup itself: it returns the names in row order, and the results come back
    // through AddressLookedUp.
    std::vector<std::string> lookups = page_->Initialise();
    EXPECT_EQ(lookups, (std::vector<std::string>{"zeta.example", "lists.example", "moved.example"}));
    // The answers are used up in order, so the no goes to lists.example and the yes to
    // moved.example.
    ui_.answers = {false, true};
    page_->AddressLookedUp("zeta.example", "127.0.0.1");    // the same: no question
    page_->AddressLookedUp("lists.example", "192.0.2.50");  // No keeps "virtual"
    page_->AddressLookedUp("moved.example", "192.0.2.2");   // Yes switches
    page_->AddressLookedUp("moved.example", "");            // a failed lookup changes nothing
    // Four results but two questions: the equal address and the empty one asked nothing.
    ASSERT_EQ(ui_.questions.size(), 2u);
    EXPECT_EQ(
        ui_.questions[1],
        "Previously specified ip address of '192.0.2.1' does not match with the ip address retrieved from "
        "the DNS server of '192.0.2.2'.  Would you like to switch the ip address to the new address?");
    EXPECT_EQ(GetDomainProperty("lists.example", "IpAddress"), "virtual");
    EXPECT_EQ(GetDomainProperty("moved.example", "IpAddress"), "192.0.2.2");
    // A yes updates the shown row as well as the store.
    EXPECT_EQ(page_->Rows()[2].address, "192.0.2.2");
}

TEST_F(MultipleDomainsTest, DialogChecksAndThePrimaryDomainsMapping) {
    Configure("zeta.example");
    page_->Initialise();
    DomainInfoLogic primary = page_->EditDomainDialog();
    EXPECT_FALSE(primary.VirtualEnabled());
    // The primary domain must keep a real address, so the request is ignored and the address field
    // stays usable.
    primary.SetVirtual(true);
    EXPECT_FALSE(primary.IsVirtual());
    EXPECT_TRUE(primary.AddressEnabled());

    DomainInfoLogic fresh = page_->NewDomainDialog();
    EXPECT_TRUE(fresh.IsVirtual());
    EXPECT_FALSE(fresh.AddressEnabled());
    // The first five cases spoil one field each. Positions count from one, so the '!' in
    // "a!.example" is at 2. The last case has the bad address of the fourth but is virtual, and
    // passes because the address is then not checked.
    struct Case {
        std::string name, description, address;
        bool isVirtual;
        DomainInfoLogic::Field field;
        std::string warning;
    } cases[] = {
        {"", "d", "", true, DomainInfoLogic::Field::Name, "Domain name cannot be empty."},
        {"a!.example", "d", "", true, DomainInfoLogic::Field::Name,
         "Domain name is not a valid domain name: Illegal character at position 2 in domain name "
         "'a!.example'."},
        {"a.example", "", "", true, DomainInfoLogic::Field::Description, "Description cannot be empty."},
        {"a.example", "d", "300.1.1.1", false, DomainInfoLogic::Field::Address,
         "Ip Address is not a valid ip address: Ip Address part 1 is 300, not between 0 and 255."},
        {"a.example", "d", "", false, DomainInfoLogic::Field::Address,
         "Ip Address is not a valid ip address: Extra information after ip address."},
        {"a.example", "d", "300.1.1.1", true, DomainInfoLogic::Field::None, ""},
    };
    for (const Case& c : cases) {
        DomainInfoLogic dialog("", "", "", false);
        dialog.name = c.name;
        dialog.description = c.description;
        dialog.address = c.address;
        dialog.SetVirtual(c.isVirtual);
        // Clears what was recorded, so the comparison below sees the warnings of this case alone.
        ui_.Clear();
        EXPECT_EQ(dialog.Accept(ui_), c.field) << c.name << " " << c.address;
        EXPECT_EQ(ui_.warnings,
                  c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        if (c.field == DomainInfoLogic::Field::None) {
            EXPECT_EQ(dialog.address, "virtual");
        }
    }
}

TEST_F(MultipleDomainsTest, FollowsTheHostName) {
    // Loaded while the store has no domain, so the row expected below can come only from the host
    // name change.
    page_->Initialise();
    Configure("zeta.example");  // sets the host name after adding the domain
    ASSERT_EQ(page_->Rows().size(), 1u);
    EXPECT_EQ(page_->Rows()[0].name, "zeta.example");
    EXPECT_EQ(page_->Selected(), 0);
    // The test deletes no domain here; losing the host name is enough to empty the list.
    core_->SetSmtpHostName("");
    EXPECT_TRUE(page_->Rows().empty());
}

// Needs no page member: DnsPageLogic is built from the operator and a file path, without the core.
class DnsPageTest : public ConsoleTest {};

TEST_F(DnsPageTest, ChecksFillInAndApply) {
    // The path lies in the scratch directory, so the machine's own resolver file has no influence.
    // The file does not exist yet.
    DnsPageLogic page(ui_, program_ + "resolv.conf");
    page.Initialise();
    EXPECT_EQ(page.Primary(), "");

    // Save reports the refused field here, 0 for the primary and 1 for the secondary; -1 shows
    // that it was written.
    int field = -1;
    EXPECT_FALSE(page.Save(&field));
    EXPECT_EQ(field, 0);
    EXPECT_EQ(ui_.warnings.back(), "Primary Host name cannot be empty.");
    page.SetPrimary("ns!.example");
    EXPECT_FALSE(page.Save(&field));
    EXPECT_EQ(ui_.warnings.back(), "Primary Host name is not a valid domain name or a valid ip address");
    page.SetPrimary("ns1.example");
    // Three numeric parts are neither a full ip address nor accepted as a domain name.
    page.SetSecondary("1.2.3");
    EXPECT_FALSE(page.Save(&field));
    EXPECT_EQ(field, 1);
    EXPECT_EQ(ui_.warnings.back(), "Secondary Host name is not a valid domain name or a valid ip address");
    page.SetSecondary("");  // an empty secondary passes
    EXPECT_TRUE(page.IsModified());
    ASSERT_TRUE(page.Apply());
    EXPECT_EQ(GetStringProperty("DnsResolution", "DnsHostName"), "ns1.example");
    EXPECT_EQ(GetStringProperty("DnsResolution", "DnsSecondHostName"), "");

    // "Don't Know DNS Servers": resolv.conf's servers, else public ones.
    page.FillKnownServers();
    // With no file to read, both fields get the public servers.
    EXPECT_EQ(page.Primary(), DnsPageLogic::kPublicPrimary);
    EXPECT_EQ(page.Secondary(), DnsPageLogic::kPublicSecondary);
    WriteFile(program_ + "resolv.conf", "nameserver 192.0.2.53\n");
    page.FillKnownServers();
    EXPECT_EQ(page.Primary(), "192.0.2.53");
    // A single server clears the secondary, so the public one filled in before does not remain
    // beside it.
    EXPECT_EQ(page.Secondary(), "");
    WriteFile(program_ + "resolv.conf",
              "nameserver 192.0.2.53\nnameserver 192.0.2.54\nnameserver 192.0.2.55\n");
    page.FillKnownServers();
    // The page has two fields, so the third server is dropped.
    EXPECT_EQ(page.Secondary(), "192.0.2.54");

    DnsPageLogic reopened(ui_);
    reopened.Initialise();
    // The servers filled in after Apply were not applied, so the store still has the earlier name.
    EXPECT_EQ(reopened.Primary(), "ns1.example");
    EXPECT_FALSE(reopened.IsModified());
}

}  // namespace
}  // namespace tarvex::testing
