// SPDX-License-Identifier: GPL-3.0-or-later
// The main dialog's progress bar.
#include "app/TextProgressCtrl.h"

#include <QPainter>

#include <algorithm>

namespace {
const QColor kBarColor(0, 120, 215);
const QColor kTroughColor(230, 230, 230);
const QColor kBorderColor(188, 188, 188);
} // namespace

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QProgressBar(parent) {
    // QProgressBar's own value and text stay unused: its setValue repaints synchronously.
    setTextVisible(false);
}

void CTextProgressCtrl::SetRange(int lower, int upper) {
    m_nLower = lower;
    m_nUpper = std::max(lower, upper);
    m_nPos = std::clamp(m_nPos, m_nLower, m_nUpper);
    Invalidate();
}

int CTextProgressCtrl::SetPos(int pos) {
    const int previous = m_nPos;
    const int oldPercent = Percent();
    m_nPos = std::clamp(pos, m_nLower, m_nUpper);
    if (Percent() != oldPercent) {
        Invalidate();
    }
    return previous;
}

void CTextProgressCtrl::SetWindowText(const QString& text) {
    if (text == m_szText) {
        return;
    }
    m_szText = text;
    Invalidate();
}

void CTextProgressCtrl::SetShowPercent(bool show) {
    if (show != m_bShowPercent) {
        m_bShowPercent = show;
        Invalidate();
    }
}

QString CTextProgressCtrl::DisplayedText() const {
    if (!m_bShowPercent) {
        return m_szText;
    }
    return m_szText + QString::number(Percent()) + QLatin1Char('%');
}

int CTextProgressCtrl::Percent() const {
    const int span = m_nUpper - m_nLower;
    if (span <= 0) {
        return 0;
    }
    return static_cast<int>(static_cast<long long>(m_nPos - m_nLower) * 100 / span);
}

void CTextProgressCtrl::Invalidate() {
    ++m_nRepaintRequests;
    update();
}

void CTextProgressCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect frame = rect().adjusted(0, 0, -1, -1);
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    painter.fillRect(inner, kTroughColor);
    const int filled = inner.width() * Percent() / 100;
    const QRect bar(inner.left(), inner.top(), filled, inner.height());
    painter.fillRect(bar, kBarColor);
    painter.setPen(kBorderColor);
    painter.drawRect(frame);

    // The text is drawn twice, clipped: white over the bar, black over the trough.
    const QString text = DisplayedText();
    painter.setFont(font());
    painter.save();
    painter.setClipRect(bar);
    painter.setPen(Qt::white);
    painter.drawText(inner, Qt::AlignCenter, text);
    painter.restore();
    painter.setClipRect(QRect(bar.right() + 1, inner.top(), inner.width() - filled, inner.height()));
    painter.setPen(Qt::black);
    painter.drawText(inner, Qt::AlignCenter, text);
}
