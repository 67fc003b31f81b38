// SPDX-License-Identifier: GPL-3.0-or-later
// The shell's side effects the dialogs reach through small interfaces, so that tests can record them:
// error message boxes, the desktop's "open", the save dialog of the export command, the start of an
// analysis worker, the password dialog, the keyring and the environment the store setting is read
// from. Each has a default that does the real thing.
#pragma once

#include "base/CalendarTime.h"
#include "core/RunRecords.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <string>

class QFileDialog;
class QWidget;

namespace mailstore {
struct Environment;
struct ImapAccount;
} // namespace mailstore

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // A modal box with the caption "Error", the error icon and an OK button.
    virtual void ShowError(QWidget* owner, const QString& text) = 0;
    // The same box with a button `action` beside OK that leads to the fix; true when it was pressed.
    virtual bool ShowErrorWithAction(QWidget* owner, const QString& text, const QString& action) {
        static_cast<void>(action);
        ShowError(owner, text);
        return false;
    }
};

class ShellOpener {
public:
    virtual ~ShellOpener() = default;
    // The desktop's "open" of a URL, a folder or a mailto: link; the result is not reported.
    virtual void Open(const QUrl& url) = 0;
};

class SaveFileChooser {
public:
    virtual ~SaveFileChooser() = default;
    // The chosen path, or nullopt when the user cancelled. The dialog opens in `startFolder`.
    virtual std::optional<QString> ChooseExportFile(QWidget* owner, const QString& startFolder) = 0;
};

// The password of a mail account the desktop asks for once, and whether to keep it in the keyring.
struct PasswordAnswer {
    std::string password;
    bool storeInKeyring = false;
};

class PasswordAsker {
public:
    virtual ~PasswordAsker() = default;
    // Asks for the password of user@host (the text never echoed); nullopt when the user cancelled.
    virtual std::optional<PasswordAnswer> AskPassword(QWidget* owner, const QString& user, const QString& host) = 0;
};

// Where a mail account's password comes from without asking, and the keyring that keeps one. Both may
// block for seconds (a locked keyring, a slow D-Bus), so the dialog calls them off the window's thread;
// they touch no widget.
class PasswordKeeper {
public:
    virtual ~PasswordKeeper() = default;
    // True when the keyring, ~/.netrc or a command of the account gives a credential (HasPasswordSource).
    virtual bool HasPasswordSource(const mailstore::ImapAccount& account) = 0;
    // Keeps the password in the keyring under the account's server and user; false with a reason.
    virtual bool StoreInKeyring(const mailstore::ImapAccount& account, const std::string& password,
                                std::string& error) = 0;
};

// Whether an IMAP account's server answers, asked before any password is sought; it may wait for
// seconds, so the dialog calls it off the window's thread. It touches no widget.
class ServerProbe {
public:
    virtual ~ServerProbe() = default;
    // Connects and reads the server's capabilities (ProbeImapServer); false with the reason.
    virtual bool Reach(const mailstore::ImapAccount& account, std::string& error) = 0;
};

class StoreChooserLauncher {
public:
    virtual ~StoreChooserLauncher() = default;
    // Shows the "Mail store" dialog; true when the user closed it with a choice. A password typed there
    // for an IMAP account that was not kept in the keyring comes back in `sessionPassword`.
    virtual bool ChooseStore(QWidget* owner, std::string& sessionPassword) = 0;
};

class AnalysisStarter {
public:
    virtual ~AnalysisStarter() = default;
    // Starts a worker as StartAnalysis does; null when none could be started.
    virtual std::shared_ptr<WorkerHandle> Start(FileTime start, FileTime end, AnalysisType type) = 0;
};

// What a dialog uses; any null member means the real service.
struct ShellServices {
    MessageBoxes* messageBoxes = nullptr;
    ShellOpener* shellOpener = nullptr;
    SaveFileChooser* saveFileChooser = nullptr;
    AnalysisStarter* analysisStarter = nullptr;
    PasswordAsker* passwordAsker = nullptr;
    PasswordKeeper* passwordKeeper = nullptr;
    StoreChooserLauncher* storeChooser = nullptr;
    ServerProbe* serverProbe = nullptr;
    const Clock* clock = nullptr;
    const mailstore::Environment* environment = nullptr; // where the store setting is found: the process's
};

// The same services with every null member replaced by the real one.
ShellServices WithDefaults(ShellServices services);

// The export command's save dialog, configured but not shown: "Save As", one filter
// "csv Files (*.csv)", default suffix "csv", initial name "Quillet" in `startFolder`, asking before
// overwriting.
std::unique_ptr<QFileDialog> MakeExportFileDialog(QWidget* owner, const QString& startFolder);

// Where the save dialog opens: the folder of the last export chosen while it still exists, else the
// user's home folder (never the working folder, which is wherever the program was started from).
QString ExportStartFolder(const QString& lastChosenFile);
