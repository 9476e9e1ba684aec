#include "support/x_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace testing_support {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// Xlib's default handler ends the process on any protocol error, which would leave the test's
// children running; a window that vanishes between two calls is an ordinary event here.
int ignore_error(Display*, XErrorEvent*) { return 0; }

DisplayPtr open(const std::string& display) {
  XSetErrorHandler(ignore_error);
  return DisplayPtr(XOpenDisplay(display.c_str()), XCloseDisplay);
}

std::vector<Window> windows_named(Display* d, const std::string& name) {
  std::vector<Window> found;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return found;
  for (unsigned i = 0; i < count; ++i) {
    char* title = nullptr;
    if (XFetchName(d, children[i], &title) != 0 && title != nullptr) {
      if (name == title) found.push_back(children[i]);
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int count_windows(const std::string& display, const std::string& name) {
  DisplayPtr d = open(display);
  return d ? static_cast<int>(windows_named(d.get(), name).size()) : 0;
}

cv::Mat capture_window(const std::string& display, const std::string& name) {
  DisplayPtr d = open(display);
  if (!d) return {};
  const auto found = windows_named(d.get(), name);
  if (found.empty()) return {};
  XWindowAttributes attributes;
  if (XGetWindowAttributes(d.get(), found[0], &attributes) == 0 ||
      attributes.map_state != IsViewable)
    return {};
  // Read the window's area from the root window, cut to the screen: a window that reaches past
  // the screen's edge cannot be read directly.
  const Window root = DefaultRootWindow(d.get());
  int left = 0, top = 0;
  Window child;
  XTranslateCoordinates(d.get(), found[0], root, 0, 0, &left, &top, &child);
  const cv::Rect area = cv::Rect(left, top, attributes.width, attributes.height) &
                        cv::Rect(0, 0, DisplayWidth(d.get(), 0), DisplayHeight(d.get(), 0));
  if (area.empty()) return {};
  XImage* image = XGetImage(d.get(), root, area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  cv::Mat result;
  // A 24-bit TrueColor screen (Xvfb's, and nearly every other) holds each pixel as the bytes
  // B, G, R, unused: the image converts as a whole. Any other layout goes pixel by pixel.
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
      image->green_mask == 0xff00 && image->blue_mask == 0xff) {
    cv::cvtColor(cv::Mat(area.height, area.width, CV_8UC4, image->data,
                         static_cast<std::size_t>(image->bytes_per_line)),
                 result, cv::COLOR_BGRA2BGR);
  } else {
    result.create(area.height, area.width, CV_8UC3);
    for (int y = 0; y < area.height; ++y)
      for (int x = 0; x < area.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        result.at<cv::Vec3b>(y, x) =
            cv::Vec3b(static_cast<uchar>(pixel & 0xff), static_cast<uchar>((pixel >> 8) & 0xff),
                      static_cast<uchar>((pixel >> 16) & 0xff));
      }
  }
  XDestroyImage(image);
  return result;
}

cv::Rect region_of(const cv::Mat& image, const cv::Vec3b& colour) {
  cv::Mat mask, labels, stats, centroids;
  cv::inRange(image, cv::Scalar(colour[0], colour[1], colour[2]),
              cv::Scalar(colour[0], colour[1], colour[2]), mask);
  const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4);
  int best = 0;  // label 0 is the background
  for (int label = 1; label < count; ++label)
    if (best == 0 || stats.at<int>(label, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA))
      best = label;
  if (best == 0) return {};
  const cv::Rect box(stats.at<int>(best, cv::CC_STAT_LEFT), stats.at<int>(best, cv::CC_STAT_TOP),
                     stats.at<int>(best, cv::CC_STAT_WIDTH),
                     stats.at<int>(best, cv::CC_STAT_HEIGHT));
  return stats.at<int>(best, cv::CC_STAT_AREA) == box.area() ? box : cv::Rect();
}

}  // namespace testing_support
