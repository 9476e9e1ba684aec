// The window system that the frame window opens on. OpenCV's window is a Qt widget; on X11
// systems the viewer has Qt draw through X, and checks before the first window that it can.
#pragma once

namespace display {

// Settings for Qt, made before anything starts it, and left alone where the user has set the
// variable. On X11 systems (Linux): QT_QPA_PLATFORM=xcb, so that the window opens through X (or
// XWayland) whatever desktop session it runs in; and QT_XCB_GL_INTEGRATION=none, since the
// window is painted by Qt's raster painter and Qt's GL integration would only load the system's
// OpenGL driver (under software GL, Mesa's LLVM: about half the viewer's memory). Elsewhere it
// does nothing. Call once at start-up, while the process has a single thread.
void configure_window_system();

// Where the first frame is about to open the window: when Qt is to draw through X and there is
// no X display that accepts a connection, prints one line saying so on standard error and ends
// the process with status 1 (Qt would abort it). Does nothing when the user named another Qt
// platform, and on systems without X11.
void check_window_system();

}  // namespace display
