#pragma once

#include <QFont>

// The windows' font: MS Sans Serif where it exists, else the first installed face of about its
// width, narrowed until it sets text no wider than MS Sans Serif does; 11 pixels high by default.
QFont WindowFont(int pixelSize = 11, bool bold = false);
