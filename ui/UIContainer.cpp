// SPDX-License-Identifier: GPL-3.0-or-later
// The embedded chart view over QtWebEngine.
#include "ui/UIContainer.h"

#include "Util/MiniHttpd.h"

#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

CUIContainer::CUIContainer(QWidget* parent) : QWidget(parent) {
    setVisible(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Off the record: the view keeps no cache, cookies or storage on disk between starts.
    m_pProfile = new QWebEngineProfile(this);
    m_pWebView = new QWebEngineView(this);
    m_pWebView->setPage(new QWebEnginePage(m_pProfile, m_pWebView));
    // The view only shows our own chart page: no context menu with back, reload or "view source".
    m_pWebView->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_pWebView);
}

CUIContainer::~CUIContainer() {
    // The page must go before its profile.
    delete m_pWebView;
}

void CUIContainer::PlaceChartView() {
    m_nWidth = 760;
    m_nHeight = 400;
    setGeometry(30, 130, m_nWidth, m_nHeight);
    update();
}

void CUIContainer::NavigateChartView(const Clock& clock) {
    m_szUrl = ChartPageUrl(ChartStampOf(clock.LocalNow()));
    m_pWebView->load(QUrl(m_szUrl));
}

unsigned long ChartStampOf(const SystemTime& now) {
    FileTime instant = 0;
    if (!FieldsToInstant(now, instant)) {
        return 0;
    }
    return static_cast<unsigned long>(instant & 0xFFFFFFFFULL);
}
