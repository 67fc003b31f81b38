// SPDX-License-Identifier: GPL-3.0-or-later
// Dialog-unit mapping for the templates of the main dialog and the about box.
#include "app/DialogUnits.h"

#include <QFontMetrics>
#include <QString>

#include <algorithm>

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Rounded the way the dialog manager rounds: (sum / 26 + 1) / 2.
    DialogBaseUnits units;
    units.x = (letters / 26 + 1) / 2;
    units.y = metrics.height();
    return units;
}

DialogBaseUnits TemplateBaseUnits(const QFont& font) {
    DialogBaseUnits units = BaseUnitsOf(font);
    units.x = std::max(units.x, 7);
    units.y = std::max(units.y, 16);
    return units;
}

QFont DialogTemplateFont() {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(10);
    return font;
}

QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int width, int height) {
    // Each edge is mapped on its own and rounded to the nearest pixel, as MapDialogRect does.
    const auto mapX = [&](int du) { return (du * units.x + 2) / 4; };
    const auto mapY = [&](int du) { return (du * units.y + 4) / 8; };
    const int left = mapX(x);
    const int top = mapY(y);
    const int right = mapX(x + width);
    const int bottom = mapY(y + height);
    return QRect(left, top, right - left, bottom - top);
}
