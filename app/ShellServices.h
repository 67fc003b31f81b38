// The shell's side effects the dialogs reach through small interfaces, so that tests can record them:
// error message boxes, the desktop's "open", the save dialog of the export command and the start of
// an analysis worker. Each has a default that does the real thing.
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

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // A modal box with the caption "Error", the error icon and an OK button.
    virtual void ShowError(QWidget* owner, const QString& text) = 0;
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
    const Clock* clock = nullptr;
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
