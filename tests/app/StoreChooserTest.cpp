// SPDX-License-Identifier: GPL-3.0-or-later
// The "Mail store" dialog driven as a user would: the stores found listed with the one read marked,
// another chosen and the setting file written (0600, read back as that store), Cancel writing
// nothing, "Find it automatically" removing the file, a picked folder checked before it is offered, the
// IMAP account form against a real Dovecot (a refused login told in the server's words and nothing
// saved, a login that worked saved with the password in the keyring only when ticked), several stores
// ticked (with the keyboard, and with the mouse on the tick boxes, where a double-click is no OK) and
// every folder chosen (written in their order, read back, none ticked refused, a store whose folders
// cannot be listed told), and the main window's ways into it: the no-store box's button and the link
// under the chart.
#include "AppTestSupport.h"

#include "ImapTestSupport.h"
#include "Util/Log.h"
#include "app/QuilletDlg.h"
#include "app/StoreChooserDlg.h"
#include "core/MAPIEx.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/StoreSetting.h"
#include "mailstore/StoreSettingWriter.h"
#include "tests/support/Files.h"
#include "tests/support/StoreFixtures.h"

#include <QFile>
#include <QMessageBox>
#include <QScopeGuard>
#include <QtTest>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

mailstore::Environment EnvironmentOf(std::map<std::string, std::string> variables) {
    return mailstore::Environment{[variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    }};
}

// A home with a Maildir in ~/Maildir and KMail's local folders: two stores, ~/Maildir read first.
struct Home {
    imaptest::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path config = dir.path() / "config";
    mailstore::Environment environment = EnvironmentOf({{"HOME", home.string()},
                                                        {"XDG_CONFIG_HOME", config.string()},
                                                        {"XDG_DATA_HOME", (home / ".local/share").string()},
                                                        {"XDG_CACHE_HOME", (home / ".cache").string()}});
    fs::path kmail = home / ".local/share/local-mail";

    Home() {
        testsupport::MakeMaildirWithSent(home / "Maildir");
        testsupport::MakeMaildirFolder(kmail / "inbox");
        testsupport::MakeMaildirFolder(kmail / "sent-mail");
    }
    fs::path setting() const { return config / "quillet/store"; }
    std::optional<mailstore::StoreLocation> Setting() const {
        mailstore::StoreLocation location;
        std::string error;
        if (mailstore::ReadStoreSetting(environment, location, error) != mailstore::SettingState::Valid) {
            return std::nullopt;
        }
        return location;
    }
};

int MarkedRow(const CStoreChooserDlg& dlg) {
    for (int i = 0; i < dlg.m_list.topLevelItemCount(); ++i) {
        if (dlg.m_list.topLevelItem(i)->text(0) == QStringLiteral("●")) {
            return i;
        }
    }
    return -1;
}

void Click(QAbstractButton& button) {
    QTest::mouseClick(&button, Qt::LeftButton);
}

// Every location of the setting file and its folders; nothing when it is absent or cannot be used.
std::optional<std::pair<std::vector<std::string>, mailstore::FolderScope>> Settings(const Home& h) {
    std::vector<mailstore::StoreLocation> locations;
    mailstore::FolderScope folders = mailstore::FolderScope::InboxAndSent;
    std::string error;
    if (mailstore::ReadStoreSettings(h.environment, locations, error, nullptr, &folders) !=
        mailstore::SettingState::Valid) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const mailstore::StoreLocation& location : locations) {
        names.push_back(mailstore::DescribeStoreLocation(location));
    }
    return std::pair{names, folders};
}

// The row whose column (2: "Where", 3: "Found by") shows this text; -1 when none does.
int RowOf(const CStoreChooserDlg& dlg, const QString& text, int column = 2) {
    for (int i = 0; i < dlg.m_list.topLevelItemCount(); ++i) {
        if (dlg.m_list.topLevelItem(i)->text(column) == text) {
            return i;
        }
    }
    return -1;
}

bool Ticked(const CStoreChooserDlg& dlg, int row) {
    return dlg.m_list.topLevelItem(row)->checkState(0) == Qt::Checked;
}

// Where the row's tick box is drawn, in the list's viewport, as the list's style places it.
QRect TickBox(const CStoreChooserDlg& dlg, int row) {
    QStyleOptionViewItem option;
    option.initFrom(&dlg.m_list);
    option.rect = dlg.m_list.visualRect(dlg.m_list.indexFromItem(dlg.m_list.topLevelItem(row), 0));
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = dlg.m_list.topLevelItem(row)->text(0);
    return dlg.m_list.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &dlg.m_list);
}

// A double-click as the window system delivers one: press, release, the double-click, release.
void DoubleClick(QWidget* widget, QPoint at) {
    QTest::mousePress(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

// Moves the selection to the row with the arrow keys and presses Space there, as a keyboard user does.
void TickWithKeyboard(CStoreChooserDlg& dlg, int row) {
    dlg.m_list.setFocus();
    QTest::keyClick(&dlg.m_list, Qt::Key_Home);
    for (int i = 0; i < row; ++i) {
        QTest::keyClick(&dlg.m_list, Qt::Key_Down);
    }
    QTest::keyClick(&dlg.m_list, Qt::Key_Space);
}

// A folder of mbox files (an Inbox and a Sent file, one message each).
fs::path MakeMboxFolder(const fs::path& folder) {
    testsupport::WriteFile(folder / "inbox", testsupport::MboxEntry("a@x", "Tue Nov 14 22:13:20 2023",
                                                                    "From: a@x\nDate: Tue, 14 Nov 2023 22:13:20 "
                                                                    "+0000\n\nhi\n"));
    testsupport::WriteFile(folder / "Sent", testsupport::MboxEntry("me@x", "Tue Nov 14 22:13:20 2023",
                                                                   "From: me@x\nDate: Tue, 14 Nov 2023 22:13:20 "
                                                                   "+0000\n\nhi\n"));
    return folder;
}

class AnsweringBoxes final : public MessageBoxes {
public:
    void ShowError(QWidget*, const QString& text) override { shown << text; }
    bool ShowErrorWithAction(QWidget*, const QString& text, const QString& action) override {
        shown << text;
        actions << action;
        return pressAction;
    }
    QStringList shown;
    QStringList actions;
    bool pressAction = false;
};

// Opens the real dialog over the test's home and lets the test drive it before it closes.
class DialogLauncher final : public StoreChooserLauncher {
public:
    explicit DialogLauncher(std::function<void(CStoreChooserDlg&)> drive, const mailstore::Environment& environment)
        : m_drive(std::move(drive)), m_environment(environment) {}
    bool ChooseStore(QWidget*, std::string&) override {
        StoreChooserServices services;
        services.environment = &m_environment;
        CStoreChooserDlg dlg(services);
        dlg.show();
        m_drive(dlg);
        return dlg.result() == QDialog::Accepted;
    }

private:
    std::function<void(CStoreChooserDlg&)> m_drive;
    const mailstore::Environment& m_environment;
};

// mutt's settings naming two mbox files of ~/post (and an archive beside them) as the Inbox and Sent
// folder: found by the discovery with every folder of ~/post, but named in the setting only as an mbox
// pair.
fs::path MakeMuttMbox(const fs::path& home) {
    const fs::path post = home / "post";
    MakeMboxFolder(post);
    fs::rename(post / "Sent", post / "sent");
    testsupport::WriteFile(post / "archive", testsupport::MboxEntry("b@x", "Tue Nov 14 22:13:20 2023",
                                                                    "From: b@x\nDate: Tue, 14 Nov 2023 22:13:20 "
                                                                    "+0000\n\nkept\n"));
    testsupport::WriteFile(home / ".muttrc", "set folder=~/post spoolfile=+inbox record=+sent\n");
    return post;
}

class CountingLauncher final : public StoreChooserLauncher {
public:
    bool ChooseStore(QWidget*, std::string&) override {
        ++opened;
        return false;
    }
    int opened = 0;
};

} // namespace

class StoreChooserTest : public QObject {
    Q_OBJECT

private slots:
    void listsTheStoresAndOkWritesTheOneChosen() {
        Home h;
        RecordingPasswordKeeper keeper;
        StoreChooserServices services;
        services.environment = &h.environment;
        services.passwordKeeper = &keeper;
        {
            CStoreChooserDlg dlg(services);
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QCOMPARE(dlg.windowTitle(), QStringLiteral("Mail store"));
            QCOMPARE(dlg.m_list.topLevelItemCount(), 2);
            QCOMPARE(MarkedRow(dlg), 0);
            QCOMPARE(dlg.m_list.topLevelItem(0)->text(3), QStringLiteral("~/Maildir"));
            // The home folder is shown as "~".
            QCOMPARE(dlg.m_list.topLevelItem(0)->text(5), QStringLiteral("~/Maildir/.Sent"));
            QCOMPARE(dlg.m_list.topLevelItem(1)->text(3), QStringLiteral("kmail"));
            QVERIFY(dlg.m_list.currentItem() == dlg.m_list.topLevelItem(0));
            SaveArtefact(dlg, QStringLiteral("store-chooser-list"));

            // Cancel keeps everything as it was.
            dlg.m_list.setCurrentItem(dlg.m_list.topLevelItem(1));
            Click(dlg.m_btnCancel);
            QCOMPARE(dlg.result(), int(QDialog::Rejected));
            QVERIFY(!fs::exists(h.setting()));
        }
        {
            CStoreChooserDlg dlg(services);
            dlg.show();
            dlg.m_list.setCurrentItem(dlg.m_list.topLevelItem(1));
            QVERIFY2(dlg.m_lblDetail.text().contains(QStringLiteral("~/.local/share/local-mail/sent-mail")),
                     qPrintable(dlg.m_lblDetail.text()));
            Click(dlg.m_btnOK);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
        QCOMPARE(h.Setting(), mailstore::StoreLocation(mailstore::StoreLocation::Kind::Maildir, h.kmail));
        struct stat st {};
        QCOMPARE(::stat(h.setting().c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0600u);
        QCOMPARE(mailstore::ChooseStore(h.environment).origin, h.setting().string());

        // The setting is listed first and marked; "Find it automatically" removes it.
        CStoreChooserDlg dlg(services);
        dlg.show();
        QCOMPARE(dlg.m_list.topLevelItemCount(), 3);
        QCOMPARE(MarkedRow(dlg), 0);
        QCOMPARE(dlg.m_list.topLevelItem(0)->text(3), QString::fromStdString(h.setting().string()));
        Click(dlg.m_btnAutomatic);
        QVERIFY(!fs::exists(h.setting()));
        QCOMPARE(dlg.m_list.topLevelItemCount(), 2);
        QCOMPARE(MarkedRow(dlg), 0);
        QCOMPARE(dlg.m_list.topLevelItem(0)->text(3), QStringLiteral("~/Maildir"));
        QVERIFY2(dlg.m_lblDetail.text().contains(QStringLiteral("is gone")), qPrintable(dlg.m_lblDetail.text()));
        // OK on the store read now writes no setting.
        Click(dlg.m_btnOK);
        QVERIFY(!fs::exists(h.setting()));
        QVERIFY(keeper.Stored().empty());
    }

    // Several stores ticked with the keyboard (a picked folder among them) and every folder chosen: OK
    // writes each, in the list's order, with "folders = all", and a run reads them in that order.
    void severalTickedStoresAndEveryFolderAreWritten() {
        Home h;
        // Not where the discovery looks (~/mail, ~/Mail): found only when picked.
        const fs::path mbox = MakeMboxFolder(h.home / "Archive mail");
        StoreChooserServices services;
        services.environment = &h.environment;
        services.chooseFolder = [&mbox](QWidget*) { return QString::fromStdString(mbox.string()); };
        CStoreChooserDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // The keyboard's focus is the active window's.
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        // The store read now starts ticked; the others do not.
        QCOMPARE(dlg.m_list.topLevelItemCount(), 2);
        QVERIFY(Ticked(dlg, 0));
        QVERIFY(!Ticked(dlg, 1));
        QCOMPARE(dlg.m_lblReads.text(), QStringLiteral("OK reads maildir:~/Maildir; Inbox and Sent folder."));
        Click(dlg.m_btnFolder);
        QCOMPARE(dlg.m_list.topLevelItemCount(), 3);
        const QString mboxName = QStringLiteral("mbox-dir:~/Archive mail");
        QCOMPARE(RowOf(dlg, mboxName), 0);
        QVERIFY(!Ticked(dlg, 0));
        TickWithKeyboard(dlg, 0);
        QVERIFY(Ticked(dlg, 0));
        QCOMPARE(
            dlg.m_lblReads.text(),
            QStringLiteral("OK reads 2 stores, summed: %1 + maildir:~/Maildir; Inbox and Sent folder.").arg(mboxName));
        // Space again unticks, and once more ticks: whichever column the selection was left in.
        QTest::keyClick(&dlg.m_list, Qt::Key_Right);
        QTest::keyClick(&dlg.m_list, Qt::Key_Space);
        QVERIFY(!Ticked(dlg, 0));
        QTest::keyClick(&dlg.m_list, Qt::Key_Space);
        QVERIFY(Ticked(dlg, 0));
        // The folders: the next control in the tab order, chosen with the arrow keys.
        QTest::keyClick(&dlg.m_list, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &dlg.m_cbFolders);
        QCOMPARE(dlg.m_cbFolders.currentText(), QStringLiteral("Inbox and Sent folder"));
        QTest::keyClick(&dlg.m_cbFolders, Qt::Key_Down);
        QCOMPARE(dlg.m_cbFolders.currentText(), QStringLiteral("Every folder"));
        QCOMPARE(dlg.m_lblReads.text(),
                 QStringLiteral("OK reads 2 stores, summed: %1 + maildir:~/Maildir; every folder.").arg(mboxName));
        QTest::keyClick(&dlg.m_cbFolders, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &dlg.m_btnFolder);
        QTest::keyClick(&dlg.m_btnFolder, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), &dlg.m_cbFolders);
        SaveArtefact(dlg, QStringLiteral("store-chooser-two-stores-every-folder"));
        // Enter is OK, as everywhere in the dialog but on its other buttons.
        QTest::keyClick(&dlg.m_cbFolders, Qt::Key_Return);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        const auto saved = Settings(h);
        QVERIFY(saved);
        QCOMPARE(saved->first,
                 (std::vector<std::string>{"mbox-dir:" + mbox.string(), "maildir:" + (h.home / "Maildir").string()}));
        QCOMPARE(saved->second, mailstore::FolderScope::All);
        QVERIFY(testsupport::ReadFile(h.setting()).find("\nfolders = all\n") != std::string::npos);
        QCOMPARE(mailstore::ChooseStores(h.environment).size(), std::size_t{2});
        QCOMPARE(mailstore::ChosenFolderScope(h.environment), mailstore::FolderScope::All);

        // Opened again: both marked and ticked, every folder chosen; OK as it stands writes nothing.
        const std::string written = testsupport::ReadFile(h.setting());
        CStoreChooserDlg again(services);
        again.show();
        QCOMPARE(MarkedRow(again), 0);
        QCOMPARE(again.m_list.topLevelItem(1)->text(0), QStringLiteral("●"));
        QVERIFY(Ticked(again, 0) && Ticked(again, 1));
        QCOMPARE(again.m_cbFolders.currentText(), QStringLiteral("Every folder"));
        // The same ~/Maildir found by the discovery is listed again; ticked too, it is written once.
        const int found = RowOf(again, QStringLiteral("~/Maildir"), 3);
        QVERIFY(found > 1);
        QVERIFY(!Ticked(again, found));
        Click(again.m_btnOK);
        QCOMPARE(again.result(), int(QDialog::Accepted));
        QCOMPARE(testsupport::ReadFile(h.setting()), written);

        // Back to the Inbox and Sent folder, the discovery's ~/Maildir ticked as well: no store twice,
        // and no folders line.
        CStoreChooserDlg third(services);
        third.show();
        TickWithKeyboard(third, found);
        third.m_cbFolders.setCurrentIndex(0);
        Click(third.m_btnOK);
        QCOMPARE(third.result(), int(QDialog::Accepted));
        QCOMPARE(Settings(h)->first, saved->first);
        QCOMPARE(Settings(h)->second, mailstore::FolderScope::InboxAndSent);
        QVERIFY(testsupport::ReadFile(h.setting()).find("folders") == std::string::npos);
    }

    // The mouse on a row's tick box ticks and unticks it, a double-click there as one click, and
    // never closes the dialog; a double-click elsewhere on a row is OK, with the ticks as they stand.
    void theMouseTicksOnTheBoxAndADoubleClickElsewhereIsOk() {
        Home h;
        StoreChooserServices services;
        services.environment = &h.environment;
        CStoreChooserDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.m_list.topLevelItemCount(), 2);
        QVERIFY(Ticked(dlg, 0) && !Ticked(dlg, 1));
        QWidget* list = dlg.m_list.viewport();
        const QPoint box = TickBox(dlg, 1).center();
        QTest::mouseClick(list, Qt::LeftButton, {}, box);
        QVERIFY(Ticked(dlg, 0) && Ticked(dlg, 1));
        QCOMPARE(dlg.m_lblReads.text(),
                 QStringLiteral("OK reads 2 stores, summed: maildir:~/Maildir + maildir:~/.local/share/local-mail; "
                                "Inbox and Sent folder."));
        QTest::mouseClick(list, Qt::LeftButton, {}, box);
        QVERIFY(!Ticked(dlg, 1));
        // On the box and beside it in its column: what a click there does, and the dialog stays.
        struct Case {
            const char* what;
            QPoint at;
            bool ticked;
        };
        const QRect column = dlg.m_list.visualRect(dlg.m_list.indexFromItem(dlg.m_list.topLevelItem(1), 0));
        QVERIFY(column.right() - 2 > TickBox(dlg, 1).right());
        for (const Case& c : {Case{"on the box", box, true}, Case{"on the box again", box, false},
                              Case{"on the box once more", box, true},
                              Case{"beside the box", QPoint(column.right() - 2, box.y()), true}}) {
            DoubleClick(list, c.at);
            QVERIFY2(Ticked(dlg, 1) == c.ticked, c.what);
            QVERIFY2(dlg.isVisible() && dlg.result() == QDialog::Rejected, c.what);
        }
        QVERIFY(!fs::exists(h.setting()));
        // Anywhere else on a row, a double-click is OK: both stores ticked are written.
        const QRect where = dlg.m_list.visualRect(dlg.m_list.indexFromItem(dlg.m_list.topLevelItem(0), 2));
        DoubleClick(list, where.center());
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        const auto saved = Settings(h);
        QVERIFY(saved);
        QCOMPARE(saved->first,
                 (std::vector<std::string>{"maildir:" + (h.home / "Maildir").string(), "maildir:" + h.kmail.string()}));
    }

    // Unticking every store is refused with the reason, the dialog stays and the setting is as it was;
    // "Find it automatically" is the way to have none named.
    void untickingEveryStoreIsRefused() {
        Home h;
        std::string error;
        QVERIFY(mailstore::WriteStoreSettings(
            h.environment,
            {mailstore::StoreLocation(mailstore::StoreLocation::Kind::Maildir, h.home / "Maildir"),
             mailstore::StoreLocation(mailstore::StoreLocation::Kind::Maildir, h.kmail)},
            mailstore::FolderScope::InboxAndSent, error));
        const std::string written = testsupport::ReadFile(h.setting());
        StoreChooserServices services;
        services.environment = &h.environment;
        CStoreChooserDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        TickWithKeyboard(dlg, 0);
        TickWithKeyboard(dlg, 1);
        QVERIFY(!Ticked(dlg, 0) && !Ticked(dlg, 1));
        QVERIFY2(dlg.m_lblReads.text().startsWith(QStringLiteral("No store is ticked")),
                 qPrintable(dlg.m_lblReads.text()));
        Click(dlg.m_btnOK);
        QVERIFY(dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QVERIFY2(dlg.m_lblDetail.text().contains(QStringLiteral("Find it automatically")),
                 qPrintable(dlg.m_lblDetail.text()));
        QCOMPARE(testsupport::ReadFile(h.setting()), written);
        SaveArtefact(dlg, QStringLiteral("store-chooser-none-ticked"));
        // A write that fails keeps the old setting and says why: the setting's folder made a file's
        // place (the rename cannot replace a folder).
        TickWithKeyboard(dlg, 2);
        fs::remove(h.setting());
        fs::create_directories(h.setting() / "inside");
        Click(dlg.m_btnOK);
        QVERIFY(dlg.isVisible());
        QVERIFY2(dlg.m_lblDetail.text().startsWith(QStringLiteral("The choice could not be saved: cannot replace")),
                 qPrintable(dlg.m_lblDetail.text()));
        QVERIFY(fs::is_directory(h.setting() / "inside"));
    }

    // Every folder asked of a store whose kind cannot list its folders is told in the dialog, and OK
    // refuses it, rather than a run failing later; stores that list them are written. Which kinds
    // list is the stores' own answer, asked here of the same stores.
    void aStoreThatCannotListItsFoldersIsTold() {
        Home h;
        const fs::path mbox = MakeMboxFolder(h.dir.path() / "mail");
        const fs::path mh = h.dir.path() / "MH mail";
        testsupport::WriteFile(mh / "inbox/1", "From: a@x\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nhi\n");
        testsupport::WriteFile(mh / "sent/1", "From: me@x\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nhi\n");
        StoreChooserServices services;
        services.environment = &h.environment;
        using Kind = mailstore::StoreLocation::Kind;
        // Each the setting's one store, ticked as the dialog opens.
        const mailstore::StoreLocation locations[] = {
            {Kind::Maildir, h.home / "Maildir"},
            {Kind::MboxDir, mbox},
            {Kind::Mh, mh},
            {Kind::Mbox, mbox / "inbox", mbox / "Sent"},
        };
        int told = 0;
        for (const mailstore::StoreLocation& location : locations) {
            const QString name = QString::fromStdString(mailstore::DescribeStoreLocation(location));
            std::vector<mailstore::FolderEntry> folders;
            const std::unique_ptr<mailstore::Store> store = mailstore::OpenStoreAt(location);
            QVERIFY2(store, qPrintable(name));
            const bool lists = store->ListFolders(folders);
            std::string error;
            QVERIFY(mailstore::WriteStoreSetting(h.environment, location, error));
            CStoreChooserDlg dlg(services);
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QVERIFY(Ticked(dlg, 0));
            dlg.m_cbFolders.setCurrentIndex(1);
            const QString said = dlg.m_lblReads.text();
            Click(dlg.m_btnOK);
            if (lists) {
                QVERIFY2(said.startsWith(QStringLiteral("OK reads ")), qPrintable(said));
                QCOMPARE(dlg.result(), int(QDialog::Accepted));
                QCOMPARE(Settings(h)->second, mailstore::FolderScope::All);
                continue;
            }
            ++told;
            // With the store that lists them where the store names one (the folder two mbox files lie in).
            const QString instead =
                store->Info().everyFolderStore.empty()
                    ? QString()
                    : QStringLiteral(", tick %1 instead").arg(QString::fromStdString(store->Info().everyFolderStore));
            QVERIFY2(
                said.startsWith(QStringLiteral("Every folder cannot be listed of the ")) &&
                    said.endsWith(QStringLiteral(": untick it%1, or choose \"Inbox and Sent folder\".").arg(instead)),
                qPrintable(said));
            QVERIFY(dlg.isVisible());
            QCOMPARE(Settings(h)->second, mailstore::FolderScope::InboxAndSent);
            QVERIFY2(dlg.m_lblDetail.text().startsWith(QStringLiteral("Every folder cannot be listed")),
                     qPrintable(dlg.m_lblDetail.text()));
            SaveArtefact(dlg, QStringLiteral("store-chooser-folders-not-listed"));
            // The same told in the account form before any server is reached, when the account is to be
            // summed with it.
            Click(dlg.m_btnImap);
            dlg.m_edServer.setText(QStringLiteral("127.0.0.1"));
            dlg.m_edPort.setText(QStringLiteral("1"));
            dlg.m_edUser.setText(QStringLiteral("tester"));
            dlg.m_edPassword.setText(QStringLiteral("secret"));
            dlg.m_chkSum.setChecked(true);
            Click(dlg.m_btnConnect);
            QVERIFY2(dlg.m_lblAccountStatus.text().startsWith(QStringLiteral("Every folder cannot be listed")),
                     qPrintable(dlg.m_lblAccountStatus.text()));
            // With the Inbox and Sent folder it stays as it was.
            Click(dlg.m_btnBack);
            dlg.m_cbFolders.setCurrentIndex(0);
            Click(dlg.m_btnOK);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QCOMPARE(Settings(h)->first, std::vector<std::string>{name.toStdString()});
        }
        if (told == 0) {
            QSKIP("every store kind of this table lists its folders now: none is left to be told");
        }
    }

    // "Every folder" of the store found automatically writes the folders line alone, whether chosen
    // with the store as it is or with "Find it automatically": no store is named, so the store read stays
    // the one found. Opened again it shows so and OK keeps the file; "Inbox and Sent folder" removes it.
    // The main window says every folder is read, before a run and after the choice.
    void everyFolderOfTheStoreFoundAutomatically() {
        Home h;
        StoreChooserServices services;
        services.environment = &h.environment;
        const std::string onlyFolders =
            "# Quillet reads the mail store it finds by itself, every folder of it; written by its store "
            "chooser.\nfolders = all\n";
        {
            CStoreChooserDlg dlg(services);
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QCOMPARE(MarkedRow(dlg), 0);
            dlg.m_cbFolders.setCurrentIndex(1);
            QCOMPARE(dlg.m_lblReads.text(),
                     QStringLiteral("OK reads the store found automatically, maildir:~/Maildir; every folder."));
            SaveArtefact(dlg, QStringLiteral("store-chooser-every-folder-found-automatically"));
            Click(dlg.m_btnOK);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
        QCOMPARE(testsupport::ReadFile(h.setting()), onlyFolders);
        QCOMPARE(Settings(h)->first, std::vector<std::string>{});
        QCOMPARE(mailstore::ChosenFolderScope(h.environment), mailstore::FolderScope::All);
        QVERIFY(mailstore::ChooseStore(h.environment).found);
        {
            CStoreChooserDlg dlg(services);
            dlg.show();
            QCOMPARE(MarkedRow(dlg), 0);
            QCOMPARE(dlg.m_list.topLevelItem(0)->text(3), QStringLiteral("~/Maildir"));
            QVERIFY(Ticked(dlg, 0));
            QCOMPARE(dlg.m_cbFolders.currentText(), QStringLiteral("Every folder"));
            Click(dlg.m_btnOK);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QCOMPARE(testsupport::ReadFile(h.setting()), onlyFolders);
        }
        {
            CStoreChooserDlg dlg(services);
            dlg.show();
            dlg.m_cbFolders.setCurrentIndex(0);
            QCOMPARE(dlg.m_lblReads.text(), QStringLiteral("OK reads maildir:~/Maildir; Inbox and Sent folder."));
            Click(dlg.m_btnOK);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QVERIFY(!fs::exists(h.setting()));
        }
        // A setting that names KMail's folders: "Find it automatically" with every folder chosen.
        std::string error;
        QVERIFY(mailstore::WriteStoreSetting(
            h.environment, mailstore::StoreLocation(mailstore::StoreLocation::Kind::Maildir, h.kmail), error));
        {
            CStoreChooserDlg dlg(services);
            dlg.show();
            dlg.m_cbFolders.setCurrentIndex(1);
            Click(dlg.m_btnAutomatic);
            QCOMPARE(testsupport::ReadFile(h.setting()), onlyFolders);
            QCOMPARE(dlg.m_cbFolders.currentText(), QStringLiteral("Every folder"));
            QCOMPARE(dlg.m_list.topLevelItem(MarkedRow(dlg))->text(3), QStringLiteral("~/Maildir"));
            QVERIFY2(dlg.m_lblDetail.text().contains(QStringLiteral("names no store now")),
                     qPrintable(dlg.m_lblDetail.text()));
            Click(dlg.m_btnCancel);
            QCOMPARE(testsupport::ReadFile(h.setting()), onlyFolders);
        }

        // The main window before a run, and after a choice of the store found automatically.
        SetStoreOpener([] { return std::unique_ptr<mailstore::Store>(); });
        AnsweringBoxes boxes;
        FixedClock clock;
        DialogLauncher launcher(
            [](CStoreChooserDlg& dlg) {
                dlg.m_cbFolders.setCurrentIndex(1);
                Click(dlg.m_btnOK);
            },
            h.environment);
        ShellServices shell;
        shell.clock = &clock;
        shell.messageBoxes = &boxes;
        shell.storeChooser = &launcher;
        shell.environment = &h.environment;
        CQuilletDlg window(shell);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY2(window.m_lblStore.toolTip().endsWith(QStringLiteral("\"Start analyse\" reads every folder of it")),
                 qPrintable(window.m_lblStore.toolTip()));
        QVERIFY2(window.m_lblStore.toolTip().contains(QStringLiteral("(~/Maildir)")),
                 qPrintable(window.m_lblStore.toolTip()));
        fs::remove(h.setting());
        emit window.m_lblChooseStore.linkActivated(QStringLiteral("choose"));
        QCOMPARE(testsupport::ReadFile(h.setting()), onlyFolders);
        QCOMPARE(window.m_lblStore.text(),
                 QStringLiteral("Chosen: the store found automatically, every folder; \"Start analyse\" reads it"));
        SetStoreOpener(nullptr);
    }

    // mutt's two mbox files are read with every folder of mutt's folder as the store found automatically
    // (the folders line alone); ticked among several, every folder of them is told in the dialog and
    // refused by OK, with the folder of mbox files that lists them, rather than a run refusing it later.
    void muttsMboxFilesWithEveryFolderAreTold() {
        imaptest::TempDir dir;
        const fs::path home = dir.path() / "home";
        const fs::path post = MakeMuttMbox(home);
        const mailstore::Environment environment = EnvironmentOf({{"HOME", home.string()},
                                                                  {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                                                  {"XDG_DATA_HOME", (home / ".local/share").string()}});
        const fs::path setting = dir.path() / "config/quillet/store";
        StoreChooserServices services;
        services.environment = &environment;
        services.chooseFolder = [&post](QWidget*) { return QString::fromStdString(post.string()); };
        {
            CStoreChooserDlg dlg(services);
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            QCOMPARE(dlg.m_list.topLevelItemCount(), 1);
            QCOMPARE(MarkedRow(dlg), 0);
            dlg.m_cbFolders.setCurrentIndex(1);
            QVERIFY2(dlg.m_lblReads.text().startsWith(QStringLiteral("OK reads the store found automatically, ")),
                     qPrintable(dlg.m_lblReads.text()));
            Click(dlg.m_btnOK);
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
        }
        std::vector<mailstore::StoreLocation> named;
        mailstore::FolderScope folders = mailstore::FolderScope::InboxAndSent;
        std::string error;
        QCOMPARE(mailstore::ReadStoreSettings(environment, named, error, nullptr, &folders),
                 mailstore::SettingState::Valid);
        QVERIFY(named.empty());
        QCOMPARE(folders, mailstore::FolderScope::All);
        // What a run then opens: mutt's store, which lists the archive.
        const std::unique_ptr<mailstore::Store> store = mailstore::OpenChosenStore(mailstore::ChooseStore(environment));
        QVERIFY(store);
        std::vector<mailstore::FolderEntry> listed;
        QVERIFY(store->ListFolders(listed));
        QVERIFY(std::any_of(listed.begin(), listed.end(),
                            [&post](const mailstore::FolderEntry& folder) { return folder.path == post / "archive"; }));

        // Ticked with a Maildir: its name would read the Inbox and Sent folder only.
        testsupport::MakeMaildirWithSent(home / "Maildir");
        CStoreChooserDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const int mutt = RowOf(dlg, QStringLiteral("~/.muttrc"), 3);
        QVERIFY(mutt > 0);
        QCOMPARE(MarkedRow(dlg), 0); // ~/Maildir comes first now
        QCOMPARE(dlg.m_cbFolders.currentText(), QStringLiteral("Every folder"));
        dlg.m_list.topLevelItem(mutt)->setCheckState(0, Qt::Checked);
        const QString said = dlg.m_lblReads.text();
        QCOMPARE(said, QStringLiteral("Every folder of the mail folders found by ~/.muttrc is read only as the store "
                                      "found automatically: untick it, tick mbox-dir:~/post instead, or choose \"Inbox "
                                      "and Sent folder\"."));
        dlg.m_list.setCurrentItem(dlg.m_list.topLevelItem(mutt));
        QVERIFY2(dlg.m_lblDetail.text().contains(QStringLiteral("Every folder of it is read only as the store found "
                                                                "automatically")),
                 qPrintable(dlg.m_lblDetail.text()));
        SaveArtefact(dlg, QStringLiteral("store-chooser-mutt-mbox-every-folder"));
        const std::string before = testsupport::ReadFile(setting);
        Click(dlg.m_btnOK);
        QVERIFY(dlg.isVisible());
        QCOMPARE(testsupport::ReadFile(setting), before);
        // The folder of mbox files instead: written with the Maildir, every folder.
        Click(dlg.m_btnFolder);
        QCOMPARE(RowOf(dlg, QStringLiteral("mbox-dir:~/post")), 0);
        dlg.m_list.topLevelItem(0)->setCheckState(0, Qt::Checked);
        dlg.m_list.topLevelItem(mutt + 1)->setCheckState(0, Qt::Unchecked);
        QCOMPARE(dlg.m_lblReads.text(),
                 QStringLiteral("OK reads 2 stores, summed: mbox-dir:~/post + maildir:~/Maildir; every folder."));
        Click(dlg.m_btnOK);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(mailstore::ReadStoreSettings(environment, named, error, nullptr, &folders),
                 mailstore::SettingState::Valid);
        QCOMPARE(named.size(), std::size_t{2});
        QCOMPARE(mailstore::DescribeStoreLocation(named[0]), "mbox-dir:" + post.string());
        QCOMPARE(folders, mailstore::FolderScope::All);
    }

    void aPickedFolderIsCheckedBeforeItIsOffered() {
        Home h;
        const fs::path mh = h.dir.path() / "MH mail";
        testsupport::WriteFile(mh / "inbox/1", "From: a@x\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nhi\n");
        testsupport::WriteFile(mh / "sent/1", "From: me@x\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nhi\n");
        const fs::path nothing = h.dir.path() / "photos";
        fs::create_directories(nothing);
        QString answer;
        StoreChooserServices services;
        services.environment = &h.environment;
        services.chooseFolder = [&answer](QWidget*) { return answer; };
        CStoreChooserDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));

        answer = QString::fromStdString(nothing.string());
        Click(dlg.m_btnFolder);
        QCOMPARE(dlg.m_list.topLevelItemCount(), 2);
        QVERIFY2(dlg.m_lblDetail.text().contains(QStringLiteral("neither a Maildir")),
                 qPrintable(dlg.m_lblDetail.text()));
        SaveArtefact(dlg, QStringLiteral("store-chooser-folder-refused"));
        Click(dlg.m_btnOK); // nothing selected: closes without a change
        QVERIFY(!fs::exists(h.setting()));

        dlg.show();
        answer = QString::fromStdString(mh.string());
        Click(dlg.m_btnFolder);
        QCOMPARE(dlg.m_list.topLevelItemCount(), 3);
        QCOMPARE(dlg.m_list.topLevelItem(0)->text(1), QStringLiteral("MH"));
        QCOMPARE(dlg.m_list.topLevelItem(0)->text(4), QString::fromStdString((mh / "inbox").string()));
        QCOMPARE(dlg.m_list.topLevelItem(0)->text(5), QString::fromStdString((mh / "sent").string()));
        SaveArtefact(dlg, QStringLiteral("store-chooser-folder"));
        Click(dlg.m_btnOK);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(h.Setting(), mailstore::StoreLocation(mailstore::StoreLocation::Kind::Mh, mh));
    }

    void theAccountFormLogsInBeforeItSaves() {
        Home h;
        imaptest::Dovecot server(h.dir.path() / "dovecot");
        const std::string why = server.Start();
        if (!why.empty()) {
            if (!server.Available()) {
                QSKIP(why.c_str());
            }
            QFAIL(why.c_str());
        }
        RecordingPasswordKeeper keeper;
        StoreChooserServices services;
        services.environment = &h.environment;
        services.passwordKeeper = &keeper;
        CStoreChooserDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        Click(dlg.m_btnImap);
        QCOMPARE(dlg.m_pages.currentIndex(), 1);

        // Plain IMAP to another machine is refused in the form, before any connection.
        dlg.m_edServer.setText(QStringLiteral("192.0.2.1"));
        dlg.m_cbSecurity.setCurrentIndex(2);
        dlg.m_edUser.setText(QStringLiteral("tester"));
        dlg.m_edPassword.setText(QStringLiteral("secret"));
        Click(dlg.m_btnConnect);
        QVERIFY2(dlg.m_lblAccountStatus.text().contains(QStringLiteral("this machine only")),
                 qPrintable(dlg.m_lblAccountStatus.text()));

        // A refused password: Dovecot's own words, nothing saved, nothing kept.
        dlg.m_edServer.setText(QStringLiteral("127.0.0.1"));
        dlg.m_edPort.setText(QString::number(server.tlsPort()));
        dlg.m_cbSecurity.setCurrentIndex(0);
        dlg.m_edCaFile.setText(QString::fromStdString(server.certificates().caCert.string()));
        dlg.m_edPassword.setText(QStringLiteral("wrong"));
        dlg.m_chkKeyring.setChecked(true);
        Click(dlg.m_btnConnect);
        QVERIFY2(dlg.m_lblAccountStatus.text().contains(QStringLiteral("Authentication failed")),
                 qPrintable(dlg.m_lblAccountStatus.text()));
        QVERIFY(dlg.isVisible());
        QVERIFY(!fs::exists(h.setting()));
        QVERIFY(keeper.Stored().empty());
        SaveArtefact(dlg, QStringLiteral("store-chooser-imap-refused"));

        // A certificate of no CA the form was given.
        dlg.m_edCaFile.clear();
        dlg.m_edPassword.setText(QStringLiteral("secret"));
        Click(dlg.m_btnConnect);
        QVERIFY2(dlg.m_lblAccountStatus.text().contains(QStringLiteral("not trusted")),
                 qPrintable(dlg.m_lblAccountStatus.text()));
        QVERIFY(keeper.Stored().empty());

        // The right one, ticked: into the keyring, then the setting.
        dlg.m_edCaFile.setText(QString::fromStdString(server.certificates().caCert.string()));
        dlg.m_edPassword.setText(QStringLiteral("secret"));
        Click(dlg.m_btnConnect);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(keeper.Stored(), std::vector<std::string>{"tester@127.0.0.1 secret"});
        QVERIFY(dlg.SessionPassword().empty());
        const std::optional<mailstore::StoreLocation> saved = h.Setting();
        QVERIFY(saved);
        QCOMPARE(mailstore::DescribeStoreLocation(*saved),
                 "imap://tester@127.0.0.1:" + std::to_string(server.tlsPort()));
        QCOMPARE(saved->imap.caFile, server.certificates().caCert);

        // Not ticked: the keyring is left alone and the password serves this session only.
        CStoreChooserDlg again(services);
        again.show();
        Click(again.m_btnImap);
        again.m_edServer.setText(QStringLiteral("127.0.0.1"));
        again.m_edPort.setText(QString::number(server.plainPort()));
        again.m_cbSecurity.setCurrentIndex(1);
        again.m_edUser.setText(QStringLiteral("tester"));
        again.m_edPassword.setText(QStringLiteral("secret"));
        again.m_edCaFile.setText(QString::fromStdString(server.certificates().caCert.string()));
        Click(again.m_btnConnect);
        QCOMPARE(again.result(), int(QDialog::Accepted));
        QCOMPARE(keeper.Stored().size(), std::size_t{1});
        QCOMPARE(again.SessionPassword(), std::string("secret"));
        QCOMPARE(h.Setting()->imap.security, mailstore::ImapAccount::Security::StartTls);

        // Summed with the stores ticked in the list: the account first, then ~/Maildir; the keyring
        // still only when ticked.
        CStoreChooserDlg third(services);
        third.show();
        QCOMPARE(MarkedRow(third), 0); // the setting's account
        QCOMPARE(third.m_list.topLevelItem(1)->text(3), QStringLiteral("~/Maildir"));
        third.m_list.topLevelItem(0)->setCheckState(0, Qt::Unchecked);
        third.m_list.topLevelItem(1)->setCheckState(0, Qt::Checked);
        Click(third.m_btnImap);
        third.m_edServer.setText(QStringLiteral("127.0.0.1"));
        third.m_edPort.setText(QString::number(server.tlsPort()));
        third.m_edUser.setText(QStringLiteral("tester"));
        third.m_edPassword.setText(QStringLiteral("secret"));
        third.m_edCaFile.setText(QString::fromStdString(server.certificates().caCert.string()));
        third.m_chkSum.setChecked(true);
        Click(third.m_btnConnect);
        QCOMPARE(third.result(), int(QDialog::Accepted));
        QCOMPARE(Settings(h)->first,
                 (std::vector<std::string>{"imap://tester@127.0.0.1:" + std::to_string(server.tlsPort()),
                                           "maildir:" + (h.home / "Maildir").string()}));
        QCOMPARE(keeper.Stored().size(), std::size_t{1});
        QCOMPARE(third.SessionPassword(), std::string("secret"));
    }

    // The main window leads to the chooser: the button of the no-store box and the link under the chart.
    void theMainWindowOpensTheChooser() {
        Home h;
        SetStoreOpener([] { return std::unique_ptr<mailstore::Store>(); });
        AnsweringBoxes boxes;
        boxes.pressAction = true;
        CountingLauncher launcher;
        FixedClock clock;
        ShellServices services;
        services.clock = &clock;
        services.messageBoxes = &boxes;
        services.storeChooser = &launcher;
        services.environment = &h.environment;
        CQuilletDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.shown.size(), qsizetype{1}, 10000);
        const QString& text = boxes.shown.front();
        QVERIFY2(text.contains(QStringLiteral("Choose mail store…")), qPrintable(text));
        QVERIFY2(text.contains(QString::fromStdString(h.setting().string())), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("Set MAILDIR")), qPrintable(text));
        QCOMPARE(boxes.actions, QStringList{QStringLiteral("Choose mail store…")});
        QCOMPARE(launcher.opened, 1);
        {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, &dlg);
            box.addButton(QStringLiteral("Choose mail store…"), QMessageBox::ActionRole);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            SaveArtefact(box, QStringLiteral("no-store-error-box-with-chooser"));
        }

        // The link beside the store's name, outside the tab chain.
        QVERIFY(dlg.m_lblChooseStore.isVisible());
        QCOMPARE(dlg.m_lblChooseStore.focusPolicy(), Qt::NoFocus);
        emit dlg.m_lblChooseStore.linkActivated(QStringLiteral("choose"));
        QCOMPARE(launcher.opened, 2);
        SaveArtefact(dlg, QStringLiteral("main-window-choose-store-link"));
        SetStoreOpener(nullptr);
    }

    // What the window says when the store cannot be used, each run with the process's own environment
    // as a user's start has it: the reason, and the chooser as the way out.
    void theErrorsOnScreenLeadToTheFix_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("maildir"); // under the home folder; empty: not set
        QTest::addColumn<bool>("homeMaildir");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("artefact");
        QTest::newRow("a setting with a typo")
            << QStringLiteral("maildir:~/Maildr\n") << QString() << true
            << QStringLiteral("maildir:~/Maildr (from ~/.config/quillet/store, line 1): no such folder; correct that "
                              "line, or choose another store")
            << QStringLiteral("error-setting-no-such-folder");
        QTest::newRow("a setting that does not parse")
            << QStringLiteral("maildr:~/Maildir\n") << QString() << true
            << QStringLiteral("correct the line shown, or choose another store")
            << QStringLiteral("error-setting-unreadable");
        QTest::newRow("MAILDIR names no folder, ~/Maildir is read")
            << QString() << QStringLiteral("NoSuch") << true << QStringLiteral("MAILDIR (~/NoSuch): no such folder")
            << QStringLiteral("error-maildir-skipped");
        QTest::newRow("MAILDIR names a folder that is no Maildir, nothing else")
            << QString() << QStringLiteral("Plain") << false
            << QStringLiteral("MAILDIR (~/Plain): not a Maildir (no cur/ or new/)")
            << QStringLiteral("error-maildir-not-a-maildir");
    }

    void theErrorsOnScreenLeadToTheFix() {
        QFETCH(QString, setting);
        QFETCH(QString, maildir);
        QFETCH(bool, homeMaildir);
        QFETCH(QString, said);
        QFETCH(QString, artefact);
        imaptest::TempDir dir;
        const fs::path home = dir.path() / "home";
        fs::create_directories(home / "Plain/stuff");
        if (homeMaildir) {
            testsupport::MakeMaildirWithSent(home / "Maildir");
        }
        if (!setting.isEmpty()) {
            testsupport::WriteFile(home / ".config/quillet/store", setting.toStdString());
        }
        std::map<QByteArray, QByteArray> saved;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "MAILDIR", "MAIL"}) {
            saved[name] = qgetenv(name);
        }
        const auto restore = qScopeGuard([&] {
            for (const auto& [name, value] : saved) {
                value.isEmpty() ? qunsetenv(name.constData()) : qputenv(name.constData(), value);
            }
        });
        qputenv("HOME", QByteArray::fromStdString(home.string()));
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("MAIL");
        if (maildir.isEmpty()) {
            qunsetenv("MAILDIR");
        } else {
            qputenv("MAILDIR", QByteArray::fromStdString((home / maildir.toStdString()).string()));
        }
        SetStoreOpener(nullptr);
        AnsweringBoxes boxes;
        CountingLauncher launcher;
        boxes.pressAction = true;
        FixedClock clock;
        ShellServices services;
        services.clock = &clock;
        services.messageBoxes = &boxes;
        services.storeChooser = &launcher;
        CQuilletDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        mailstore::TakeStoreProblem();
        Click(dlg.m_btnStart);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.m_bAnalysing, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.shown.size(), qsizetype{1}, 10000);
        const QString& text = boxes.shown.front();
        QVERIFY2(text.contains(said), qPrintable(text));
        if (!setting.isEmpty()) {
            QVERIFY2(!text.contains(QStringLiteral("MAILDIR")), qPrintable(text));
        }
        QCOMPARE(boxes.actions, QStringList{QStringLiteral("Choose mail store…")});
        QCOMPARE(launcher.opened, 1);
        // The same reason is in the log.
        QFile log(QString::fromStdString(LogFilePath().string()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(log.readAll().contains(said.toUtf8()), qPrintable(said));
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, &dlg);
        box.addButton(QStringLiteral("Choose mail store…"), QMessageBox::ActionRole);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        SaveArtefact(box, artefact);
    }

    // A store the chooser lists but that cannot be used shows why in its row.
    void aStoreThatCannotBeUsedShowsWhyInTheList() {
        Home h;
        const mailstore::Environment environment =
            EnvironmentOf({{"HOME", h.home.string()},
                           {"MAILDIR", (h.home / "NoSuch").string()},
                           {"XDG_CONFIG_HOME", h.config.string()},
                           {"XDG_DATA_HOME", (h.home / ".local/share").string()}});
        StoreChooserServices services;
        services.environment = &environment;
        CStoreChooserDlg dlg(services);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.m_list.topLevelItemCount(), 3);
        QCOMPARE(dlg.m_list.topLevelItem(0)->text(2), QStringLiteral("MAILDIR (~/NoSuch)"));
        QCOMPARE(dlg.m_list.topLevelItem(0)->text(4), QStringLiteral("cannot be used: no such folder"));
        QCOMPARE(MarkedRow(dlg), 1);
        dlg.m_list.setCurrentItem(dlg.m_list.topLevelItem(0));
        QVERIFY(!dlg.m_btnOK.isEnabled());
        SaveArtefact(dlg, QStringLiteral("store-chooser-unusable-row"));
    }
};

QUILLET_QTEST_MAIN(StoreChooserTest)
#include "StoreChooserTest.moc"
