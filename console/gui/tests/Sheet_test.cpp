// The property sheet offscreen: its pages and buttons, and one flow per
// page driven through the widgets (typing, clicks, dialogs), with the
// store checked afterwards.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "console/gui/AddAccountDialog.h"
#include "console/gui/ConsoleSheet.h"
#include "console/gui/DomainInfoDialog.h"
#include "console/gui/IpRangeDialog.h"
#include "console/gui/Tarvex_AccountPage.h"
#include "console/gui/Tarvex_AdvIdentity.h"
#include "console/gui/Tarvex_AdvancedPage.h"
#include "console/gui/Tarvex_DnsPage.h"
#include "console/gui/Tarvex_IdentityPage.h"
#include "console/gui/Tarvex_StatsPage.h"
#include "console/gui/tests/GuiFixture.h"

#include <cstdlib>

namespace tarvex::testing {
namespace {

// Drives the property sheet through its widgets, then checks the store, the scripted operator's
// questions and warnings, and what the widgets show. A test prepares the store first, calls Sheet
// to build and show a new sheet, and usually calls Open to turn to a page and get it as its own
// class. Dialogs are not run: a test replaces the page's `runDialog` with a function that fills in
// the fields and accepts. Answers to questions have to be in `ui_.answers` before the action that
// asks. The enumerators are tab indexes, so their order has to follow the tabs.
enum Pages { kIntroduction, kDomain, kDns, kAccounts, kStatistics, kAccess, kMultipleDomains, kAbout };

class SheetTest : public ConsoleTest {
  protected:
    // The new sheet is built before the assignment destroys the previous one, so page pointers
    // from an earlier call are invalid afterwards. Address lookups are off unless asked for, which
    // keeps their questions out of the other tests.
    ConsoleSheet& Sheet(bool lookups = false) {
        ConsoleSheet::Options options;
        options.addressLookups = lookups;
        options.helpPath = "/nowhere/help/index.html";
        // Records the path and reports failure, so no help viewer starts and the sheet's error
        // message can be tested.
        options.openHelp = [this](const QString& path) {
            helpOpened_.push_back(path.toStdString());
            return false;
        };
        sheet_ = std::make_unique<ConsoleSheet>(*core_, options);
        sheet_->show();
        return *sheet_;
    }
    // Returns the page at `index` without checking that the sheet really turned to it; the result
    // is null if the page is of another class than `Page`.
    template <typename Page>
    Page* Open(int index) {
        sheet_->ShowPage(index);
        return qobject_cast<Page*>(sheet_->Page(index));
    }
    QPushButton* Button(QDialogButtonBox::StandardButton which) { return sheet_->Buttons()->button(which); }

    std::unique_ptr<ConsoleSheet> sheet_;
    std::vector<std::string> helpOpened_;
};

TEST_F(SheetTest, PagesButtonsAndHelp) {
    ConsoleSheet& sheet = Sheet();
    EXPECT_EQ(sheet.windowTitle(), "Tarvex Configuration");
    std::vector<std::string> titles;
    for (int i = 0; i < sheet.Tabs()->count(); ++i) titles.push_back(sheet.Tabs()->tabText(i).toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Introduction", "Domain", "DNS", "Accounts", "Statistics",
                                                "Access", "Multiple Domains", "About"}));
    EXPECT_FALSE(Button(QDialogButtonBox::Apply)->isEnabled());
    EXPECT_EQ(sheet.Servers(), nullptr);
    Button(QDialogButtonBox::Help)->click();
    EXPECT_EQ(helpOpened_, std::vector<std::string>{"/nowhere/help/index.html"});
    // Follows from `openHelp` returning false.
    EXPECT_EQ(ui_.messages,
              std::vector<std::string>{"Unable to open the help file /nowhere/help/index.html."});
    auto* version = sheet.Page(kAbout)->findChild<QLabel*>("version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text().toStdString(), "Tarvex v" + core_->Version());
    // The help that Help opens is beside the programs of the build.
    if (const char* build = std::getenv("TARVEX_BUILD_DIR")) {
        // Checked only where TARVEX_BUILD_DIR is set; elsewhere the test passes without looking
        // for the file.
        EXPECT_TRUE(std::filesystem::exists(std::string(build) + "/help/index.html"));
    }
}

// Leaving the page is what saves the name: a bad name holds the sheet on the tab with one warning,
// a good one creates the domain. Apply is never clicked.
TEST_F(SheetTest, DomainPageCreatesThePrimaryDomainWhenLeft) {
    addresses_["mail.example.org"] = {"192.0.2.7"};
    Sheet();
    auto* page = Open<Tarvex_IdentityPage>(kDomain);
    QTest::keyClicks(page->HostNameEdit(), "bad!name");
    EXPECT_TRUE(Button(QDialogButtonBox::Apply)->isEnabled());
    sheet_->ShowPage(kDns);
    EXPECT_EQ(sheet_->Tabs()->currentIndex(), kDomain);  // the check keeps the sheet here
    ASSERT_EQ(ui_.warnings.size(), 1u);

    // Typing adds to what the edit holds, so the refused name has to be cleared first.
    page->HostNameEdit()->clear();
    QTest::keyClicks(page->HostNameEdit(), "mail.example.org");
    sheet_->ShowPage(kDns);
    EXPECT_EQ(sheet_->Tabs()->currentIndex(), kDns);
    EXPECT_EQ(Domains(), std::vector<std::string>{"mail.example.org"});
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "SmtpHostName"), "mail.example.org");
    EXPECT_TRUE(IsDirectory("mail.example.org"));
}

TEST_F(SheetTest, DnsPageFillsInAndApplies) {
    Sheet();
    auto* page = Open<Tarvex_DnsPage>(kDns);
    page->DontKnowButton()->click();
    // The name filled in is not fixed by the test, which needs it only to be non-empty and later
    // compares the stored value with whatever the edit holds.
    EXPECT_FALSE(page->PrimaryEdit()->text().isEmpty());
    EXPECT_TRUE(Button(QDialogButtonBox::Apply)->isEnabled());
    // Cleared in case the button filled in this edit as well; the typed name would otherwise be
    // added to it.
    page->SecondaryEdit()->clear();
    QTest::keyClicks(page->SecondaryEdit(), "ns2.example.org");
    Button(QDialogButtonBox::Apply)->click();
    EXPECT_EQ(GetStringProperty("DnsResolution", "DnsHostName"), page->PrimaryEdit()->text().toStdString());
    EXPECT_EQ(GetStringProperty("DnsResolution", "DnsSecondHostName"), "ns2.example.org");
    EXPECT_FALSE(Button(QDialogButtonBox::Apply)->isEnabled());
}

// Follows one list through the test: it starts as postmaster and root, gains joe as the third row,
// and loses postmaster at the end.
TEST_F(SheetTest, AccountsPageAddsAndAsksBeforeLosingChanges) {
    Configure("zeta.example");
    Sheet();
    auto* page = Open<Tarvex_AccountPage>(kAccounts);
    ASSERT_EQ(page->AccountList()->topLevelItemCount(), 2);
    EXPECT_EQ(page->NameField()->text(), "postmaster");
    EXPECT_EQ(page->ExtraLabel()->text(), "Password:");
    EXPECT_EQ(page->ExtraField()->echoMode(), QLineEdit::Password);

    // The dialog refuses a taken name, then adds a forward.
    page->runDialog = [&](AddAccountDialog& dialog) {
        dialog.NameEdit()->setText("root");
        // A refused accept only warns, so the same dialog can take another name.
        dialog.accept();
        EXPECT_EQ(ui_.warnings, std::vector<std::string>{"Account name already exists."});
        dialog.NameEdit()->setText("joe");
        dialog.TypeButton(TarvexUserType_Forward)->setChecked(true);
        dialog.accept();
        // Since accept is called directly and exec never runs, result() gives the code that exec
        // would have returned.
        return dialog.result();
    };
    page->AddButton()->click();
    ASSERT_EQ(page->AccountList()->topLevelItemCount(), 3);
    // The added account becomes the selected one, and its forward address starts as its own name
    // at the domain.
    EXPECT_EQ(page->NameField()->text(), "joe");
    EXPECT_EQ(page->ExtraLabel()->text(), "Forward To:");
    EXPECT_EQ(page->ExtraField()->text(), "joe@zeta.example");
    EXPECT_TRUE(page->TypeButton(TarvexUserType_Forward)->isChecked());

    // An edit, then another row: the question; OK stores the edit.
    QTest::keyClicks(page->DescriptionField(), " Smith");
    // Has to be set before the selection moves, because the question is asked inside
    // setCurrentItem.
    ui_.answers = {true};
    page->AccountList()->setCurrentItem(page->AccountList()->topLevelItem(0));
    EXPECT_EQ(ui_.questions, std::vector<std::string>{
                                 "The account information has changed.  Save the change before continuing?"});
    // The description started as "joe" and the keys went in at its end: "joe" and " Smith" give
    // "joe Smith".
    EXPECT_EQ(GetAccountProperty("zeta.example", "joe", "Description"), "joe Smith");
    EXPECT_EQ(page->AccountList()->topLevelItem(2)->text(1), "joe Smith");
    EXPECT_EQ(page->NameField()->text(), "postmaster");

    // The selected row is postmaster, the first; once it is gone, root moves up to the first row
    // and is selected.
    page->DeleteButton()->click();
    EXPECT_EQ(Accounts("zeta.example"), (std::vector<std::string>{"joe", "root"}));
    EXPECT_EQ(page->NameField()->text(), "root");
}

TEST_F(SheetTest, AccountsPageWithoutDomainsClosesTheSheet) {
    ConsoleSheet& sheet = Sheet();
    sheet.ShowPage(kAccounts);
    // The sheet need not be closed yet when ShowPage returns, so the event loop is given time to
    // do it.
    EXPECT_TRUE(WaitUntil([&] { return !sheet.isVisible(); }));
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{"Cannot process any users without a domain name."});
}

TEST_F(SheetTest, StatisticsPageShowsACategory) {
    // Written before the sheet opens, as the page reads the file when it is initialised. The
    // `;date` after a name marks its value as a date and is not part of the name shown.
    WriteFile(core_->StatisticsFile(),
              "[Main]\nStarts=3\nLastStart;date=86400\n[SmtpReceiver]\nReceived=12\n");
    Sheet();
    auto* page = Open<Tarvex_StatsPage>(kStatistics);
    ASSERT_EQ(page->CategoryList()->count(), 2);
    EXPECT_EQ(page->CategoryList()->currentText(), "Main");
    ASSERT_EQ(page->List()->topLevelItemCount(), 2);
    // LastStart comes first although the file has Starts before it, so the rows do not keep the
    // file's order.
    EXPECT_EQ(page->List()->topLevelItem(0)->text(0), "LastStart");
    // Dates appear in local time, so the text depends on the machine's time zone and only its
    // length is compared.
    EXPECT_EQ(page->List()->topLevelItem(0)->text(1).size(), 24);
    page->CategoryList()->setCurrentText("SmtpReceiver");
    EXPECT_EQ(page->List()->topLevelItem(0)->text(1), "12");
    // The new file has no Main section; the page has to stay on SmtpReceiver and go from 12 to 13
    // when Refresh reads the file again.
    WriteFile(core_->StatisticsFile(), "[SmtpReceiver]\nReceived=13\n");
    page->RefreshButton()->click();
    EXPECT_EQ(page->CategoryList()->currentText(), "SmtpReceiver");
    EXPECT_EQ(page->List()->topLevelItem(0)->text(1), "13");
}

TEST_F(SheetTest, AccessPageRangeDialogAndRemoveButtons) {
    Sheet();
    using List = Tarvex_AdvancedPage::List;
    auto* page = Open<Tarvex_AdvancedPage>(kAccess);
    QListWidget* trusted = page->RangeList(List::Trusted);
    // The fixture's store starts with four trusted ranges and no filtered one, which is why Remove
    // is disabled on the filtered side. The removal loop below counts on the four.
    ASSERT_EQ(trusted->count(), 4);
    EXPECT_FALSE(page->RemoveButton(List::Filtered)->isEnabled());

    page->runDialog = [&](IpRangeDialog& dialog) {
        // The last part is a range that runs backwards, from 50 down to 1, which the dialog
        // refuses; "1-50" is then accepted.
        const char* parts[] = {"192", "168", "1", "50-1"};
        for (int i = 0; i < 4; ++i) dialog.PartField(i)->setText(parts[i]);
        dialog.accept();  // refused: the dialog stays open
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        dialog.PartField(3)->setText("1-50");
        dialog.accept();
        return dialog.result();
    };
    page->AddButton(List::Filtered)->click();
    ASSERT_EQ(ui_.warnings.size(), 1u);
    EXPECT_EQ(
        ui_.warnings[0],
        "Error validating IpV4 address: Second component (1) must be greater than first component (50) in "
        "item #1.");
    ASSERT_EQ(page->RangeList(List::Filtered)->count(), 1);
    EXPECT_EQ(page->RangeList(List::Filtered)->item(0)->text(), "192.168.1.1-50");
    EXPECT_TRUE(page->RemoveButton(List::Filtered)->isEnabled());

    // The remaining rows move up after each removal, so taking row 0 four times empties the list.
    for (int i = 0; i < 4; ++i) {
        trusted->setCurrentRow(0);
        page->RemoveButton(List::Trusted)->click();
    }
    EXPECT_FALSE(page->RemoveButton(List::Trusted)->isEnabled());

    // A checked filter with a bad name keeps the sheet open on the page.
    page->FilterCheck(0)->click();
    // Typed as keys because the page takes the name from `textEdited`, which setText does not
    // emit; the logic would never see the name.
    QTest::keyClicks(page->FilterName(0), "bad!zone");
    Button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(sheet_->isVisible());
    page->FilterName(0)->clear();
    QTest::keyClicks(page->FilterName(0), "bl.example.org");
    Button(QDialogButtonBox::Ok)->click();
    EXPECT_FALSE(sheet_->isVisible());
    // Trusted ranges are stored in LocalIpAddresses and filtered ones in DenyIpAddresses, so
    // emptying the trusted list leaves an empty string here.
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "LocalIpAddresses"), "");
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "DenyIpAddresses"), "192.168.1.1-50");
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "BlackholeList"), "bl.example.org");
    EXPECT_EQ(GetIntegerProperty("SmtpReceiver", "UseRealtimeBlackholeList"), 1);
}

TEST_F(SheetTest, AccessPageShowsTheCertificateAndItsExpiry) {
    Sheet();
    auto* page = Open<Tarvex_AdvancedPage>(kAccess);
    EXPECT_NE(page->CertificateText()->text().toStdString().find("No certificate is set"), std::string::npos);
    sheet_->close();

    // Makes a self-signed certificate valid for ten days, which needs a shell and the openssl
    // program. Its error output is discarded, so a failure shows only in the exit status checked
    // below.
    const std::string dir = ::testing::TempDir() + "tarvex-console-tls";
    const std::string command = "mkdir -p " + dir +
                                " && openssl req -x509 -newkey ec -pkeyopt "
                                "ec_paramgen_curve:P-256 -nodes -days 10 -subj /CN=mail.example.org "
                                "-addext subjectAltName=DNS:mail.example.org -keyout " +
                                dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Stored before the second sheet is made, because the page reads the certificate setting when
    // it fills its widgets.
    ASSERT_TRUE(SetStringProperty("SmtpReceiver", "TlsCertificateFile", dir + "/cert.pem"));
    Sheet();
    // The earlier page went with the first sheet, so the pointer has to be fetched again.
    page = Open<Tarvex_AdvancedPage>(kAccess);
    const std::string text = page->CertificateText()->text().toStdString();
    EXPECT_NE(text.find("Names:      mail.example.org"), std::string::npos) << text;
    // Ten days less the moments since openssl ran may count as 9 whole days or still as 10. The
    // newline in the search ends the number, so 10 cannot match the start of a longer one.
    EXPECT_TRUE(text.find("Days left:  9\n") != std::string::npos ||
                text.find("Days left:  10\n") != std::string::npos)
        << text;
}

TEST_F(SheetTest, MultipleDomainsPageAddsAVirtualDomainAndLooksUpAddresses) {
    Configure("zeta.example");
    AddDomain("moved.example", "192.0.2.1");
    addresses_["moved.example"] = {"192.0.2.2"};
    // The yes has to be waiting before the event loop delivers the lookup's answer.
    ui_.answers = {true};
    Sheet(true);
    auto* page = Open<Tarvex_AdvIdentity>(kMultipleDomains);
    ASSERT_EQ(page->DomainList()->topLevelItemCount(), 2);
    EXPECT_EQ(page->StatusLine()->text(), "Domain is Primary Domain");
    EXPECT_FALSE(page->EditButton()->isEnabled());
    // The lookups run off the UI thread; the answer asks the question.
    ASSERT_TRUE(WaitUntil([&] { return page->PendingLookups() == 0; }));
    // Two domains are listed but only one question is asked, for the domain whose stored address
    // differs from the one found.
    ASSERT_EQ(ui_.questions.size(), 1u);
    EXPECT_EQ(GetDomainProperty("moved.example", "IpAddress"), "192.0.2.2");
    EXPECT_EQ(page->DomainList()->topLevelItem(1)->text(1), "192.0.2.2");

    page->runDialog = [&](DomainInfoDialog& dialog) {
        // A new domain starts out virtual, with the address field disabled; the word "virtual" is
        // then stored where an address would be.
        EXPECT_TRUE(dialog.VirtualButton()->isChecked());
        EXPECT_FALSE(dialog.AddressField()->isEnabled());
        dialog.NameField()->setText("lists.example");
        dialog.DescriptionField()->setText("Mailing lists");
        dialog.accept();
        return dialog.result();
    };
    page->AddButton()->click();
    ASSERT_EQ(page->DomainList()->topLevelItemCount(), 3);
    EXPECT_EQ(page->DomainList()->currentItem()->text(0), "lists.example");
    EXPECT_EQ(page->DomainList()->currentItem()->text(1), "virtual");
    EXPECT_EQ(page->StatusLine()->text(), "Domain is a Virtual Domain");
    EXPECT_EQ(GetDomainProperty("lists.example", "IpAddress"), "virtual");
    EXPECT_TRUE(IsDirectory("lists.example"));

    // The primary domain's dialog cannot make it virtual.
    DomainInfoDialog primary(DomainInfoLogic("zeta.example", "d", "127.0.0.1", true), ui_, nullptr);
    // The button's state is set when the dialog is built, so the dialog need not be shown or run.
    EXPECT_FALSE(primary.VirtualButton()->isEnabled());

    // The selection is still on the domain just added; row 1 is moved.example, which Remove is
    // meant to take.
    page->DomainList()->setCurrentItem(page->DomainList()->topLevelItem(1));
    page->RemoveButton()->click();
    EXPECT_EQ(page->DomainList()->topLevelItemCount(), 2);
    // The domain leaves the store with the click on Remove; neither Apply nor OK is needed.
    EXPECT_FALSE(DomainExists("moved.example"));
}

}  // namespace
}  // namespace tarvex::testing
