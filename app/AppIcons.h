// SPDX-License-Identifier: GPL-3.0-or-later
// The program's icons, drawn in code: 128 the application (an envelope with a bar chart), 129 the
// minimize button's red bar, 130 the close button's cross.
#pragma once

#include <QIcon>

// The icon of a resource id, or a null icon for an unknown id.
QIcon LoadAppIcon(int id);
