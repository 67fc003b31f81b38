// SPDX-License-Identifier: GPL-3.0-or-later
// CUIContainer: the chart view, a borderless child of the main dialog holding a web view that shows the
// chart page from the chart server. Every navigation carries a fresh stamp so nothing comes from a cache.
#pragma once

#include "base/CalendarTime.h"

#include <QString>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

class CUIContainer : public QWidget {
public:
    // Created hidden; the web view inside fills the container.
    explicit CUIContainer(QWidget* parent);
    ~CUIContainer() override;

    // Puts the view at (30, 130) of the parent's client area, 760 x 400 pixels.
    void PlaceChartView();
    // Builds the page URL from the chart server's port and the low 32 bits of the local time now
    // (as a 100 ns tick count) and loads it. Returns at once; the page loads asynchronously.
    void NavigateChartView(const Clock& clock);

    QWebEngineView* WebView() const { return m_pWebView; }

    QString m_szUrl; // the URL of the last navigation
    int m_nWidth = 0;
    int m_nHeight = 0;

private:
    QWebEngineProfile* m_pProfile = nullptr;
    QWebEngineView* m_pWebView = nullptr;
};

// The stamp of a local time: the low 32 bits of its tick count.
unsigned long ChartStampOf(const SystemTime& now);
