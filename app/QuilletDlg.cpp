// SPDX-License-Identifier: GPL-3.0-or-later
// The main dialog.
#include "app/QuilletDlg.h"

#include "Util/Log.h"
#include "Util/MiniHttpd.h"
#include "app/AboutDlg.h"
#include "app/AnalyseEvents.h"
#include "app/AppIcons.h"
#include "app/ControlIds.h"
#include "core/AnalysisRun.h"
#include "core/CsvExport.h"
#include "core/HtmlReport.h"
#include "core/OutLookHelper.h"
#include "core/TimeRange.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/StoreSetting.h"
#include "mailstore/imap/ImapCredentials.h"
#include "ui/UIContainer.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr std::chrono::milliseconds kCloseWaitLimit{180000};

const QColor kBlue(40, 182, 249);
const QColor kGreen(167, 218, 60);
const QColor kWhite(255, 255, 255);
const QColor kBlack(0, 0, 0);
const QColor kRed(255, 0, 0);

void SetTextButtonColours(CButtonST& button) {
    button.SetColor(CButtonST::BTNST_COLOR_BK_OUT, kBlue);
    button.SetColor(CButtonST::BTNST_COLOR_FG_OUT, kWhite);
    button.SetColor(CButtonST::BTNST_COLOR_BK_IN, kGreen);
    button.SetColor(CButtonST::BTNST_COLOR_FG_IN, kBlack);
    button.SetColor(CButtonST::BTNST_COLOR_BK_FOCUS, kBlue);
    button.SetColor(CButtonST::BTNST_COLOR_FG_FOCUS, kWhite);
}

void DestroyChartServer() {
    if (g_pChartServer) {
        g_pChartServer->Close();
        delete g_pChartServer;
        g_pChartServer = nullptr;
    }
}

// The locale's short date, all digits, with the year in four digits whatever the locale writes.
QString PickerDateFormat() {
    QString format = QLocale().dateFormat(QLocale::ShortFormat);
    // A short format with a month name (the C locale's "d MMM yyyy") becomes the unambiguous ISO form.
    if (format.contains(QStringLiteral("MMM"))) {
        return QStringLiteral("yyyy-MM-dd");
    }
    static const QRegularExpression years(QStringLiteral("y+"));
    return format.replace(years, QStringLiteral("yyyy"));
}

// The width the picker's text has: the edit field of the drop-down box the style draws a calendar
// picker as, less the margins of the line edit inside it (two pixels a side) and the cursor.
int PickerFieldWidth(const QDateTimeEdit& picker) {
    QStyleOptionComboBox option;
    option.initFrom(&picker);
    option.editable = true;
    option.frame = true;
    option.subControls = QStyle::SC_ComboBoxEditField;
    const QRect field =
        picker.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &picker);
    return field.width() - 5;
}

// The demo store scripts/run.sh generates carries this file, so that its made-up mail never passes for
// the user's.
bool IsDemoStore(const std::filesystem::path& location) {
    std::error_code ec;
    return !location.empty() && std::filesystem::is_regular_file(location / ".quillet-demo-store", ec);
}

QString QuotedLines(const std::vector<std::string>& lines) {
    QString text;
    for (const std::string& line : lines) {
        text += QStringLiteral("\n    ") + QString::fromStdString(line);
    }
    return text;
}

// The places looked at as the error box lists them: one short line each, the home folder as "~" and a
// long line cut in its middle (the whole lines are the tooltip's and the log's).
QString ShortLines(const std::vector<std::string>& lines, const std::optional<std::filesystem::path>& home) {
    constexpr qsizetype kMaxLine = 60;
    QString text;
    for (const std::string& line : lines) {
        QString shown = QString::fromStdString(line);
        if (home && !home->empty() && *home != "/") {
            shown.replace(QString::fromStdString(home->string()) + QLatin1Char('/'), QStringLiteral("~/"));
        }
        if (shown.size() > kMaxLine) {
            shown = shown.left(kMaxLine / 2 - 1) + QStringLiteral("…") + shown.right(kMaxLine / 2 - 1);
        }
        text += QStringLiteral("\n    ") + shown;
    }
    return text;
}

} // namespace

namespace {

// The calendar fields of a picker's date, at 00:00.
SystemTime PickerDate(const QDate& date) {
    if (!date.isValid() || date.year() < 1 || date.year() > 65535) {
        return {};
    }
    return MakeSystemTime(date.year(), date.month(), date.day());
}

} // namespace

CQuilletDlg::CQuilletDlg(const ShellServices& services, QWidget* parent)
    : CDragDialog(parent, Qt::Window | Qt::FramelessWindowHint), m_services(WithDefaults(services)) {
    m_hIcon = LoadAppIcon(IDR_MAINFRAME);
    BuildTemplate();
    AdoptDialogStyle();
    // Measured in the style the pickers are drawn in.
    PlacePickers();
    OnInitDialog();
}

CQuilletDlg::~CQuilletDlg() {
    // From here on a worker's messages go nowhere; Qt drops the ones already queued for this dialog.
    if (g_hMainWnd == &TheMainWindowSink()) {
        TheMainWindowSink().SetReceiver(nullptr);
    }
    // Escape ends the dialog without the close button's steps; the server goes with the window.
    DestroyChartServer();
}

void CQuilletDlg::BuildTemplate() {
    SetTemplateSize(kMainDialogWidthDu, kMainDialogHeightDu);
    const auto initStatic = [this](QLabel* label, int id, int x, int y, int w, int h) {
        MakeStatic(label);
        PlaceControl(label, id, x, y, w, h);
    };
    const auto initButton = [this](QAbstractButton* button, const QString& text, int id, int x, int y, int w, int h) {
        button->setParent(this);
        button->setText(text);
        PlaceControl(button, id, x, y, w, h);
    };

    // Template order, which is also the tab order.
    auto* icon = new QLabel(this);
    icon->setPixmap(m_hIcon.pixmap(32, 32));
    MakeStatic(icon);
    // A static icon control takes the icon's own size.
    icon->setGeometry(QRect(MapDialogRect(3, 2, 20, 20).topLeft(), QSize(32, 32)));

    initButton(&m_btnAbout, QStringLiteral("ABout"), IDC_ABOUT, 335, 280, 50, 16);
    m_btnAbout.setDefault(true);
    m_lblFrom.setParent(this);
    m_lblFrom.setText(QStringLiteral("From"));
    initStatic(&m_lblFrom, IDC_FROM_LABEL, 103, 43, 17, 8);

    for (CDatePicker* picker : {&m_dtFrom, &m_dtTo}) {
        picker->setParent(this);
        // Dates without a zone: a local midnight that a clock change skips would make its date invalid.
        picker->setTimeSpec(Qt::UTC);
        picker->setMinimumDate(QDate(1601, 1, 1));
        picker->setCalendarPopup(true);
        if (picker == &m_dtFrom) {
            PlaceControl(picker, IDC_DATETIME_FROM, 124, 41, 50, 15);
            m_lblTo.setParent(this);
            m_lblTo.setText(QStringLiteral("To"));
            initStatic(&m_lblTo, IDC_TO_LABEL, 180, 44, 9, 8);
        } else {
            PlaceControl(picker, IDC_DATETIME_TO, 192, 41, 50, 15);
        }
    }
    initButton(&m_btnStart, QStringLiteral("Start analyse"), IDC_START_ANALYSE, 268, 31, 72, 30);
    m_progress.setParent(this);
    PlaceControl(&m_progress, IDC_PROGRESS, 124, 163, 247, 14);
    initButton(&m_btnClose, QString(), IDC_CLOSE_BUTTON, 438, 2, 17, 17);
    initButton(&m_btnMinimize, QString(), IDC_MINIMIZE_BUTTON, 413, 2, 17, 17);
    initButton(&m_rbWholePeriod, QStringLiteral("Whole period"), IDC_WHOLE_PERIOD, 21, 30, 59, 10);
    initButton(&m_rbThisMonth, QStringLiteral("This Month"), IDC_THIS_MONTH, 83, 30, 59, 10);
    initButton(&m_rbThisWeek, QStringLiteral("This Week"), IDC_THIS_WEEK, 145, 30, 59, 10);
    initButton(&m_rbToday, QStringLiteral("Today"), IDC_TODAY, 207, 30, 59, 10);
    for (QRadioButton* radio : {&m_rbWholePeriod, &m_rbThisMonth, &m_rbThisWeek, &m_rbToday}) {
        m_periodGroup.addButton(radio, radio->objectName().toInt());
    }
    initButton(&m_chkTimeRange, QStringLiteral("Select Time Range:"), IDC_SELECT_TIME_RANGE, 21, 42, 81, 10);

    auto* frame = new QGroupBox(this);
    MakeStatic(frame);
    PlaceControl(frame, 0, 15, 23, 411, 40);
    frame->lower();

    auto* title = new QLabel(QStringLiteral("Visual Quillet"), this);
    initStatic(title, 0, 26, 5, 383, 8);

    m_rule.setParent(this);
    m_rule.setFrameShape(QFrame::NoFrame);
    m_rule.setAutoFillBackground(true);
    QPalette red = m_rule.palette();
    red.setColor(QPalette::Window, kRed);
    m_rule.setPalette(red);
    MakeStatic(&m_rule);
    PlaceControl(&m_rule, IDC_TITLE_RULE, 2, 20, 460, 1);

    initButton(&m_btnExport, QStringLiteral("Export"), IDC_EXPORT, 346, 31, 72, 30);

    // Beside the "ABout" button, under the chart: which store the last run read.
    m_lblStore.setParent(this);
    m_lblStore.setTextFormat(Qt::PlainText);
    m_lblStore.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette grey = m_lblStore.palette();
    grey.setColor(QPalette::WindowText, QColor(80, 80, 80));
    m_lblStore.setPalette(grey);
    initStatic(&m_lblStore, 0, 15, 278, 315, 20);

    // Right of the "ABout" button, on the store's line: the way to another store. A mouse link only, so
    // the controls' tab order stays as it was.
    m_lblChooseStore.setParent(this);
    m_lblChooseStore.setTextFormat(Qt::RichText);
    m_lblChooseStore.setText(QStringLiteral("<a href=\"choose\">Choose mail store…</a>"));
    m_lblChooseStore.setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    m_lblChooseStore.setFocusPolicy(Qt::NoFocus);
    m_lblChooseStore.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    PlaceControl(&m_lblChooseStore, 0, 389, 280, 72, 16);
    connect(&m_lblChooseStore, &QLabel::linkActivated, this, [this] { OnChooseStore(); });

    // The caption's two buttons come last in the tab chain, after the controls the user needs, so
    // that no Tab and Space from a fresh window lands on the close button.
    setTabOrder(&m_btnExport, &m_btnClose);
    setTabOrder(&m_btnClose, &m_btnMinimize);

    connect(&m_btnAbout, &QPushButton::clicked, this, &CQuilletDlg::OnAbout);
    connect(&m_btnClose, &QPushButton::clicked, this, &CQuilletDlg::OnCloseButton);
    connect(&m_btnMinimize, &QPushButton::clicked, this, &CQuilletDlg::OnMinimizeButton);
    connect(&m_chkTimeRange, &QCheckBox::clicked, this, &CQuilletDlg::OnSelectTimeRange);
    connect(&m_btnStart, &QPushButton::clicked, this, &CQuilletDlg::OnStartAnalyse);
    connect(&m_periodGroup, &QButtonGroup::buttonClicked, this, &CQuilletDlg::OnPeriodChoice);
    connect(&m_btnExport, &QPushButton::clicked, this, &CQuilletDlg::OnExport);
}

void CQuilletDlg::PlacePickers() {
    // Both pickers start at the current local date and are never set again; a range is whole days.
    const SystemTime now = m_services.clock->LocalNow();
    const QDate today(now.wYear, now.wMonth, now.wDay);

    // The locale's short date with a four-digit year; where the field the style leaves is too narrow
    // for it the pickers widen (the To label and picker move along), up to the "Start analyse" button.
    const QString format = PickerDateFormat();
    const QString widest = QDate(2088, 12, 28).toString(format);
    const int missing = m_dtFrom.fontMetrics().horizontalAdvance(widest) - PickerFieldWidth(m_dtFrom);
    if (missing > 0) {
        const QRect from = MapDialogRect(124, 41, 50, 15);
        const QRect toLabel = MapDialogRect(180, 44, 9, 8);
        const QRect to = MapDialogRect(192, 41, 50, 15);
        const int room = (MapDialogRect(268, 31, 72, 30).left() - 4 - to.right()) / 2;
        const int grow = std::min(missing, std::max(room, 0));
        m_dtFrom.setGeometry(from.adjusted(0, 0, grow, 0));
        m_lblTo.setGeometry(toLabel.translated(grow, 0));
        m_dtTo.setGeometry(to.translated(grow, 0).adjusted(0, 0, grow, 0));
    }
    for (CDatePicker* picker : {&m_dtFrom, &m_dtTo}) {
        picker->setDisplayFormat(format);
        picker->SetPivotYear(now.wYear);
        picker->setDate(today);
    }
}

void CQuilletDlg::ShowRunStore() {
    const std::optional<RunStoreReport> report = TakeRunStoreReport();
    if (!report) {
        return;
    }
    if (!report->opened && (!report->problem.empty() || !report->failedStore.empty())) {
        // A store that was found but refused (a wrong password, an untrusted server): its own words. Of
        // several stores, the one that failed is named: none of them was counted.
        QString why = QString::fromStdString(report->problem);
        if (!report->failedStore.empty()) {
            // The reason of a store named by the setting starts with that name already.
            if (!report->problem.starts_with(report->failedStore + ": ")) {
                why = QString::fromStdString(report->failedStore) + (why.isEmpty() ? QString() : QStringLiteral(": ")) +
                      why;
            }
            why += QStringLiteral("\n\nNone of the stores was counted.");
        }
        // A password given in the dialog that the server refused is asked for again next time; those of
        // the other accounts, which logged in, are kept.
        if (report->failedLocation && report->failedLocation->kind == mailstore::StoreLocation::Kind::Imap) {
            ForgetSessionPassword(report->failedLocation->imap);
        }
        m_lblStore.setText(QStringLiteral("Mail store not opened"));
        m_lblStore.setToolTip(why);
        ShowStoreError(QStringLiteral("The mail store could not be opened, so there was no mail to count.\n\n") + why);
        return;
    }
    if (!report->opened) {
        m_lblStore.setText(QStringLiteral("No mail store found"));
        const QString where = QStringLiteral("Looked at:") + QuotedLines(report->searched);
        m_lblStore.setToolTip(where);
        m_pChartView->setToolTip(where);
        m_progress.setToolTip(where);
        const std::optional<std::filesystem::path> setting = mailstore::StoreSettingPath(*m_services.environment);
        const QString settingFile =
            QString::fromStdString(setting ? setting->string() : std::string("~/.config/quillet/store"));
        // Shown when the run is over, as its end; the dialog is idle again behind it.
        ShowStoreError(QStringLiteral("No mail store was found, so there was no mail to count.\n\nLooked at:") +
                       ShortLines(report->searched, mailstore::HomeDirectory(mailstore::SystemEnvironment())) +
                       QStringLiteral("\n\nChoose your mail store with \"Choose mail store…\" (a Maildir, MH or mbox "
                                      "folder, an IMAP account, or a store found here); the choice is kept in ") +
                       settingFile + QStringLiteral("."));
        return;
    }
    m_runStore = report->info;
    m_runStores = report->stores;
    m_bRunEveryFolder = report->folders == mailstore::FolderScope::All;
    m_szRunSkipped.clear();
    for (const std::string& line : report->skipped) {
        m_szRunSkipped += QStringLiteral("\n    ") + QString::fromStdString(line);
    }
    ShowStoreLine(QString());
    if (!m_szRunSkipped.isEmpty()) {
        // Told when the run is over, as its last word: a store named before could not be used.
        QString shown = QString::fromStdString(report->info.location.string());
        if (const std::optional<std::filesystem::path> home = mailstore::HomeDirectory(mailstore::SystemEnvironment());
            home && !home->empty() && *home != "/") {
            shown.replace(QString::fromStdString(home->string()) + QLatin1Char('/'), QStringLiteral("~/"));
        }
        m_szSkippedNote =
            QStringLiteral("This run read %1; the stores before it in the search could not be used:").arg(shown) +
            m_szRunSkipped;
    }
}

void CQuilletDlg::ShowStoreLine(const QString& status) {
    if (m_runStores.size() > 1) {
        ShowRunStores(m_runStores);
        if (!status.isEmpty()) {
            m_lblStore.setText(status + m_lblStore.text());
            const QString whole = status + m_lblStore.toolTip();
            m_lblStore.setToolTip(whole);
            m_pChartView->setToolTip(whole);
            m_progress.setToolTip(whole);
        }
        return;
    }
    if (!m_runStore) {
        return;
    }
    const mailstore::StoreInfo& info = *m_runStore;
    const QString location = QString::fromStdString(info.location.string());
    const QString sent = info.sent.empty() ? QStringLiteral("no Sent folder found")
                                           : QStringLiteral("Sent: ") + QString::fromStdString(info.sent.string());
    const QString inbox = info.inbox.empty() ? QStringLiteral("no Inbox found")
                                             : QStringLiteral("Inbox: ") + QString::fromStdString(info.inbox.string());
    const QString kind = QString::fromStdString(info.kind.empty() ? std::string("mail store") : info.kind);
    const QString origin = info.origin.empty() ? QString() : QStringLiteral(", ") + QString::fromStdString(info.origin);
    const QString named =
        QStringLiteral("Mail read: ") + (m_bRunEveryFolder ? QStringLiteral("every folder of ") : QString()) +
        (IsDemoStore(info.location) ? QStringLiteral("the demo store of made-up mail at ") : QString());
    const QString second = sent + QStringLiteral("   ") + inbox;
    SetStoreLabel(status + named, QStringLiteral("%1 (%2%3)").arg(location, kind, origin), second);
    if (!m_szRunSkipped.isEmpty()) {
        const QString whole = m_lblStore.toolTip() + QStringLiteral("\nPassed over:") + m_szRunSkipped;
        m_lblStore.setToolTip(whole);
        m_pChartView->setToolTip(whole);
        m_progress.setToolTip(whole);
    }
}

void CQuilletDlg::ShowStoreToRead() {
    const std::vector<mailstore::StoreChoice> choices = mailstore::ChooseStores(*m_services.environment);
    const bool everyFolder = mailstore::ChosenFolderScope(*m_services.environment) == mailstore::FolderScope::All;
    if (choices.size() > 1) {
        QStringList places;
        QString whole;
        for (const mailstore::StoreChoice& each : choices) {
            places << QString::fromStdString(each.location ? mailstore::DescribeStoreLocation(*each.location)
                                                           : mailstore::DescribeChoice(each));
            whole += QLatin1Char('\n') + QString::fromStdString(mailstore::DescribeChoice(each));
        }
        const QFontMetrics metrics = m_lblStore.fontMetrics();
        const QString lead = QStringLiteral("Mail to read: %1 stores, summed: ").arg(choices.size());
        const QString place = places.join(QStringLiteral(" + "));
        const int room = std::max(m_lblStore.width() - metrics.horizontalAdvance(lead), m_lblStore.width() / 3);
        m_lblStore.setText(lead + metrics.elidedText(place, Qt::ElideMiddle, room) + QLatin1Char('\n') +
                           (everyFolder ? QStringLiteral("\"Start analyse\" reads every folder of them")
                                        : QStringLiteral("\"Start analyse\" reads them")));
        const QString tip = lead + place + whole;
        m_lblStore.setToolTip(tip);
        m_pChartView->setToolTip(tip);
        m_progress.setToolTip(tip);
        return;
    }
    const mailstore::StoreChoice& choice = choices.front();
    if (!choice.location && !choice.found) {
        SetStoreLabel(QString(), QStringLiteral("No mail store found yet"),
                      choice.problem.empty() ? QStringLiteral("Choose one with \"Choose mail store…\"")
                                             : QString::fromStdString(choice.problem));
        return;
    }
    std::filesystem::path root;
    if (choice.location) {
        root = choice.location->root;
    } else {
        root = choice.found->inbox;
    }
    const QString described = QString::fromStdString(mailstore::DescribeChoice(choice));
    if (IsDemoStore(root)) {
        SetStoreLabel(QStringLiteral("Mail to read: the demo store of made-up mail"), QString(), described);
    } else {
        SetStoreLabel(QStringLiteral("Mail to read: "), described,
                      everyFolder ? QStringLiteral("\"Start analyse\" reads every folder of it")
                                  : QStringLiteral("\"Start analyse\" reads it"));
    }
}

void CQuilletDlg::SetStoreLabel(const QString& lead, const QString& place, const QString& second) {
    const QFontMetrics metrics = m_lblStore.fontMetrics();
    const int width = m_lblStore.width();
    // What the line says is never cut: the store's place is shortened in the room left beside it.
    const int room = std::max(width - metrics.horizontalAdvance(lead), width / 3);
    m_lblStore.setText(lead + metrics.elidedText(place, Qt::ElideMiddle, room) + QLatin1Char('\n') +
                       metrics.elidedText(second, Qt::ElideMiddle, width));
    const QString whole = lead + place + QLatin1Char('\n') + second;
    m_lblStore.setToolTip(whole);
    m_pChartView->setToolTip(whole);
    m_progress.setToolTip(whole);
}

void CQuilletDlg::ShowRunStores(const std::vector<mailstore::StoreInfo>& stores) {
    QStringList places;
    QStringList folders;
    const QString read =
        m_bRunEveryFolder ? QStringLiteral("Mail read: every folder of ") : QStringLiteral("Mail read: ");
    QString whole = read + QStringLiteral("%1 stores, summed").arg(stores.size());
    for (std::size_t i = 0; i < stores.size(); ++i) {
        const mailstore::StoreInfo& info = stores[i];
        const QString location = QString::fromStdString(info.location.string());
        const QString kind = QString::fromStdString(info.kind.empty() ? std::string("mail store") : info.kind);
        const QString sent = info.sent.empty() ? QStringLiteral("no Sent folder found")
                                               : QStringLiteral("Sent: ") + QString::fromStdString(info.sent.string());
        const QString inbox = info.inbox.empty()
                                  ? QStringLiteral("no Inbox found")
                                  : QStringLiteral("Inbox: ") + QString::fromStdString(info.inbox.string());
        places << location;
        folders << QStringLiteral("%1: %2   %3").arg(i + 1).arg(sent, inbox);
        whole += QStringLiteral("\n%1. %2 (%3)\n%4\n%5").arg(i + 1).arg(location, kind, sent, inbox);
    }
    const QFontMetrics metrics = m_lblStore.fontMetrics();
    const int width = m_lblStore.width();
    const QString first =
        read + QStringLiteral("%1 stores: %2").arg(stores.size()).arg(places.join(QStringLiteral(" + ")));
    m_lblStore.setText(metrics.elidedText(first, Qt::ElideMiddle, width) + QLatin1Char('\n') +
                       metrics.elidedText(folders.join(QStringLiteral("; ")), Qt::ElideMiddle, width));
    m_lblStore.setToolTip(whole);
    m_pChartView->setToolTip(whole);
    m_progress.setToolTip(whole);
}

void CQuilletDlg::ShowStoreError(const QString& text) {
    if (m_services.messageBoxes->ShowErrorWithAction(this, text, QStringLiteral("Choose mail store…"))) {
        OnChooseStore();
    }
}

namespace {

std::string AccountKey(const mailstore::ImapAccount& account) {
    return account.user + "@" + account.host + ":" + std::to_string(account.port);
}

} // namespace

void CQuilletDlg::KeepSessionPassword(const mailstore::ImapAccount& account, std::string& password) {
    const std::string key = AccountKey(account);
    std::erase_if(m_mailPasswords, [&key](const SessionPassword& kept) { return kept.account == key; });
    m_mailPasswords.push_back({key, account.user, account.host, std::make_shared<std::string>(password)});
    mailstore::WipePassword(password);
    InstallPasswordPrompt();
}

void CQuilletDlg::InstallPasswordPrompt() {
    if (m_mailPasswords.empty()) {
        mailstore::SetPasswordPrompt(nullptr);
        return;
    }
    // Of several accounts, each server is given its own password only.
    std::vector<SessionPassword> kept = m_mailPasswords;
    mailstore::SetPasswordPrompt(
        [kept](const std::string& user, const std::string& host) -> std::optional<std::string> {
            for (const SessionPassword& entry : kept) {
                if (entry.user == user && entry.host == host) {
                    return *entry.password;
                }
            }
            return std::nullopt;
        });
}

void CQuilletDlg::ForgetSessionPassword(const mailstore::ImapAccount& account) {
    const std::string key = AccountKey(account);
    const auto kept = std::find_if(m_mailPasswords.begin(), m_mailPasswords.end(),
                                   [&key](const SessionPassword& entry) { return entry.account == key; });
    if (kept == m_mailPasswords.end()) {
        return;
    }
    mailstore::WipePassword(*kept->password);
    m_mailPasswords.erase(kept);
    InstallPasswordPrompt();
}

void CQuilletDlg::ForgetSessionPasswords() {
    if (m_mailPasswords.empty()) {
        return;
    }
    for (SessionPassword& kept : m_mailPasswords) {
        mailstore::WipePassword(*kept.password);
    }
    m_mailPasswords.clear();
    mailstore::SetPasswordPrompt(nullptr);
}

void CQuilletDlg::OnChooseStore() {
    if (m_bAnalysing == 1 || m_bWaiting) {
        // The run reads the store it chose when it started; the choice is for the next one.
        m_services.messageBoxes->ShowError(this, QStringLiteral("Choose the mail store when the analysis is over."));
        return;
    }
    std::string password;
    if (!m_services.storeChooser->ChooseStore(this, password)) {
        return;
    }
    // A password given for another account is no longer the one to use.
    ForgetSessionPasswords();
    const std::optional<mailstore::StoreLocation> location = mailstore::NamedStoreLocation(*m_services.environment);
    // The chooser saves the account it logged in to first.
    if (!password.empty() && location && location->kind == mailstore::StoreLocation::Kind::Imap) {
        KeepSessionPassword(location->imap, password);
    }
    mailstore::WipePassword(password);
    QStringList named;
    if (location) {
        // Named stores only: no discovery on the window's thread.
        for (const mailstore::StoreChoice& choice : mailstore::ChooseStores(*m_services.environment)) {
            if (choice.location) {
                named << QString::fromStdString(mailstore::DescribeStoreLocation(*choice.location));
            }
        }
    }
    const QString chosen =
        (named.isEmpty() ? QStringLiteral("the store found automatically") : named.join(QStringLiteral(" + "))) +
        (mailstore::ChosenFolderScope(*m_services.environment) == mailstore::FolderScope::All
             ? QStringLiteral(", every folder")
             : QString());
    m_lblStore.setText(named.size() > 1 ? QStringLiteral("Chosen: %1 stores, summed: %2; \"Start analyse\" reads them")
                                              .arg(named.size())
                                              .arg(chosen)
                                        : QStringLiteral("Chosen: %1; \"Start analyse\" reads it").arg(chosen));
    m_lblStore.setToolTip(named.join(QLatin1Char('\n')).isEmpty() ? chosen : named.join(QLatin1Char('\n')));
}

void CQuilletDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);

    m_btnClose.DrawTransparent(false);
    m_btnMinimize.DrawTransparent(false);
    m_btnClose.SetIcon(LoadAppIcon(IDI_CLOSE), QSize(16, 16));
    m_btnMinimize.SetIcon(LoadAppIcon(IDI_MINIMIZE), QSize(16, 16));

    SetTextButtonColours(m_btnAbout);
    SetTextButtonColours(m_btnStart);
    SetTextButtonColours(m_btnExport);

    m_progress.SetRange(0, 100);
    setWindowTitle(QStringLiteral("Quillets"));
    OnSelectTimeRange();

    TheMainWindowSink().SetReceiver(this);
    g_hMainWnd = &TheMainWindowSink();

    // Hidden until the first run has ended; created over the progress bar, which shows while it is hidden.
    m_pChartView = new CUIContainer(this);

    // g_csAnalyse and g_csExportPath are ready-made mutexes: nothing to initialise.
    // The order matters: the server logs, and the first navigation needs the server's port.
    InitLog();
    StartChartServer();
    m_pChartView->PlaceChartView();
    m_pChartView->NavigateChartView(*m_services.clock);

    m_bAnalysing = 0;
    m_rbThisWeek.setChecked(true);
    ShowStoreToRead();
}

bool CQuilletDlg::event(QEvent* event) {
    if (OnWndMsg(event)) {
        return true;
    }
    return CDragDialog::event(event);
}

bool CQuilletDlg::OnWndMsg(QEvent* event) {
    if (event->type() != AnalyseEvent::EventType()) {
        return false;
    }
    const auto* message = static_cast<const AnalyseEvent*>(event);
    switch (message->message) {
    case WM_ANALYSE_PROGRESS:
        OnAnalyseProgress(static_cast<std::int32_t>(message->wParam), static_cast<std::int32_t>(message->lParam));
        return true;
    case WM_ANALYSE_FOLDER:
        OnAnalyseFolder(static_cast<std::int32_t>(message->wParam), message->lParam);
        return true;
    case WM_ANALYSE_DONE:
        OnAnalyseDone();
        return true;
    default:
        return false;
    }
}

void CQuilletDlg::SetPeriodRadiosUnchecked() {
    // An exclusive group keeps one button checked; switch that off for the moment.
    m_periodGroup.setExclusive(false);
    for (QAbstractButton* radio : m_periodGroup.buttons()) {
        radio->setChecked(false);
    }
    m_periodGroup.setExclusive(true);
}

void CQuilletDlg::ShowRangeControls(bool show) {
    m_lblFrom.setVisible(show);
    m_dtFrom.setVisible(show);
    m_lblTo.setVisible(show);
    m_dtTo.setVisible(show);
}

void CQuilletDlg::OnSelectTimeRange() {
    if (m_chkTimeRange.isChecked()) {
        ShowRangeControls(true);
        SetPeriodRadiosUnchecked();
    } else {
        ShowRangeControls(false);
    }
}

void CQuilletDlg::OnPeriodChoice() {
    m_chkTimeRange.setChecked(false);
    ShowRangeControls(false);
}

bool CQuilletDlg::WaitOffWindowThread(const std::function<void()>& job) {
    // The window goes on painting and handling its events meanwhile; the handlers that would start a
    // run ignore them while m_bWaiting. The job reads and writes only what the caller's frame holds,
    // never the dialog, and its thread is joined before this returns, so a dialog destroyed meanwhile
    // leaves nothing running.
    const QPointer<CQuilletDlg> self(this);
    QEventLoop loop;
    std::atomic<bool> done{false};
    bool closed = false;
    connect(this, &QDialog::finished, &loop, [&closed] { closed = true; });
    m_bWaiting = true;
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    std::thread worker([&] {
        job();
        done = true;
        // Queued, so exec() gets it even when it has not started yet.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // Before the job is done the loop ends only when the application quits; the job cannot be cut
    // short, so it is waited for all the same.
    const bool quitting = !done;
    worker.join();
    QGuiApplication::restoreOverrideCursor();
    if (!self) {
        return false;
    }
    m_bWaiting = false;
    return !quitting && !closed;
}

bool CQuilletDlg::AskForMailPassword() {
    // Only a named store (--store or the setting file, one small file) can be an IMAP account; the
    // discovery's search of the mail clients' folders is left to the worker.
    if (!mailstore::NamedStoreLocation(*m_services.environment)) {
        return true;
    }
    // Each account of several, in the setting's order.
    for (const mailstore::StoreChoice& choice : mailstore::ChooseStores(*m_services.environment)) {
        if (choice.location && choice.location->kind == mailstore::StoreLocation::Kind::Imap &&
            !AskForAccountPassword(choice.location->imap)) {
            return false;
        }
    }
    return true;
}

bool CQuilletDlg::AskForAccountPassword(const mailstore::ImapAccount& account) {
    const std::string key = AccountKey(account);
    if (std::any_of(m_mailPasswords.begin(), m_mailPasswords.end(),
                    [&key](const SessionPassword& kept) { return kept.account == key; })) {
        return true;
    }
    // The server first: one that does not answer is told without a password asked for or the keyring
    // touched.
    ServerProbe* const probe = m_services.serverProbe;
    bool reached = false;
    std::string unreached;
    if (!WaitOffWindowThread([probe, &account, &reached, &unreached] { reached = probe->Reach(account, unreached); })) {
        return false;
    }
    if (!reached) {
        ShowStoreError(QStringLiteral("The mail store could not be opened, so the analysis did not start.\n\n") +
                       QString::fromStdString(unreached));
        return false;
    }
    // The jobs get the keeper itself, not the dialog, which may be gone before they end.
    PasswordKeeper* const keeper = m_services.passwordKeeper;
    bool hasSource = false;
    if (!WaitOffWindowThread([keeper, &account, &hasSource] { hasSource = keeper->HasPasswordSource(account); })) {
        return false;
    }
    if (hasSource) {
        return true;
    }
    std::optional<PasswordAnswer> answer = m_services.passwordAsker->AskPassword(
        this, QString::fromStdString(account.user), QString::fromStdString(account.host));
    if (!answer) {
        return false;
    }
    if (answer->storeInKeyring) {
        std::string error;
        bool stored = false;
        const std::string& password = answer->password;
        if (!WaitOffWindowThread([keeper, &account, &password, &stored, &error] {
                stored = keeper->StoreInKeyring(account, password, error);
            })) {
            mailstore::WipePassword(answer->password);
            return false;
        }
        if (!stored) {
            // This run still has the password; only the next start asks again.
            m_services.messageBoxes->ShowError(this, QString::fromStdString(error));
        }
    }
    KeepSessionPassword(account, answer->password);
    return true;
}

bool CQuilletDlg::BeginRun(FileTime start, FileTime end, AnalysisType type) {
    if (!AskForMailPassword()) {
        return false;
    }
    const QString idleText = m_btnStart.text();
    m_bAnalysing = 1;
    m_btnStart.setText(QStringLiteral("Stop Analyse"));
    if (!m_services.analysisStarter->Start(start, end, type)) {
        // No worker means no WM_ANALYSE_DONE: stay idle, as before the click, rather than wait forever.
        LOG_AT(u"StartAnalysis failed");
        m_bAnalysing = 0;
        m_btnStart.setText(idleText);
        return false;
    }
    return true;
}

void CQuilletDlg::OnStartAnalyse() {
    if (m_bWaiting) {
        // A start is already on its way (waiting for the keyring): this click would start a second.
        return;
    }
    m_pChartView->hide();
    if (m_bAnalysing == 1) {
        // Qt would hand the focus of a disabled button on to the next control, the close button, where
        // the next Space or Enter would close the window; the focus goes nowhere instead.
        if (focusWidget() == &m_btnStart) {
            m_btnStart.clearFocus();
        }
        m_btnStart.setEnabled(false);
        g_bStopAnalyse = 1;
        return;
    }
    g_bStopAnalyse = 0;

    if (m_chkTimeRange.isChecked()) {
        // A date still being typed counts as typed, as when the field had lost the focus first.
        m_dtFrom.CommitTyping();
        m_dtTo.CommitTyping();
        const AnalysisRequest range = RequestForDays(PickerDate(m_dtFrom.date()), PickerDate(m_dtTo.date()));
        if (range.type == 0) {
            m_services.messageBoxes->ShowError(this, QStringLiteral("Time range seems incorrect"));
            return;
        }
        BeginRun(range.start, range.end, range.type);
        return;
    }

    PeriodChoice choice = PeriodChoice::None;
    if (m_rbWholePeriod.isChecked()) {
        choice = PeriodChoice::WholePeriod;
    } else if (m_rbThisMonth.isChecked()) {
        choice = PeriodChoice::ThisMonth;
    } else if (m_rbThisWeek.isChecked()) {
        choice = PeriodChoice::ThisWeek;
    } else if (m_rbToday.isChecked()) {
        choice = PeriodChoice::Today;
    }
    const AnalysisRequest request = RequestForPeriod(choice, m_services.clock->LocalNow());
    if (request.type == 0) {
        m_services.messageBoxes->ShowError(this, QStringLiteral("Please Select a analyse type first"));
        return;
    }
    BeginRun(request.start, request.end, request.type);
}

void CQuilletDlg::OnAnalyseProgress(int total, int current) {
    int percent = 0;
    if (total != 0) {
        const auto ratio = static_cast<float>(static_cast<double>(current) / total * 100.0);
        percent = static_cast<int>(std::trunc(ratio));
    }
    m_progress.SetPos(percent);
    if (m_szCurStore.isEmpty() && m_nCurFolder != MAIL_BY_SENDER) {
        m_progress.SetWindowText(m_nCurFolder == 1 ? QStringLiteral("Now Analysing Sent Items:")
                                                   : QStringLiteral("Now Analysing Inbox:"));
        return;
    }
    // In a run over every folder, the folders besides the Sent folder and the Inbox.
    const QString folder = m_nCurFolder == MAIL_SENT       ? QStringLiteral("Now Analysing Sent Items")
                           : m_nCurFolder == MAIL_RECEIVED ? QStringLiteral("Now Analysing Inbox")
                                                           : QStringLiteral("Now Analysing a folder");
    m_progress.SetWindowText(folder + m_szCurStore + QLatin1Char(':'));
}

void CQuilletDlg::OnAnalyseFolder(int folder, std::intptr_t storeParam) {
    m_nCurFolder = folder;
    // Of several stores, the progress tells which one it walks.
    const std::size_t count = FolderStoreCount(storeParam);
    m_szCurStore =
        count > 1 ? QStringLiteral(" (store %1 of %2)").arg(FolderStorePosition(storeParam)).arg(count) : QString();
    ShowRunStore();
}

void CQuilletDlg::OnAnalyseDone() {
    m_progress.SetPos(100);
    m_progress.SetWindowText(QString());
    m_btnStart.setEnabled(true);
    m_btnStart.setText(QStringLiteral("Start Analyse"));
    m_bAnalysing = 0;
    m_pChartView->show();
    m_pChartView->NavigateChartView(*m_services.clock);
    const bool exported = g_bExport.load() != 0;
    g_bExport = 0;
    // Idle again first; the boxes below are the run's last word.
    ShowRunStore();
    if (!m_szSkippedNote.isEmpty()) {
        const QString note = std::exchange(m_szSkippedNote, QString());
        ShowStoreError(note);
    }
    const RunResult result = LastRunResult();
    if (result.storeOpened) {
        // Where the store is named: how far this run's counts go.
        ShowStoreLine(result.end == RunResult::End::Failed    ? QStringLiteral("Failed: partial counts  ·  ")
                      : result.end == RunResult::End::Stopped ? QStringLiteral("Stopped: partial counts  ·  ")
                      : result.counted == 0                   ? QStringLiteral("No mail in this period  ·  ")
                                                              : QString());
    }
    // The problem a network store noted during the transfer is the failure's reason, told once.
    const std::optional<mailstore::StoreProblem> problem = mailstore::TakeStoreProblem();
    if (result.end == RunResult::End::Failed) {
        m_services.messageBoxes->ShowError(
            this, QStringLiteral("The analysis failed: %1.\n\nThe charts show only what was read before it%2")
                      .arg(QString::fromStdString(result.failure),
                           exported ? QStringLiteral("; no export was written.") : QStringLiteral(".")));
        return;
    }
    if (problem && problem->duringTransfer) {
        m_services.messageBoxes->ShowError(
            this, QStringLiteral("The analysis stopped early; the charts show what was read.\n\n") +
                      QString::fromStdString(problem->message));
    }
    if (exported && LastExportResult() == 1) {
        std::filesystem::path path;
        {
            const std::lock_guard lock(g_csExportPath);
            path = g_szExportPath;
        }
        const int error = LastExportErrno();
        m_services.messageBoxes->ShowError(this,
                                           QStringLiteral("The export could not be written to\n%1\n\n%2.")
                                               .arg(QFile::decodeName(QByteArray::fromStdString(path.string())),
                                                    error != 0 ? QString::fromLocal8Bit(std::strerror(error))
                                                               : QStringLiteral("The file could not be written")));
    }
}

void CQuilletDlg::OnExport() {
    if (m_bWaiting) {
        return;
    }
    const std::optional<QString> chosen =
        m_services.saveFileChooser->ChooseExportFile(this, ExportStartFolder(m_szLastExport));
    if (!chosen) {
        return;
    }
    m_szLastExport = *chosen;
    {
        const std::lock_guard lock(g_csExportPath);
        // Kept whole, however long: the path is a string without a length limit here.
        g_szExportPath = std::filesystem::path(QFile::encodeName(*chosen).toStdString());
    }
    g_nExportFormat = ExportFormatOf(g_szExportPath);
    g_bExport = 1;
    OnStartAnalyse();
}

void CQuilletDlg::OnAbout() {
    CAboutDlg about(*m_services.shellOpener, this);
    about.exec();
}

void CQuilletDlg::OnCloseButton() {
    g_bStopAnalyse = 1;
    DestroyChartServer();
    if (const std::shared_ptr<WorkerHandle> worker = g_hAnalyseThread) {
        worker->WaitFor(kCloseWaitLimit);
    }
    close();
}

void CQuilletDlg::OnMinimizeButton() {
    showMinimized();
}
