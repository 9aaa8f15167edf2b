#pragma once

class QWidget;

// Makes the title the window system shows for a created window empty. Qt fills an empty title
// with the application's name; on X11 this clears it again. Other platforms keep Qt's title.
void ClearNativeTitle(QWidget* window);
