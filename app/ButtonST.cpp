// SPDX-License-Identifier: GPL-3.0-or-later
// The colour and icon push button of the main dialog and the about box.
#include "app/ButtonST.h"

#include <QPainter>
#include <QPalette>
#include <QPen>

CButtonST::CButtonST(QWidget* parent) : QPushButton(parent) {
    setAttribute(Qt::WA_Hover);
    SetDefaultColors(false);
}

int CButtonST::SetColor(int index, const QColor& color, bool repaint) {
    if (index < 0 || index >= BTNST_MAX_COLORS) {
        return 1;
    }
    m_colors[static_cast<std::size_t>(index)] = color;
    if (repaint) {
        update();
    }
    return 0;
}

QColor CButtonST::GetColor(int index) const {
    if (index < 0 || index >= BTNST_MAX_COLORS) {
        return {};
    }
    return m_colors[static_cast<std::size_t>(index)];
}

void CButtonST::SetDefaultColors(bool repaint) {
    const QPalette& palette = this->palette();
    const QColor face = palette.color(QPalette::Button);
    const QColor text = palette.color(QPalette::ButtonText);
    for (int i = 0; i < BTNST_MAX_COLORS; i += 2) {
        m_colors[static_cast<std::size_t>(i)] = face;
        m_colors[static_cast<std::size_t>(i + 1)] = text;
    }
    if (repaint) {
        update();
    }
}

void CButtonST::DrawTransparent(bool repaint) {
    m_bTransparent = true;
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    if (repaint) {
        update();
    }
}

void CButtonST::SetIcon(const QIcon& icon, const QSize& size) {
    setIcon(icon);
    setIconSize(size);
}

int CButtonST::DrawState() const {
    if (m_bPointerOver || isDown()) {
        return 1;
    }
    return hasFocus() ? 2 : 0;
}

void CButtonST::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int state = DrawState();
    const int bk = state == 1 ? BTNST_COLOR_BK_IN : state == 2 ? BTNST_COLOR_BK_FOCUS : BTNST_COLOR_BK_OUT;
    const QRect area = rect();
    if (!m_bTransparent) {
        painter.fillRect(area, m_colors[static_cast<std::size_t>(bk)]);
    }
    if (!icon().isNull()) {
        const QSize size = iconSize();
        const QRect target(area.center().x() - size.width() / 2 + 1, area.center().y() - size.height() / 2 + 1,
                           size.width(), size.height());
        // A pressed button shows its content one pixel down and right, as the kit does.
        icon().paint(&painter, target.translated(isDown() ? 1 : 0, isDown() ? 1 : 0), Qt::AlignCenter,
                     isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
    if (!text().isEmpty()) {
        QColor fg = m_colors[static_cast<std::size_t>(bk + 1)];
        if (!isEnabled()) {
            fg = palette().color(QPalette::Disabled, QPalette::ButtonText);
        }
        painter.setPen(fg);
        painter.setFont(font());
        painter.drawText(area.translated(isDown() ? 1 : 0, isDown() ? 1 : 0), Qt::AlignCenter, text());
    }
    if (hasFocus()) {
        // Drawn here rather than by the style: styles draw a focus frame only after a key press, or
        // not at all on a button they do not paint, and a transparent icon button has nothing else to
        // show where the keyboard is.
        QColor mark = m_colors[static_cast<std::size_t>(bk + 1)];
        if (m_bTransparent) {
            mark = palette().color(QPalette::WindowText);
        }
        QPen pen(mark, 1, Qt::DotLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(area.adjusted(3, 3, -4, -4));
    }
}

void CButtonST::enterEvent(QEnterEvent* event) {
    m_bPointerOver = true;
    update();
    QPushButton::enterEvent(event);
}

void CButtonST::leaveEvent(QEvent* event) {
    m_bPointerOver = false;
    update();
    QPushButton::leaveEvent(event);
}
