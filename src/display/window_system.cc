#include "display/window_system.h"

#if !defined(_WIN32) && !defined(__APPLE__)
#define FRAME_VIEWER_X11 1
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#endif

namespace display {

#ifdef FRAME_VIEWER_X11

namespace {

// Qt draws through X unless the user asked for another platform (QT_QPA_PLATFORM "xcb", or
// "xcb:" with arguments, is X too).
bool drawing_through_x() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform == nullptr || std::strncmp(platform, "xcb", 3) == 0;
}

[[noreturn]] void no_window(const std::string& why) {
  std::fprintf(stderr, "frame-viewer: cannot open the window: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

void configure_window_system() {
  // 0: a value the user set wins.
  setenv("QT_QPA_PLATFORM", "xcb", 0);
  setenv("QT_XCB_GL_INTEGRATION", "none", 0);
}

void check_window_system() {
  if (!drawing_through_x()) return;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    no_window("there is no X display (DISPLAY is not set)");
  // What Qt's X platform does first: connect with DISPLAY and the user's X authority.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (error != 0) no_window(std::string("cannot connect to the X display \"") + display + "\"");
}

#else

void configure_window_system() {}
void check_window_system() {}

#endif

}  // namespace display
