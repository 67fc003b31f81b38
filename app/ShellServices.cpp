// SPDX-License-Identifier: GPL-3.0-or-later
// The real shell services: Qt message boxes, QDesktopServices, the save dialog, StartAnalysis, the
// password dialog, the Secret Service, the store chooser and the process environment.
#include "app/ShellServices.h"

#include "app/StoreChooserDlg.h"

#include "core/AnalysisRun.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/imap/ImapCredentials.h"
#include "mailstore/imap/ImapStore.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

namespace {

// Each class here implements one interface with a thin call into Qt, the mail store or the
// analysis run and keeps no state, so a single instance can serve every caller. WithDefaults ties
// them together: it puts a shared instance behind each pointer the caller left null and keeps
// those already set. For an export, ExportStartFolder turns the last chosen path into a folder,
// and ChooseExportFile passes such a folder to MakeExportFileDialog and runs the dialog it gets
// back. The dialogs are modal, so a call returns only once the user has answered; a cancelled
// choice comes back as false or nullopt.
class RealMessageBoxes final : public MessageBoxes {
public:
    void ShowError(QWidget* owner, const QString& text) override {
        QMessageBox::critical(owner, QStringLiteral("Error"), text, QMessageBox::Ok);
    }
    bool ShowErrorWithAction(QWidget* owner, const QString& text, const QString& action) override {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, owner);
        QPushButton* const fix = box.addButton(action, QMessageBox::ActionRole);
        // Enter triggers the action rather than OK, so the way to mend the problem is the one
        // offered first.
        box.setDefaultButton(fix);
        box.exec();
        return box.clickedButton() == fix;
    }
};

class RealServerProbe final : public ServerProbe {
public:
    bool Reach(const mailstore::ImapAccount& account, std::string& error) override {
        mailstore::StoreProblem problem;
        if (mailstore::ProbeImapServer(account, problem)) {
            return true;
        }
        // Written only on failure; after a successful probe the caller's string is as it was.
        error = problem.message;
        return false;
    }
};

class RealStoreChooserLauncher final : public StoreChooserLauncher {
public:
    bool ChooseStore(QWidget* owner, std::string& sessionPassword) override {
        CStoreChooserDlg chooser({}, owner);
        if (chooser.exec() != QDialog::Accepted) {
            return false;
        }
        // Reached only when the chooser was accepted, so cancelling leaves the caller's password
        // string untouched.
        sessionPassword = chooser.SessionPassword();
        return true;
    }
};

class RealShellOpener final : public ShellOpener {
public:
    void Open(const QUrl& url) override { QDesktopServices::openUrl(url); }
};

class RealSaveFileChooser final : public SaveFileChooser {
public:
    std::optional<QString> ChooseExportFile(QWidget* owner, const QString& startFolder) override {
        const auto dialog = MakeExportFileDialog(owner, startFolder);
        // An accepted dialog without a file counts as cancelled, which also keeps constFirst below
        // from reading an empty list.
        if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return dialog->selectedFiles().constFirst();
    }
};

class RealPasswordAsker final : public PasswordAsker {
public:
    std::optional<PasswordAnswer> AskPassword(QWidget* owner, const QString& user, const QString& host) override {
        QDialog dialog(owner);
        dialog.setWindowTitle(QStringLiteral("Mail account password"));
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(QStringLiteral("Password of %1 on %2:").arg(user, host), &dialog));
        auto* field = new QLineEdit(&dialog);
        field->setEchoMode(QLineEdit::Password);
        layout->addWidget(field);
        auto* keep = new QCheckBox(QStringLiteral("Store the password in the keyring"), &dialog);
        // Ticked at the start, so keeping the password is opt-out. Nothing is stored here: the
        // choice only travels back in the answer, and StoreInKeyring is a separate call.
        keep->setChecked(true);
        layout->addWidget(keep);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addWidget(buttons);
        // An empty password is treated like Cancel, so a returned answer always holds at least one
        // character.
        if (dialog.exec() != QDialog::Accepted || field->text().isEmpty()) {
            return std::nullopt;
        }
        // The text must be copied before the field is cleared, or the answer would be empty.
        PasswordAnswer answer{field->text().toStdString(), keep->isChecked()};
        field->clear();
        return answer;
    }
};

class RealPasswordKeeper final : public PasswordKeeper {
public:
    bool HasPasswordSource(const mailstore::ImapAccount& account) override {
        // The namespace is needed: without it the name would resolve to this method, which would
        // call itself endlessly.
        return mailstore::HasPasswordSource(account);
    }
    bool StoreInKeyring(const mailstore::ImapAccount& account, const std::string& password,
                        std::string& error) override {
        // Host comes before user here, the reverse of AskPassword's order.
        return mailstore::StoreKeyringPassword(account.host, account.user, password, error);
    }
};

class RealAnalysisStarter final : public AnalysisStarter {
public:
    std::shared_ptr<WorkerHandle> Start(FileTime start, FileTime end, AnalysisType type) override {
        return StartAnalysis(start, end, type);
    }
};

} // namespace

// Works on its own copy, so the caller's struct keeps its nulls. The defaults are static and
// outlive every dialog that holds the returned pointers. With only messageBoxes and clock set, for
// example, those two stay and the other eight are filled in.
ShellServices WithDefaults(ShellServices services) {
    static RealMessageBoxes messageBoxes;
    static RealShellOpener shellOpener;
    static RealSaveFileChooser saveFileChooser;
    static RealAnalysisStarter analysisStarter;
    static RealPasswordAsker passwordAsker;
    static RealPasswordKeeper passwordKeeper;
    static RealStoreChooserLauncher storeChooser;
    static RealServerProbe serverProbe;
    // Obtained once, on the first call, even if the caller brings its own environment; later calls
    // share this result.
    static const mailstore::Environment environment = mailstore::SystemEnvironment();
    if (!services.messageBoxes) {
        services.messageBoxes = &messageBoxes;
    }
    if (!services.shellOpener) {
        services.shellOpener = &shellOpener;
    }
    if (!services.saveFileChooser) {
        services.saveFileChooser = &saveFileChooser;
    }
    if (!services.analysisStarter) {
        services.analysisStarter = &analysisStarter;
    }
    if (!services.passwordAsker) {
        services.passwordAsker = &passwordAsker;
    }
    if (!services.passwordKeeper) {
        services.passwordKeeper = &passwordKeeper;
    }
    if (!services.storeChooser) {
        services.storeChooser = &storeChooser;
    }
    if (!services.serverProbe) {
        services.serverProbe = &serverProbe;
    }
    if (!services.environment) {
        services.environment = &environment;
    }
    if (!services.clock) {
        services.clock = &SystemClock();
    }
    return services;
}

QString ExportStartFolder(const QString& lastChosenFile) {
    if (!lastChosenFile.isEmpty()) {
        const QFileInfo chosen(lastChosenFile);
        // Tests the folder, not the file: after /data/out/a.csv is deleted, /data/out is still
        // offered, but once the folder itself is gone the home folder is used.
        if (chosen.absoluteDir().exists()) {
            return chosen.absolutePath();
        }
    }
    return QDir::homePath();
}

// The caller owns the dialog and has to run it. Having a Qt parent as well does no harm, because a
// child deleted first removes itself from its parent.
std::unique_ptr<QFileDialog> MakeExportFileDialog(QWidget* owner, const QString& startFolder) {
    auto dialog = std::make_unique<QFileDialog>(owner, QFileDialog::tr("Save As"));
    // A native dialog asks about overwriting for the name as typed, and Qt appends the suffix only
    // afterwards: "Quillet" would replace an existing Quillet.csv without a question. Qt's own dialog
    // asks for the name with its suffix. Set first, so that every setting below goes to that dialog.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters(QStringList{QStringLiteral("csv Files (*.csv)"), QStringLiteral("HTML report (*.html)")});
    // Matches the first name filter, which is the one selected at the start; filterSelected
    // reports only later choices by the user.
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    // The name typed without a suffix gets the one of the kind of file chosen.
    QObject::connect(dialog.get(), &QFileDialog::filterSelected, dialog.get(),
                     [raw = dialog.get()](const QString& filter) {
                         // After "HTML report (*.html)" is chosen, a typed "Quillet" becomes
                         // Quillet.html; going back to the csv filter restores csv. The raw
                         // pointer stays valid when the unique_ptr is returned, and the connection
                         // ends with the dialog.
                         raw->setDefaultSuffix(filter.contains(QStringLiteral("*.html")) ? QStringLiteral("html")
                                                                                         : QStringLiteral("csv"));
                     });
    dialog->setDirectory(startFolder);
    // Given without a suffix, so the same suggestion fits both kinds of file.
    dialog->selectFile(QStringLiteral("Quillet"));
    // Asking before overwriting is QFileDialog's default; kept explicit because the command relies on it.
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    // This concerns file operations inside the dialog, such as creating a folder, not the exported
    // file.
    dialog->setOption(QFileDialog::ReadOnly, false);
    return dialog;
}
