// SPDX-License-Identifier: GPL-3.0-or-later
// Dialog units to pixels as the Windows dialog manager maps them: a horizontal unit is a quarter of the
// dialog font's average character width, a vertical unit an eighth of its height.
#pragma once

#include <QFont>
#include <QRect>

struct DialogBaseUnits {
    int x = 0; // average character width in pixels
    int y = 0; // character height in pixels
};

// The base units of a font: the average width of the 52 Latin letters, rounded, and the line height.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// The units the templates are laid out with: those of the font, but never below the 7 x 16 of the
// templates' own face at 96 dpi. The chart view's rectangle is fixed in pixels; with a shorter font the
// rows under it (the "ABout" button) would slide up beneath it.
DialogBaseUnits TemplateBaseUnits(const QFont& font);

// The templates' font: a 10-point sans-serif face.
QFont DialogTemplateFont();

// One rectangle of a template in pixels (origin at the client area's top left).
QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int width, int height);
