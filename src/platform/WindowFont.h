#pragma once

#include <QFont>

// The windows' font: MS Sans Serif where it exists, else a face of about its width; 11 pixels.
QFont WindowFont();
