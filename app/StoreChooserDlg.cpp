// SPDX-License-Identifier: GPL-3.0-or-later
// The "Mail store" dialog.
#include "app/StoreChooserDlg.h"

#include "mailstore/StoreSetting.h"
#include "mailstore/StoreSettingWriter.h"
#include "mailstore/imap/ImapCredentials.h"
#include "mailstore/imap/ImapStore.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileDialog>
#include <QFont>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

const QColor kBlue(40, 182, 249);
const QColor kGreen(167, 218, 60);
const QColor kWhite(255, 255, 255);
const QColor kBlack(0, 0, 0);
const QColor kRed(255, 0, 0);
const QColor kProblemText(170, 0, 0);
const QColor kGreyText(110, 110, 110);

// The order is that of the labels given to setHeaderLabels in BuildListPage, and kColumns, being
// last, is the number of columns for the loops over a row. Column 0 carries more than the mark:
// its tick box says whether the store is read, and AddRow keeps the row's index into m_candidates
// under Qt::UserRole there.
enum Column { kMark, kKind, kWhere, kFoundBy, kInbox, kSent, kLastUsed, kColumns };

// The main dialog's text buttons: blue, green under the pointer.
void SetTextButtonColours(CButtonST& button) {
    button.SetColor(CButtonST::BTNST_COLOR_BK_OUT, kBlue);
    button.SetColor(CButtonST::BTNST_COLOR_FG_OUT, kWhite);
    button.SetColor(CButtonST::BTNST_COLOR_BK_IN, kGreen);
    button.SetColor(CButtonST::BTNST_COLOR_FG_IN, kBlack);
    // A focused button keeps its resting colours, so green speaks for the pointer alone and not
    // for the keyboard focus.
    button.SetColor(CButtonST::BTNST_COLOR_BK_FOCUS, kBlue);
    button.SetColor(CButtonST::BTNST_COLOR_FG_FOCUS, kWhite);
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

QString PathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The home folder's prefix shown as "~", in paths and in texts that hold them.
QString Shown(QString text, const std::optional<std::filesystem::path>& home) {
    // A home that is empty or "/" is left alone. With an empty one the text searched for below
    // would be a bare "/", and "/var/mail" would come out as "~/var~/mail".
    if (home && !home->empty() && *home != "/") {
        const QString prefix = PathText(*home);
        // The slash is part of what is replaced, so with the home /home/ana the path
        // /home/ana/Mail becomes ~/Mail while /home/anabel/Mail stays as it is.
        text.replace(prefix + QLatin1Char('/'), QStringLiteral("~/"));
        // The home folder itself has no slash after it, so the replacement above passes it by and
        // it is compared whole.
        if (text == prefix) {
            text = QStringLiteral("~");
        }
    }
    return text;
}

QString LastUsedText(const std::optional<std::filesystem::file_time_type>& time) {
    if (!time) {
        return QStringLiteral("—");
    }
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before its seconds are given to Qt as seconds since 1970. The text then shows local time, to
    // the minute.
    const auto system = std::chrono::file_clock::to_sys(*time);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
}

QString SentText(const mailstore::StoreCandidate& candidate, const std::optional<std::filesystem::path>& home) {
    return candidate.sent.empty() ? QStringLiteral("no Sent folder found") : Shown(PathText(candidate.sent), home);
}

QString InboxText(const mailstore::StoreCandidate& candidate, const std::optional<std::filesystem::path>& home) {
    return candidate.inbox.empty() ? QStringLiteral("no Inbox found") : Shown(PathText(candidate.inbox), home);
}

// The setting file's path as the texts name it.
QString SettingFileText(const mailstore::Environment& environment) {
    // Without a path for the setting, the usual place is named instead. The text is for messages
    // only; nothing is opened by it.
    const std::optional<std::filesystem::path> path = mailstore::StoreSettingPath(environment);
    return path ? PathText(*path) : QStringLiteral("~/.config/quillet/store");
}

} // namespace

// Turns the account page's fields into an account and returns false with a sentence for the user
// at the first field that does not fit. `security` is the index of m_cbSecurity. `account` is
// reset at the start and filled step by step, so it counts only when the result is true. The
// password is no part of it: OnConnect reads that field itself.
bool AccountFromForm(const QString& server, const QString& port, int security, const QString& user,
                     const QString& caFile, mailstore::ImapAccount& account, QString& error) {
    using Security = mailstore::ImapAccount::Security;
    account = {};
    QString host = server.trimmed();
    // An IPv6 address may be typed in brackets, as in a URL.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        // "[::1]" has five characters, so mid(1, 3) leaves "::1", the form the check for a server
        // on this machine compares with. "[]" leaves nothing and is refused by the next test.
        host = host.mid(1, host.size() - 2);
    }
    if (host.isEmpty() || host.contains(QLatin1Char(' ')) || host.contains(QLatin1Char('/'))) {
        error = QStringLiteral("Give the server's name, such as imap.example.org.");
        return false;
    }
    if (user.trimmed().isEmpty()) {
        error = QStringLiteral("Give the user name the server knows you by.");
        return false;
    }
    // An index other than 1 or 2 gives TLS, also the -1 of a box with nothing selected, so an
    // unexpected value ends at the encrypted choice.
    account.security = security == 1 ? Security::StartTls : security == 2 ? Security::Plain : Security::Tls;
    const QString portText = port.trimmed();
    // An empty port takes the usual one of the chosen security: 993 for TLS, 143 for STARTTLS and
    // for none. The placeholder BuildAccountPage sets shows the same numbers, so the two have to
    // change together.
    if (portText.isEmpty()) {
        account.port = account.security == Security::Tls ? 993 : 143;
    } else {
        bool ok = false;
        const uint number = portText.toUInt(&ok);
        // The range is checked on the wider type, before the cast: 65536 cast to 16 bits would
        // become port 0. Text that is no number, such as "-1" or "imap", leaves `ok` false.
        if (!ok || number == 0 || number > 65535) {
            error = QStringLiteral("The port is a number from 1 to 65535 (993 for TLS, 143 for STARTTLS).");
            return false;
        }
        account.port = static_cast<std::uint16_t>(number);
    }
    // The text is compared with these two addresses and no name is resolved, so "localhost" is
    // refused like a distant server. The brackets of "[::1]" are already gone here.
    if (account.security == Security::Plain && host != QStringLiteral("127.0.0.1") && host != QStringLiteral("::1")) {
        error = QStringLiteral("Without TLS the password would cross the network readable: plain IMAP is for a "
                               "server on this machine only (127.0.0.1 or ::1).");
        return false;
    }
    account.host = host.toStdString();
    account.user = user.trimmed().toStdString();
    account.caFile = caFile.trimmed().toStdString();
    // The form waits for an answer; a run waits longer.
    account.timeout = std::chrono::seconds(15);
    return true;
}

// Fills in the services the caller left null, builds both pages and then lists the stores. Reload
// comes last because it needs the environment and every widget of the list page. It waits in an
// event loop of its own, so other events of the program are handled before the constructor
// returns.
CStoreChooserDlg::CStoreChooserDlg(const StoreChooserServices& services, QWidget* parent)
    : CDragDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_services(services) {
    // Static because m_services keeps a pointer to it beyond this constructor. The environment is
    // taken once, when the first dialog is made, and dialogs made later without one of their own
    // share it.
    static const mailstore::Environment environment = mailstore::SystemEnvironment();
    if (!m_services.environment) {
        m_services.environment = &environment;
    }
    if (!m_services.passwordKeeper) {
        m_services.passwordKeeper = WithDefaults({}).passwordKeeper;
    }
    if (!m_services.chooseFolder) {
        m_services.chooseFolder = [](QWidget* owner) {
            return QFileDialog::getExistingDirectory(owner, QStringLiteral("Mail folder"), QDir::homePath());
        };
    }
    if (!m_services.chooseCaFile) {
        m_services.chooseCaFile = [](QWidget* owner) {
            return QFileDialog::getOpenFileName(owner, QStringLiteral("CA certificate"), QDir::homePath(),
                                                QStringLiteral("PEM certificates (*.pem *.crt);;All files (*)"));
        };
    }
    setWindowTitle(QStringLiteral("Mail store"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 12);
    auto* title = new QLabel(QStringLiteral("Mail store"), this);
    MakeStatic(title);
    layout->addWidget(title);
    // The main dialog's red rule under its title row.
    auto* rule = new QFrame(this);
    rule->setFixedHeight(1);
    rule->setAutoFillBackground(true);
    QPalette red = rule->palette();
    red.setColor(QPalette::Window, kRed);
    rule->setPalette(red);
    MakeStatic(rule);
    layout->addWidget(rule);
    // Members such as m_list become children of the pages, and the pages are children of m_pages.
    // Members are destroyed in reverse order of declaration, so m_pages has to be declared before
    // them: destroyed first it would delete its pages, and these would delete children that were
    // never allocated with new.
    layout->addWidget(&m_pages);
    auto* listPage = new QWidget(&m_pages);
    auto* accountPage = new QWidget(&m_pages);
    BuildListPage(listPage);
    BuildAccountPage(accountPage);
    // The order gives the page numbers used elsewhere: OnImapAccount shows page 1, the account,
    // and OnBack returns to page 0, the list.
    m_pages.addWidget(listPage);
    m_pages.addWidget(accountPage);
    for (CButtonST* button :
         {&m_btnFolder, &m_btnImap, &m_btnAutomatic, &m_btnOK, &m_btnCancel, &m_btnCaFile, &m_btnConnect, &m_btnBack}) {
        SetTextButtonColours(*button);
        button->setMinimumHeight(26);
    }
    AdoptDialogStyle();
    resize(900, 440);
    Reload();
}

CStoreChooserDlg::~CStoreChooserDlg() {
    // The password goes with the dialog, so a caller that wants it has to copy it while the dialog
    // still exists.
    mailstore::WipePassword(m_sessionPassword);
}

void CStoreChooserDlg::BuildListPage(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 6, 0, 0);
    auto* intro = new QLabel(QStringLiteral("The stores found on this computer; ● marks the one the analysis reads. "
                                            "Choose another, or pick a folder or an IMAP account.") +
                                 QStringLiteral(" Tick several (Space) to read them summed."),
                             page);
    intro->setWordWrap(true);
    MakeStatic(intro);
    layout->addWidget(intro);

    m_list.setParent(page);
    m_list.setColumnCount(kColumns);
    m_list.setHeaderLabels({QString(), QStringLiteral("Kind"), QStringLiteral("Where"), QStringLiteral("Found by"),
                            QStringLiteral("Inbox"), QStringLiteral("Sent folder"), QStringLiteral("Last used")});
    m_list.setRootIsDecorated(false);
    m_list.setUniformRowHeights(true);
    m_list.setAllColumnsShowFocus(true);
    m_list.setTextElideMode(Qt::ElideMiddle);
    m_list.header()->setStretchLastSection(false);
    m_list.header()->setSectionResizeMode(QHeaderView::Interactive);
    m_list.setColumnWidth(kMark, 44);
    m_list.setColumnWidth(kKind, 100);
    m_list.setColumnWidth(kWhere, 180);
    m_list.setColumnWidth(kFoundBy, 100);
    m_list.setColumnWidth(kInbox, 140);
    m_list.setColumnWidth(kSent, 140);
    m_list.setColumnWidth(kLastUsed, 135);
    layout->addWidget(&m_list, 1);
    // Selecting a row, ticking one and changing the folder box all lead to ShowSelected, which
    // works out anew what OK would do. It must not change an item itself: itemChanged would call
    // it again.
    connect(&m_list, &QTreeWidget::currentItemChanged, this, [this] { ShowSelected(); });
    // A double-click on a row acts as OK, except on a tick box, where eventFilter holds the event
    // back before the list sees it.
    connect(&m_list, &QTreeWidget::itemDoubleClicked, this, [this] { OnOK(); });
    connect(&m_list, &QTreeWidget::itemChanged, this, [this] { ShowSelected(); });
    // Two filters are needed because a scrolling view gets its keys itself while the mouse events
    // go to its viewport.
    m_list.installEventFilter(this);
    m_list.viewport()->installEventFilter(this);

    m_lblDetail.setParent(page);
    m_lblDetail.setWordWrap(true);
    // Paths, host names and error texts are shown here; as plain text a "<" in one of them is
    // displayed and not read as markup. The other labels that show such texts are set the same
    // way.
    m_lblDetail.setTextFormat(Qt::PlainText);
    m_lblDetail.setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lblDetail.setMinimumHeight(48);
    m_lblDetail.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(&m_lblDetail);

    auto* folders = new QHBoxLayout;
    auto* foldersLabel = new QLabel(QStringLiteral("Folders:"), page);
    MakeStatic(foldersLabel);
    foldersLabel->setBuddy(&m_cbFolders);
    m_cbFolders.setParent(page);
    // ChosenFolders and Reload go by the position of these entries: 0 is the Inbox and the Sent
    // folder, 1 is every folder.
    m_cbFolders.addItems({QStringLiteral("Inbox and Sent folder"), QStringLiteral("Every folder")});
    connect(&m_cbFolders, &QComboBox::currentIndexChanged, this, [this] { ShowSelected(); });
    m_lblReads.setParent(page);
    m_lblReads.setWordWrap(true);
    m_lblReads.setTextFormat(Qt::PlainText);
    m_lblReads.setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lblReads.setMinimumHeight(32);
    m_lblReads.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    folders->addWidget(foldersLabel);
    folders->addWidget(&m_cbFolders);
    folders->addSpacing(12);
    folders->addWidget(&m_lblReads, 1);
    layout->addLayout(folders);

    auto* buttons = new QHBoxLayout;
    for (auto [button, text] : {std::pair{&m_btnFolder, QStringLiteral("Choose folder…")},
                                std::pair{&m_btnImap, QStringLiteral("IMAP account…")},
                                std::pair{&m_btnAutomatic, QStringLiteral("Find it automatically")}}) {
        button->setParent(page);
        button->setText(text);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    m_btnOK.setParent(page);
    m_btnOK.setText(QStringLiteral("OK"));
    m_btnOK.setDefault(true);
    m_btnCancel.setParent(page);
    m_btnCancel.setText(QStringLiteral("Cancel"));
    buttons->addWidget(&m_btnOK);
    buttons->addWidget(&m_btnCancel);
    layout->addLayout(buttons);
    for (CButtonST* button : {&m_btnFolder, &m_btnImap, &m_btnAutomatic, &m_btnOK, &m_btnCancel}) {
        button->setMinimumWidth(90);
    }
    connect(&m_btnFolder, &QPushButton::clicked, this, &CStoreChooserDlg::OnChooseFolder);
    connect(&m_btnImap, &QPushButton::clicked, this, &CStoreChooserDlg::OnImapAccount);
    connect(&m_btnAutomatic, &QPushButton::clicked, this, &CStoreChooserDlg::OnFindAutomatically);
    connect(&m_btnOK, &QPushButton::clicked, this, &CStoreChooserDlg::OnOK);
    connect(&m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // setTabOrder needs both widgets in one window, so it comes after each of them has been given
    // the page as its parent.
    QWidget::setTabOrder(&m_list, &m_cbFolders);
    QWidget::setTabOrder(&m_cbFolders, &m_btnFolder);
}

void CStoreChooserDlg::BuildAccountPage(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 6, 0, 0);
    auto* intro = new QLabel(QStringLiteral("The IMAP account is tried before it is saved: the program connects "
                                            "and logs in with the password given here."),
                             page);
    intro->setWordWrap(true);
    MakeStatic(intro);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    m_edServer.setPlaceholderText(QStringLiteral("imap.example.org"));
    m_edPort.setPlaceholderText(QStringLiteral("993"));
    m_edPort.setMaximumWidth(80);
    // The positions are what OnConnect passes to AccountFromForm as `security`: 0 for TLS, 1 for
    // STARTTLS, 2 for none. Another order here would connect with another security than the one
    // shown.
    m_cbSecurity.addItems({QStringLiteral("TLS"), QStringLiteral("STARTTLS"),
                           QStringLiteral("none (a server on this machine only: 127.0.0.1, ::1)")});
    // This changes only the grey hint. The port used when the field stays empty is chosen in
    // AccountFromForm.
    connect(&m_cbSecurity, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_edPort.setPlaceholderText(index == 0 ? QStringLiteral("993") : QStringLiteral("143"));
    });
    m_edPassword.setEchoMode(QLineEdit::Password);
    m_edCaFile.setPlaceholderText(QStringLiteral("only for a server whose certificate no public CA signed"));
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(&m_edCaFile, 1);
    m_btnCaFile.setText(QStringLiteral("…"));
    m_btnCaFile.setMaximumWidth(40);
    caRow->addWidget(&m_btnCaFile);
    m_chkKeyring.setText(QStringLiteral("Keep the password in the keyring once the login worked"));
    m_chkSum.setText(QStringLiteral("Read it with the stores ticked in the list, summed"));
    form->addRow(QStringLiteral("Server:"), &m_edServer);
    form->addRow(QStringLiteral("Port:"), &m_edPort);
    form->addRow(QStringLiteral("Security:"), &m_cbSecurity);
    form->addRow(QStringLiteral("User name:"), &m_edUser);
    form->addRow(QStringLiteral("Password:"), &m_edPassword);
    form->addRow(QStringLiteral("CA file:"), caRow);
    form->addRow(QString(), &m_chkKeyring);
    form->addRow(QString(), &m_chkSum);
    // The fields have no parent until now: adding the form to the page's layout makes them
    // children of the page. The buttons below get theirs in the same way.
    layout->addLayout(form);
    m_lblAccountStatus.setParent(page);
    m_lblAccountStatus.setWordWrap(true);
    m_lblAccountStatus.setTextFormat(Qt::PlainText);
    m_lblAccountStatus.setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lblAccountStatus.setMinimumHeight(40);
    m_lblAccountStatus.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(&m_lblAccountStatus, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_btnConnect.setText(QStringLiteral("Connect and save"));
    m_btnBack.setText(QStringLiteral("Back"));
    m_btnConnect.setMinimumWidth(130);
    m_btnBack.setMinimumWidth(90);
    buttons->addWidget(&m_btnConnect);
    buttons->addWidget(&m_btnBack);
    layout->addLayout(buttons);
    connect(&m_btnConnect, &QPushButton::clicked, this, &CStoreChooserDlg::OnConnect);
    connect(&m_btnBack, &QPushButton::clicked, this, &CStoreChooserDlg::OnBack);
    connect(&m_btnCaFile, &QPushButton::clicked, this, &CStoreChooserDlg::OnChooseCaFile);
}

// Reads the stores and the setting anew and rebuilds the list from them. The worker fills local
// variables, and the members take them over only after the wait, so the window never sees half a
// result. It also sets m_initialTicks, m_initialFolders and m_automatic, the starting point
// against which WhatOkReads and OnOK recognise a change.
void CStoreChooserDlg::Reload() {
    // Every store is opened to be listed: a database its client holds locked waits for seconds, so
    // the search runs off the window's thread.
    std::vector<mailstore::StoreCandidate> candidates;
    mailstore::FolderScope folders = mailstore::FolderScope::InboxAndSent;
    bool automatic = true;
    // Copied to a local so that the worker does not reach through the dialog, which may be
    // destroyed during the wait.
    const mailstore::Environment* const environment = m_services.environment;
    if (!WaitOffWindowThread([&candidates, &folders, &automatic, environment] {
            candidates = mailstore::ListStoreCandidates(*environment);
            std::vector<mailstore::StoreLocation> settings;
            std::string error;
            const mailstore::SettingState state =
                mailstore::ReadStoreSettings(*environment, settings, error, nullptr, &folders);
            // The store is found automatically without a setting and also with a valid one that
            // lists no store, as when it holds its folders line alone. A setting that could not be
            // read as valid does not count as automatic.
            automatic = state == mailstore::SettingState::Absent ||
                        (state == mailstore::SettingState::Valid && settings.empty());
        })) {
        // The dialog was closed or destroyed during the wait, so no member may be touched any
        // more.
        return;
    }
    m_candidates = std::move(candidates);
    m_automatic = automatic;
    // The rows hold indexes into m_candidates, which has just been replaced. Without the blockers,
    // clearing and filling the list or setting the box would run ShowSelected with old rows
    // against new candidates. The single call at the end makes up for the blocked signals.
    const QSignalBlocker blockList(m_list);
    const QSignalBlocker blockFolders(m_cbFolders);
    m_list.clear();
    m_initialTicks.clear();
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        AddRow(m_candidates[i], static_cast<int>(i), false);
        // The condition has to match the one by which AddRow ticks a row, and the order has to be
        // that of the rows. If stores 0 and 2 are read now, this gives {0, 2}, just what
        // TickedRows returns while the user has changed nothing.
        if (m_candidates[i].chosen && m_candidates[i].problem.empty() && m_candidates[i].location) {
            m_initialTicks.push_back(static_cast<int>(i));
        }
    }
    m_initialFolders = folders;
    m_cbFolders.setCurrentIndex(folders == mailstore::FolderScope::All ? 1 : 0);
    QTreeWidgetItem* chosen = nullptr;
    for (int i = 0; i < m_list.topLevelItemCount() && chosen == nullptr; ++i) {
        if (m_candidates[static_cast<std::size_t>(m_list.topLevelItem(i)->data(0, Qt::UserRole).toInt())].chosen) {
            chosen = m_list.topLevelItem(i);
        }
    }
    // The first store marked as read becomes the current row, else the first row. In an empty list
    // topLevelItem(0) is null, which leaves no current row.
    m_list.setCurrentItem(chosen != nullptr ? chosen : m_list.topLevelItem(0));
    // The text survives the call below: with no row selected, ShowSelected returns before it
    // writes a text of its own.
    if (m_candidates.empty()) {
        m_lblDetail.setText(QStringLiteral("No mail store was found on this computer. Choose the folder your mail "
                                           "is kept in, or an IMAP account."));
    }
    ShowSelected();
}

// Makes the row of one candidate. `index` is its place in m_candidates and is stored in the row
// because the place in the list can differ: with three stores listed, a folder picked by hand is
// candidate 3 but is put at the top as row 0.
void CStoreChooserDlg::AddRow(const mailstore::StoreCandidate& candidate, int index, bool top) {
    const std::optional<std::filesystem::path> home = mailstore::HomeDirectory(*m_services.environment);
    auto* item = new QTreeWidgetItem;
    item->setData(0, Qt::UserRole, index);
    item->setText(kMark, candidate.chosen ? QStringLiteral("●") : QString());
    item->setText(kKind, Text(candidate.kind));
    item->setText(kWhere, Shown(Text(candidate.where), home));
    item->setText(kFoundBy, Shown(Text(candidate.origin), home));
    if (candidate.problem.empty()) {
        item->setText(kInbox, InboxText(candidate, home));
        item->setText(kSent, SentText(candidate, home));
    } else {
        // A store with a problem has no folders to show, so the reason takes the Inbox column and
        // the Sent column stays empty.
        item->setText(kInbox, QStringLiteral("cannot be used: ") + Shown(Text(candidate.problem), home));
        for (int column = 0; column < kColumns; ++column) {
            item->setForeground(column, kProblemText);
        }
    }
    item->setText(kLastUsed, LastUsedText(candidate.lastUsed));
    // The columns are narrow and cut long texts in the middle, so the tooltip repeats each one in
    // full. It copies the item's texts and therefore has to follow the last setText.
    for (int column = 0; column < kColumns; ++column) {
        item->setToolTip(column, item->text(column));
    }
    // Only a store the setting file can name is ticked; the stores read now start ticked.
    if (candidate.problem.empty() && candidate.location) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(kMark, candidate.chosen ? Qt::Checked : Qt::Unchecked);
    }
    if (candidate.chosen) {
        QFont bold = item->font(kWhere);
        bold.setBold(true);
        for (int column = 0; column < kColumns; ++column) {
            item->setFont(column, bold);
        }
    }
    if (top) {
        m_list.insertTopLevelItem(0, item);
    } else {
        m_list.addTopLevelItem(item);
    }
}

// Goes from the current row to its candidate by the stored index; null when no row is current. The
// pointer leads into m_candidates, so it must not be kept across Reload or OnChooseFolder, which
// replace or extend that vector.
const mailstore::StoreCandidate* CStoreChooserDlg::Selected() const {
    const QTreeWidgetItem* item = m_list.currentItem();
    if (item == nullptr) {
        return nullptr;
    }
    const int index = item->data(0, Qt::UserRole).toInt();
    return index >= 0 && static_cast<std::size_t>(index) < m_candidates.size()
               ? &m_candidates[static_cast<std::size_t>(index)]
               : nullptr;
}

// The colour stays on the label until someone sets another: ShowSelected turns m_lblDetail black
// again, and OnConnect turns the account page's status grey before it connects.
void CStoreChooserDlg::ShowProblem(QLabel& label, const QString& text) {
    QPalette colours = label.palette();
    colours.setColor(QPalette::WindowText, kProblemText);
    label.setPalette(colours);
    label.setText(text);
}

// Brings the detail text, the sentence about what OK reads and the OK button in line with the
// current row, the ticks and the folder box. It runs after each change of these, so it only reads
// them.
void CStoreChooserDlg::ShowSelected() {
    QPalette colours = m_lblDetail.palette();
    colours.setColor(QPalette::WindowText, kBlack);
    m_lblDetail.setPalette(colours);
    const mailstore::StoreCandidate* candidate = Selected();
    ShowReads();
    if (candidate == nullptr) {
        m_btnOK.setEnabled(true); // closes the dialog without a change
        return;
    }
    const std::optional<std::filesystem::path> home = mailstore::HomeDirectory(*m_services.environment);
    // Both texts go into one arg call, here and in FolderProblems. Chained calls would search the
    // text inserted first again, and a path with "%2" in it would be taken for a placeholder.
    const QString head =
        QStringLiteral("%1 %2 (found by %3)")
            .arg(Text(candidate->kind), Shown(Text(candidate->where), home), Shown(Text(candidate->origin), home));
    if (!candidate->problem.empty()) {
        ShowProblem(m_lblDetail, head + QStringLiteral("\ncannot be used: ") + Text(candidate->problem));
    } else if (!candidate->location && !candidate->chosen) {
        m_lblDetail.setText(head + QStringLiteral("\nThis store has no name the setting file could hold; it is read "
                                                  "when it is the first store found automatically."));
    } else {
        m_lblDetail.setText(head + QStringLiteral("\nInbox: ") + InboxText(*candidate, home) +
                            QStringLiteral("   Sent: ") + SentText(*candidate, home) +
                            (candidate->chosen ? QStringLiteral("\nThe analysis reads this store.") : QString()) +
                            (candidate->listsFolders == false
                                 ? QStringLiteral("\nIts folders cannot be listed: it is read with its Inbox and "
                                                  "Sent folder only.")
                             : candidate->namedListsFolders == false
                                 ? QStringLiteral("\nEvery folder of it is read only as the store found "
                                                  "automatically: ticked, it is read with its Inbox and Sent "
                                                  "folder only.")
                                 : QString()));
    }
    // OK is disabled only for a refused choice. With a problem to explain it stays enabled, and
    // OnOK then shows the explanation instead of closing.
    m_btnOK.setEnabled(!WhatOkReads().refused);
}

// Looks at events before the list does; returning true ends their way here, and the rest goes on
// to the base class. It handles Space, sent to the list, and double-clicks on a tick box, sent to
// the viewport.
bool CStoreChooserDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_list && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
        QTreeWidgetItem* item = m_list.currentItem();
        if (item != nullptr && (item->flags() & Qt::ItemIsUserCheckable)) {
            item->setCheckState(kMark, item->checkState(kMark) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
        // Space ends here, whether or not a tick was changed. The list's own handling of the key
        // would otherwise run as well and could toggle the same tick back.
        return true;
    }
    if (watched == m_list.viewport()) {
        // A double-click on a tick box's column is one click there, as a tick box takes it: the list
        // neither takes it as OK nor toggles the tick again on the release that ends it.
        if (event->type() == QEvent::MouseButtonDblClick) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QModelIndex index = m_list.indexAt(mouse->position().toPoint());
            const QTreeWidgetItem* item = m_list.itemAt(mouse->position().toPoint());
            if (index.isValid() && index.column() == kMark && item != nullptr &&
                (item->flags() & Qt::ItemIsUserCheckable)) {
                // Qt sends press, release, double-click, release. The first release has toggled
                // the tick; the double-click is swallowed here, and the flag has the release that
                // follows swallowed too. Without that the tick would change twice and seem not to
                // react.
                m_bDoubleClickOnTick = true;
                return true;
            }
        } else if (event->type() == QEvent::MouseButtonPress) {
            // A new press starts a new click, so a flag left over from a release that never
            // reached the list cannot swallow the release of this one.
            m_bDoubleClickOnTick = false;
        } else if (event->type() == QEvent::MouseButtonRelease && m_bDoubleClickOnTick) {
            m_bDoubleClickOnTick = false;
            return true;
        }
    }
    return CDragDialog::eventFilter(watched, event);
}

// Returns indexes into m_candidates, not row numbers, in the order of the rows. A picked folder
// that is candidate 3 stands in row 0, so ticked together with candidate 0 it gives {3, 0}.
std::vector<int> CStoreChooserDlg::TickedRows() const {
    std::vector<int> ticked;
    for (int i = 0; i < m_list.topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = m_list.topLevelItem(i);
        if ((item->flags() & Qt::ItemIsUserCheckable) && item->checkState(kMark) == Qt::Checked) {
            ticked.push_back(item->data(0, Qt::UserRole).toInt());
        }
    }
    return ticked;
}

mailstore::FolderScope CStoreChooserDlg::ChosenFolders() const {
    return m_cbFolders.currentIndex() == 1 ? mailstore::FolderScope::All : mailstore::FolderScope::InboxAndSent;
}

// Gives one line for each store that cannot be read with every folder, and an empty text when
// nothing stands in the way or only the Inbox and the Sent folder are wanted. `named` tells
// whether the setting will name the stores: some list all their folders only while they are found
// automatically, and they are reported only when named.
QString CStoreChooserDlg::FolderProblems(const std::vector<const mailstore::StoreCandidate*>& stores,
                                         bool named) const {
    if (ChosenFolders() != mailstore::FolderScope::All) {
        return {};
    }
    const std::optional<std::filesystem::path> home = mailstore::HomeDirectory(*m_services.environment);
    QStringList lines;
    for (const mailstore::StoreCandidate* store : stores) {
        const QString what = QStringLiteral("%1 %2").arg(Text(store->kind), Shown(Text(store->where), home));
        // Another store that lists them, as the store named it (the folder two mbox files lie in).
        const QString instead =
            store->everyFolderStore.empty()
                ? QString()
                : QStringLiteral(", tick %1 instead").arg(Shown(Text(store->everyFolderStore), home));
        // As the store itself said when it was listed; the run would stop on it before counting.
        if (store->listsFolders == false) {
            lines << (named ? QStringLiteral("Every folder cannot be listed of the %1: untick it%2, or choose \"Inbox "
                                             "and Sent folder\".")
                                  .arg(what, instead)
                            : QStringLiteral("Every folder cannot be listed of the %1, the store found automatically: "
                                             "choose \"Inbox and Sent folder\", or tick the stores to read%2.")
                                  .arg(what, instead));
        } else if (named && store->namedListsFolders == false) {
            // Found with the folders its client's settings name, which its name in the setting file loses.
            // Named by how it was found: its place names the Inbox and the Sent folder at length.
            lines << QStringLiteral("Every folder of the %1 found by %2 is read only as the store found "
                                    "automatically: %3%4, or choose \"Inbox and Sent folder\".")
                         .arg(Text(store->kind), Shown(Text(store->origin), home),
                              m_automatic && store->chosen ? QStringLiteral("untick the others")
                                                           : QStringLiteral("untick it"),
                              instead);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// Decides what OK would read, from the ticks first and the current row second. If store 0 is read
// now, selecting row 2 without a tick reads store 2 alone, while ticking it reads 0 and 2 summed.
// ShowReads, ShowSelected and OnOK all ask here, so the sentence shown and the act cannot differ.
// The result points into m_candidates and is good only until that changes.
CStoreChooserDlg::Reading CStoreChooserDlg::WhatOkReads() const {
    Reading reading;
    const std::vector<int> ticked = TickedRows();
    // The whole lists are compared, so a tick set and taken away again counts as no change and the
    // selected row decides once more.
    if (ticked != m_initialTicks) {
        // The ticks were changed: they are the choice, in the list's order.
        if (ticked.empty()) {
            reading.problem = QStringLiteral("No store is ticked: tick the stores to read, or press \"Find it "
                                             "automatically\" to let the program find one.");
            return reading;
        }
        for (const int index : ticked) {
            reading.stores.push_back(&m_candidates[static_cast<std::size_t>(index)]);
        }
    } else if (const mailstore::StoreCandidate* selected = Selected(); selected != nullptr && !selected->chosen) {
        // Ticks as they were: the selected store alone, as a choice of one store always was.
        if (!selected->problem.empty() || !selected->location) {
            // Refused carries no text of its own: ShowSelected already tells in the detail label
            // why this store cannot be chosen, and it disables OK.
            reading.refused = true;
            return reading;
        }
        reading.stores.push_back(selected);
    } else {
        // The stores read now: those the setting names, or the one found automatically, which the
        // setting then names by its folders line alone.
        reading.keep = true;
        reading.automatic = m_automatic;
        for (const mailstore::StoreCandidate& candidate : m_candidates) {
            if (candidate.chosen) {
                reading.stores.push_back(&candidate);
            }
        }
    }
    reading.problem = FolderProblems(reading.stores, !reading.automatic);
    return reading;
}

// Says beside the folder box what OK would read, or in red why it cannot be read so. For two
// ticked stores the text is like "OK reads 2 stores, summed: ~/Maildir + ~/Mail; Inbox and Sent
// folder."
void CStoreChooserDlg::ShowReads() {
    const Reading reading = WhatOkReads();
    QPalette colours = m_lblReads.palette();
    colours.setColor(QPalette::WindowText, reading.problem.isEmpty() ? kBlack : kProblemText);
    m_lblReads.setPalette(colours);
    if (!reading.problem.isEmpty()) {
        m_lblReads.setText(reading.problem);
        return;
    }
    if (reading.refused || reading.stores.empty()) {
        m_lblReads.clear();
        return;
    }
    const std::optional<std::filesystem::path> home = mailstore::HomeDirectory(*m_services.environment);
    QStringList places;
    for (const mailstore::StoreCandidate* store : reading.stores) {
        places << Shown(Text(store->where), home);
    }
    const QString folders = ChosenFolders() == mailstore::FolderScope::All ? QStringLiteral("every folder")
                                                                           : QStringLiteral("Inbox and Sent folder");
    if (reading.automatic && ChosenFolders() == mailstore::FolderScope::All) {
        // Said so, since the setting then names no store: another found first later is read instead.
        m_lblReads.setText(QStringLiteral("OK reads the store found automatically, %1; %2.")
                               .arg(places.join(QStringLiteral(" + ")), folders));
        m_lblReads.setToolTip(m_lblReads.text());
        return;
    }
    // The count goes in first, in a call of its own, since a number cannot contain a placeholder.
    // The places and the folders follow together in one call.
    m_lblReads.setText(places.size() == 1 ? QStringLiteral("OK reads %1; %2.").arg(places.front(), folders)
                                          : QStringLiteral("OK reads %1 stores, summed: %2; %3.")
                                                .arg(places.size())
                                                .arg(places.join(QStringLiteral(" + ")), folders));
    m_lblReads.setToolTip(m_lblReads.text());
}

void CStoreChooserDlg::OnChooseFolder() {
    const QString folder = m_services.chooseFolder(this);
    // An empty path means that the user cancelled the folder dialog.
    if (folder.isEmpty()) {
        return;
    }
    // Opened and its folders listed, as a store found is: off the window's thread.
    mailstore::StoreCandidate checked;
    const std::string path = folder.toStdString();
    if (!WaitOffWindowThread([&checked, &path] { checked = mailstore::CheckStoreFolder(path); })) {
        return;
    }
    if (!checked.problem.empty()) {
        // The current row is given up first, because that runs ShowSelected, which sets the label
        // back to black. The problem has to be written after it to stay red.
        m_list.setCurrentItem(nullptr);
        ShowProblem(m_lblDetail, folder + QStringLiteral(": ") + Text(checked.problem) +
                                     QStringLiteral("\nPick the folder that holds your Maildir (with cur/ and new/), "
                                                    "your MH folders or your mbox files."));
        return;
    }
    // The candidate is stored before its row exists, since Selected looks it up as soon as the row
    // becomes current. Growing the vector may move its elements, so pointers taken from Selected
    // or WhatOkReads before this line no longer hold.
    m_candidates.push_back(checked);
    AddRow(checked, static_cast<int>(m_candidates.size() - 1), true);
    // The new row is made current. While the ticks are as they were at the start, that is enough
    // for OK to read the picked folder alone.
    m_list.setCurrentItem(m_list.topLevelItem(0));
    ShowSelected();
}

void CStoreChooserDlg::OnImapAccount() {
    m_pages.setCurrentIndex(1);
    m_edServer.setFocus();
}

void CStoreChooserDlg::OnBack() {
    // Going back gives up the account, so a password held for the session is wiped as well. The
    // fields of the form are not cleared here.
    mailstore::WipePassword(m_sessionPassword);
    m_pages.setCurrentIndex(0);
}

void CStoreChooserDlg::OnChooseCaFile() {
    const QString file = m_services.chooseCaFile(this);
    if (!file.isEmpty()) {
        m_edCaFile.setText(file);
    }
}

// Writes the setting at once and does not wait for OK, so Cancel afterwards does not bring the
// earlier setting back. The folder box is read before Reload, which sets it again from the file.
void CStoreChooserDlg::OnFindAutomatically() {
    // With every folder chosen the setting keeps its folders line alone; else it is removed.
    const mailstore::FolderScope folders = ChosenFolders();
    std::string error;
    if (!mailstore::WriteFoundStoreSetting(*m_services.environment, folders, error)) {
        ShowProblem(m_lblDetail, Text(error));
        return;
    }
    Reload();
    const QString file = SettingFileText(*m_services.environment);
    // Reload has just written the text of the store now marked, and this sentence goes in front of
    // it. The file name is put in before the two are joined, so a "%1" in the store's text is left
    // alone.
    m_lblDetail.setText(
        (folders == mailstore::FolderScope::All
             ? QStringLiteral("The setting file %1 names no store now, only every folder: the store marked ● is the "
                              "one found automatically, every folder of it read.\n")
             : QStringLiteral("The setting file %1 is gone: the store marked ● is the one found automatically.\n"))
            .arg(file) +
        m_lblDetail.text());
}

// Writes the stores with the chosen folders as the setting and closes the dialog. If writing
// fails, the dialog stays open and the reason goes to `status`, the label of the page the user is
// on. The order of `locations` is kept, which OnConnect relies on for its account.
bool CStoreChooserDlg::SaveAndClose(const std::vector<mailstore::StoreLocation>& locations, QLabel& status) {
    // A store listed twice (by the setting and by the discovery) is read once.
    std::vector<mailstore::StoreLocation> once;
    for (const mailstore::StoreLocation& location : locations) {
        const std::string name = mailstore::DescribeStoreLocation(location);
        // Two locations are the same store when their descriptions are equal. The first one stays,
        // so A, B, A becomes A, B.
        if (std::none_of(once.begin(), once.end(), [&name](const mailstore::StoreLocation& earlier) {
                return mailstore::DescribeStoreLocation(earlier) == name;
            })) {
            once.push_back(location);
        }
    }
    std::string error;
    if (!mailstore::WriteStoreSettings(*m_services.environment, once, ChosenFolders(), error)) {
        ShowProblem(status, QStringLiteral("The choice could not be saved: ") + Text(error));
        return false;
    }
    accept();
    return true;
}

// Carries out what WhatOkReads decides: close without writing, write only the folders for the
// store found automatically, or write the stores by name. Each way that fails leaves the dialog
// open with the reason in the detail label.
void CStoreChooserDlg::OnOK() {
    const Reading reading = WhatOkReads();
    // Needed although ShowSelected disables the button: a double-click on a row comes here without
    // passing through it.
    if (reading.refused) {
        return;
    }
    if (!reading.problem.isEmpty()) {
        ShowProblem(m_lblDetail, reading.problem);
        return;
    }
    // The stores read now stay as they are chosen: a setting is written only for another choice, so
    // that what the user wrote into the file (a password command, comments) is not replaced by the same.
    if (reading.keep && ChosenFolders() == m_initialFolders) {
        accept();
        return;
    }
    if (reading.automatic) {
        // Other folders of the store found automatically: no store goes into the setting, so that the
        // store read stays the one found (mutt's folders with those its settings name, say).
        std::string error;
        if (!mailstore::WriteFoundStoreSetting(*m_services.environment, ChosenFolders(), error)) {
            ShowProblem(m_lblDetail, QStringLiteral("The choice could not be saved: ") + Text(error));
            return;
        }
        accept();
        return;
    }
    std::vector<mailstore::StoreLocation> locations;
    for (const mailstore::StoreCandidate* store : reading.stores) {
        locations.push_back(*store->location);
    }
    SaveAndClose(locations, m_lblDetail);
}

// Runs the job in a thread while an event loop here keeps the window painted, and returns once the
// job has ended. False means that the dialog was closed or destroyed meanwhile, and the caller
// must then return without touching a member. The job must touch no widget and let no exception
// out, which would end the program.
bool CStoreChooserDlg::WaitOffWindowThread(const std::function<void()>& job) {
    // Becomes null when the dialog is deleted while the loop runs, which a plain `this` could not
    // tell.
    const QPointer<CStoreChooserDlg> self(this);
    QEventLoop loop;
    bool closed = false;
    // With the loop as the receiver, the connection ends when the loop does, so the lambda cannot
    // outlive `closed`. Closing the dialog does not end the wait: the job still works on the
    // caller's local variables and has to finish first.
    connect(this, &QDialog::finished, &loop, [&closed] { closed = true; });
    m_bWaiting = true;
    // Keeps the user from starting a second action from the pages while events are being handled.
    // The dialog itself can still be closed.
    m_pages.setEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    std::thread worker([&] {
        job();
        // The call is queued to the window's thread, so it is delivered by the running loop. A
        // direct quit from a job that ends before exec has begun would be lost, and the loop would
        // then wait for ever.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // The thread has to be joined before `loop` and the job's data go out of scope; destroying a
    // thread object still joinable would end the program.
    worker.join();
    // The cursor belongs to the whole program, so it is restored before the test below, even if
    // the dialog is gone.
    QGuiApplication::restoreOverrideCursor();
    if (!self) {
        return false;
    }
    m_pages.setEnabled(true);
    m_bWaiting = false;
    return !closed;
}

// Checks the form, tries the login, keeps the password where the user wants it and only then
// writes the setting, so an account that failed is never saved. Whatever can be refused without
// the network is refused first. The local copy of the password is wiped on each way out once it
// has been taken.
void CStoreChooserDlg::OnConnect() {
    // Events are handled during a wait, so a second call could arrive while the first is still in
    // WaitOffWindowThread.
    if (m_bWaiting) {
        return;
    }
    mailstore::ImapAccount account;
    QString error;
    if (!AccountFromForm(m_edServer.text(), m_edPort.text(), m_cbSecurity.currentIndex(), m_edUser.text(),
                         m_edCaFile.text(), account, error)) {
        ShowProblem(m_lblAccountStatus, error);
        return;
    }
    if (m_edPassword.text().isEmpty()) {
        ShowProblem(m_lblAccountStatus, QStringLiteral("Give the password: the account is tried before it is saved."));
        return;
    }
    // The stores it is summed with, told before the server is: one whose folders cannot be listed.
    std::vector<const mailstore::StoreCandidate*> summed;
    if (m_chkSum.isChecked()) {
        for (const int index : TickedRows()) {
            // These pointers are used again after the waits, so m_candidates must not change until
            // then. The pages are disabled while waiting, which keeps the buttons that change it
            // out of reach.
            summed.push_back(&m_candidates[static_cast<std::size_t>(index)]);
        }
    }
    if (const QString problem = FolderProblems(summed); !problem.isEmpty()) {
        ShowProblem(m_lblAccountStatus, problem);
        return;
    }
    QPalette colours = m_lblAccountStatus.palette();
    colours.setColor(QPalette::WindowText, kGreyText);
    m_lblAccountStatus.setPalette(colours);
    m_lblAccountStatus.setText(
        QStringLiteral("Connecting to %1:%2 and logging in…").arg(Text(account.host), QString::number(account.port)));
    std::string password = m_edPassword.text().toStdString();
    bool loggedIn = false;
    mailstore::StoreProblem problem;
    if (!WaitOffWindowThread([&] { loggedIn = mailstore::CheckImapLogin(account, password, problem); })) {
        // Only a local is touched here, since the dialog may no longer exist.
        mailstore::WipePassword(password);
        return;
    }
    if (!loggedIn) {
        mailstore::WipePassword(password);
        ShowProblem(m_lblAccountStatus, QStringLiteral("Not saved: ") + Text(problem.message));
        return;
    }
    // Only a password the server took goes to the keyring, and only when the user asked for it.
    if (m_chkKeyring.isChecked()) {
        bool stored = false;
        std::string keyringError;
        // Taken out of the members beforehand, so that the worker does not read them through a
        // dialog that may go away.
        PasswordKeeper* const keeper = m_services.passwordKeeper;
        if (!WaitOffWindowThread([&] { stored = keeper->StoreInKeyring(account, password, keyringError); })) {
            mailstore::WipePassword(password);
            return;
        }
        // Nothing has been written to the setting at this point. The account is saved only after
        // another press, with the box unticked or a keyring that takes the password.
        if (!stored) {
            mailstore::WipePassword(password);
            ShowProblem(m_lblAccountStatus,
                        QStringLiteral("The login worked, but the keyring did not keep the password: ") +
                            Text(keyringError) +
                            QStringLiteral("\nUntick the keyring to be asked for the password at each start."));
            return;
        }
    } else {
        // Held only when the keyring was not asked to keep it; this is the password handed on for
        // the current session.
        m_sessionPassword = password;
    }
    mailstore::WipePassword(password);
    m_edPassword.clear();
    mailstore::StoreLocation location;
    location.kind = mailstore::StoreLocation::Kind::Imap;
    location.imap = account;
    // The 15 seconds set by AccountFromForm were for the trial login. The account that is saved
    // gets the timeout a new ImapAccount starts with.
    location.imap.timeout = mailstore::ImapAccount{}.timeout;
    // The account first: the session's password goes with the first account of the setting.
    std::vector<mailstore::StoreLocation> locations{location};
    for (const mailstore::StoreCandidate* store : summed) {
        locations.push_back(*store->location);
    }
    if (!SaveAndClose(locations, m_lblAccountStatus)) {
        // The dialog stays open without a saved account, so the password for the session is
        // dropped. The field was cleared above, and the user types it again for another try.
        mailstore::WipePassword(m_sessionPassword);
    }
}
