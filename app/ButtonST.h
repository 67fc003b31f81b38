// SPDX-License-Identifier: GPL-3.0-or-later
// CButtonST: a push button drawn in six colours (background and text for the pointer outside, the
// pointer over it or pressed, and the focused state), with an optional icon and a transparent mode
// in which only the icon or text is drawn over the parent's background.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPushButton>

#include <array>

class CButtonST : public QPushButton {
public:
    enum ColorIndex {
        BTNST_COLOR_BK_IN = 0,    // background, pointer over it or pressed
        BTNST_COLOR_FG_IN = 1,    // text, pointer over it or pressed
        BTNST_COLOR_BK_OUT = 2,   // background, pointer outside
        BTNST_COLOR_FG_OUT = 3,   // text, pointer outside
        BTNST_COLOR_BK_FOCUS = 4, // background, focused and pointer outside
        BTNST_COLOR_FG_FOCUS = 5, // text, focused and pointer outside
        BTNST_MAX_COLORS = 6,
    };

    explicit CButtonST(QWidget* parent = nullptr);

    // Returns 0, or 1 for an index out of range.
    int SetColor(int index, const QColor& color, bool repaint = true);
    QColor GetColor(int index) const;
    // The kit's defaults: the platform's button face and button text for all three states.
    void SetDefaultColors(bool repaint = true);
    void DrawTransparent(bool repaint = false);
    bool IsTransparent() const { return m_bTransparent; }
    void SetIcon(const QIcon& icon, const QSize& size);

    // The state the button is drawn in now, for tests: 0 outside, 1 over or pressed, 2 focused.
    int DrawState() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::array<QColor, BTNST_MAX_COLORS> m_colors;
    bool m_bTransparent = false;
    bool m_bPointerOver = false;
};
