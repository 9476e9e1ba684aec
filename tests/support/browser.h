// Debian's headless Chromium driven as a user drives it, for tests of pages that must be used,
// not only looked at: clicks of the mouse at a point of the window, and what a script in the
// page then finds. It speaks Chromium's DevTools protocol over a pair of pipes
// (--remote-debugging-pipe), so it needs no port and no network.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace testing_support {

// A script in the page threw.
struct PageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Browser {
 public:
  // Starts `chromium` headless with a fresh profile in the folder `profile`, one page of
  // `width` x `height` CSS pixels at one device pixel each, sound muted and video allowed to play
  // without a gesture, and `flags`, more of Chromium's options. Throws std::runtime_error when it
  // does not start.
  Browser(const std::string& chromium, const std::string& profile, int width = 1400,
          int height = 1000, const std::vector<std::string>& flags = {});
  // Closes the browser, and kills it when it does not end.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads `url` in the page and waits until its document has loaded.
  void open(const std::string& url);
  // The value of the JavaScript `expression` in the page (a promise is awaited), as JSON; throws
  // PageError with the page's exception when it throws.
  std::string evaluate(const std::string& expression);
  // Whether `expression` turned true within `timeout`, asked every 50 ms. Until then it may throw
  // (what it reads may not be there yet); throws the PageError when it still does at the end.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout);
  // A click of the left mouse button at (`x`, `y`), CSS pixels from the window's top left.
  void click(double x, double y);
  // The left button pressed at (`x1`, `y1`), the mouse moved with it held to (`x2`, `y2`) and
  // let go there.
  void drag(double x1, double y1, double x2, double y2);
  // A press of the key named `key` as the page's KeyboardEvent.key names it ("ArrowLeft",
  // "Enter", " ", "Escape", ...), Shift held with it when `shift`, to what has the focus.
  void press(const std::string& key, bool shift = false);
  // Scrolls the first element that `selector` finds into view and clicks its middle; throws
  // when there is none.
  void click_on(const std::string& selector);
  // From now on every password prompt is answered with `user` and `password`, as a user types
  // them into the browser's dialog; Chromium then sends them with the site's requests as it
  // does of itself. prompts() counts the prompts answered.
  void give_password(const std::string& user, const std::string& password);
  int prompts() const { return prompts_; }
  // From now on the page's network carries at most `bytes_per_second` each way, as a slow link
  // would (DevTools' network emulation, which holds back WebSockets too); for connections opened
  // after the call.
  void limit_network(double bytes_per_second);
  // What Chromium said on standard error so far.
  std::string log() const;

 private:
  // Sends the DevTools command `method` with `params` (a JSON object) and returns its result;
  // throws with the browser's error, or when no answer comes within `timeout`.
  boost::property_tree::ptree command(const std::string& method, const std::string& params = "{}",
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a command without waiting for its answer; returns its id.
  int send(const std::string& method, const std::string& params);
  // Answers what the browser asks of the test (a request held for a password), if `message` is
  // such a question.
  void answer_event(const boost::property_tree::ptree& message);
  // The next whole message from the browser, waiting until `deadline`.
  std::string next_message(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string log_path_;
  std::string received_;
  std::string session_;  // the page's session, once attached
  int next_id_ = 0;
  std::string user_, password_;
  int prompts_ = 0;
};

}  // namespace testing_support
