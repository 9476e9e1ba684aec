/*
 * Starts a headless Chromium as a child process and drives it with JSON messages, each ended by a
 * zero byte, over two socket pairs. The constructor forks and attaches to a page; the page actions
 * then build JSON parameters and go through command(), which sends them and reads messages until
 * the answer with its own id arrives. Events met on the way go to answer_event(), so prompts and
 * held requests are answered only while a command is waiting. session_ decides whether a command
 * reaches the page or the browser itself.
 */
#include "support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "common/json_text.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the reason from errno, so call it directly after the call that failed, before another
// library call can change it.
[[noreturn]] void fail(const std::string& call) {
  throw std::runtime_error(call + ": " + std::strerror(errno));
}

// read_json throws on malformed text. The tree keeps each value as text, which is why callers name
// the type they want in get<>().
boost::property_tree::ptree parsed(const std::string& json) {
  std::istringstream in(json);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Whether the child `pid` ended within `wait`; reaps it.
bool ended_within(pid_t pid, std::chrono::milliseconds wait) {
  // WNOHANG makes waitpid return 0 at once while the child still runs, hence the polling. ECHILD
  // means there is no such child left to reap, which counts as ended. The clock is read after
  // waitpid, so even a wait of 0 checks once.
  const auto end = Clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// The log lies beside the profile folder, not in it: a profile "work/p" gives
// "work/p-chromium.log".
Browser::Browser(const std::string& chromium, const std::string& profile, int width, int height,
                 const std::vector<std::string>& flags)
    : log_path_(profile + "-chromium.log") {
  std::vector<std::string> argv{
      chromium,
      "--headless",
      "--disable-gpu",
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--disable-background-networking",
      "--force-device-scale-factor=1",
      "--force-color-profile=srgb",
      "--hide-scrollbars",
      "--mute-audio",
      "--autoplay-policy=no-user-gesture-required",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--remote-debugging-pipe"};
  // Chromium's sandbox refuses to run as root; an ordinary user keeps it.
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  argv.insert(argv.end(), flags.begin(), flags.end());
  // open() relies on this start page: its wait takes about:blank for a page that has not loaded
  // yet.
  argv.push_back("about:blank");
  // execv wants pointers to mutable text with a null at the end. They point into the strings of
  // argv, so argv must not change from here on.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // Sockets rather than pipes, so that a browser that died is an error of send(), not SIGPIPE.
  int commands[2], answers[2];
  // Close-on-exec keeps these descriptors out of the browser. The copies that dup2() makes in the
  // child do not inherit the flag and so stay open over execv().
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answers) != 0)
    fail("socketpair");
  // Emptied at each start, so log() shows this run only. Both standard output and standard error
  // of the browser go here.
  const int said = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (said < 0) fail("open " + log_path_);
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // The kernel kills the browser when the thread that forked it ends, so a crashed test leaves
    // none behind. That thread must therefore live as long as the Browser.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);  // its helpers with it, so that all of them can be ended at once
    // The browser reads commands from descriptor 3 and writes its answers to 4.
    dup2(commands[1], 3);
    dup2(answers[1], 4);
    dup2(said, STDOUT_FILENO);
    dup2(said, STDERR_FILENO);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and the unwritten stdio
    // buffers copied from the test; the parent learns of it when its end of the sockets is closed.
    _exit(127);
  }
  ::close(said);
  ::close(commands[1]);
  ::close(answers[1]);
  // Having closed its copies of the other ends, the parent reads an end of file once the browser
  // is gone, which next_message() reports.
  to_browser_ = commands[0];
  from_browser_ = answers[0];

  // Its first tab, attached so that commands reach the page in it.
  std::string target;
  const auto until = Clock::now() + std::chrono::seconds(30);
  // The browser may answer before its first tab exists, so the list is asked for again every 50
  // ms. session_ is still empty here, which sends the commands to the browser itself. Of several
  // pages the last one listed is taken.
  while (target.empty()) {
    const auto targets = command("Target.getTargets");
    for (const auto& info : targets.get_child("targetInfos"))
      if (info.second.get<std::string>("type") == "page")
        target = info.second.get<std::string>("targetId");
    if (target.empty()) {
      if (Clock::now() >= until) throw std::runtime_error("Chromium opened no page\n" + log());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // With "flatten" the page's messages travel over the same connection, marked by a sessionId.
  // From this assignment on send() adds that id to each command.
  session_ = command("Target.attachToTarget",
                     "{\"targetId\":" + tool::quoted(target) + ",\"flatten\":true}")
                 .get<std::string>("sessionId");
}

Browser::~Browser() {
  try {
    // Without a session the close command is addressed to the browser, not to the page. command()
    // throws when the browser is already dead, and an exception leaving a destructor would end the
    // test program.
    session_.clear();
    command("Browser.close", "{}", std::chrono::seconds(5));
  } catch (const std::exception&) {
    // It is killed below.
  }
  // The negative pid addresses the process group that the child made with setpgid(), so the
  // helpers die too. The second wait reaps the killed child. At worst the destructor takes about
  // 15 s: 5 for the answer, 5 for a normal end, 5 after the kill.
  if (!ended_within(pid_, std::chrono::seconds(5))) {
    ::kill(-pid_, SIGKILL);
    ended_within(pid_, std::chrono::seconds(5));
  }
  ::close(to_browser_);
  ::close(from_browser_);
}

// `params` is pasted in as it is and must be a complete JSON object. The first message is
// {"id":1,"method":"Target.getTargets","params":{}}. Ids start at 1, which leaves 0 for command()
// to mean "no id".
int Browser::send(const std::string& method, const std::string& params) {
  const int id = ++next_id_;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + tool::quoted(method) +
                        ",\"params\":" + params +
                        (session_.empty() ? "" : ",\"sessionId\":" + tool::quoted(session_)) + "}";
  // The zero byte ends the message for the browser; size() counts it, so the loop below sends it
  // too.
  message.push_back('\0');
  for (std::size_t sent = 0; sent < message.size();) {
    const ssize_t n =
        ::send(to_browser_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("send " + method + " to Chromium");
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

boost::property_tree::ptree Browser::command(const std::string& method, const std::string& params,
                                             std::chrono::milliseconds timeout) {
  const int id = send(method, params);
  // One deadline for the whole wait: a stream of events does not prolong it.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Events and answers to other commands come between: only this command's answer counts.
    const boost::property_tree::ptree answer = parsed(next_message(deadline));
    // Comes before the id is checked, because the command being waited for may itself depend on a
    // request that is held until it is answered.
    answer_event(answer);
    // Events have no id and give 0. The answers to what answer_event() sent are dropped here as
    // well, errors included.
    if (answer.get<int>("id", 0) != id) continue;
    if (const auto error = answer.get_child_optional("error"))
      throw std::runtime_error(method + " failed: " + error->get<std::string>("message", "?"));
    return answer.get_child("result", {});
  }
}

// A read may bring part of a message or several, so the bytes gather in received_. From {"id":1},
// a zero byte and {"id" it returns {"id":1} and keeps {"id" for the next call. A message already
// received is returned even after the deadline.
std::string Browser::next_message(Clock::time_point deadline) {
  for (;;) {
    const auto end = received_.find('\0');
    if (end != std::string::npos) {
      std::string message = received_.substr(0, end);
      received_.erase(0, end + 1);
      return message;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("Chromium did not answer in time\n" + log());
    pollfd ready{from_browser_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) fail("poll");
    // Nothing came in time; the check of the deadline at the top of the loop throws.
    if (polled == 0) continue;
    char bytes[65536];
    const ssize_t n = ::read(from_browser_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read from Chromium");
    if (n == 0) throw std::runtime_error("Chromium has ended\n" + log());
    received_.append(bytes, static_cast<std::size_t>(n));
  }
}

void Browser::give_password(const std::string& user, const std::string& password) {
  // Set before Fetch is switched on, since a prompt may be answered while command() still waits.
  // From then on the page's requests advance only while some command reads messages, as the
  // polling in wait_for() does.
  user_ = user;
  password_ = password;
  command("Fetch.enable", "{\"handleAuthRequests\":true,\"patterns\":[{\"urlPattern\":\"*\"}]}");
}

void Browser::answer_event(const boost::property_tree::ptree& message) {
  const std::string method = message.get<std::string>("method", "");
  // Left without its closing brace, so that each answer can add its own fields. An answer to a
  // command has no "method" and matches neither case below.
  const std::string request =
      "{\"requestId\":" + tool::quoted(message.get<std::string>("params.requestId", ""));
  // Every request is held while Fetch is on: those without a prompt go on as they are.
  if (method == "Fetch.requestPaused") send("Fetch.continueRequest", request + "}");
  if (method == "Fetch.authRequired") {
    // Uses send(), not command(): a nested wait would read and drop the answer that the outer
    // command() is waiting for.
    ++prompts_;
    send("Fetch.continueWithAuth",
         request + ",\"authChallengeResponse\":{\"response\":\"ProvideCredentials\",\"username\":" +
             tool::quoted(user_) + ",\"password\":" + tool::quoted(password_) + "}}");
  }
}

void Browser::open(const std::string& url) {
  command("Page.navigate", "{\"url\":" + tool::quoted(url) + "}");
  // The start page is itself 'complete', so readyState alone would be true before the new document
  // is there.
  if (!wait_for("document.readyState === 'complete' && location.href !== 'about:blank'",
                std::chrono::seconds(30)))
    throw std::runtime_error("the page " + url + " did not load\n" + log());
}

std::string Browser::evaluate(const std::string& expression) {
  // "1 + 1" becomes (async () => JSON.stringify(await (1 + 1)))() and gives "2"; a string comes
  // back with its quotes. Only an expression fits between the parentheses, not statements.
  const std::string script = "(async () => JSON.stringify(await (" + expression + ")))()";
  const auto result =
      command("Runtime.evaluate", "{\"expression\":" + tool::quoted(script) +
                                      ",\"awaitPromise\":true,\"returnByValue\":true}");
  if (const auto thrown = result.get_child_optional("exceptionDetails"))
    throw PageError(
        expression + " threw " +
        thrown->get<std::string>("exception.description", thrown->get<std::string>("text", "?")));
  // JSON.stringify(undefined) yields no value at all, which becomes "null" here.
  return result.get<std::string>("result.value", "null");
}

bool Browser::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    std::optional<PageError> thrown;
    try {
      // The !! makes the result exactly "true" or "false". A promise is an object and so counts as
      // true at once: a condition that needs its value must contain its own await.
      if (evaluate("!!(" + expression + ")") == "true") return true;
    } catch (const PageError& e) {
      thrown = e;
    }
    // `thrown` is new in each round, so only an exception of the last try is passed on. Errors
    // other than PageError, such as a browser that has ended, leave the loop immediately.
    if (Clock::now() >= end) {
      if (thrown) throw *thrown;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Browser::click(double x, double y) {
  // Starts with a comma because it follows the "type" field. std::to_string writes 700 as
  // 700.000000, which is valid JSON.
  const std::string at = ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
  command("Input.dispatchMouseEvent", "{\"type\":\"mouseMoved\"" + at + "}");
  for (const char* type : {"mousePressed", "mouseReleased"})
    command("Input.dispatchMouseEvent", std::string("{\"type\":\"") + type + "\"" + at +
                                            ",\"button\":\"left\",\"clickCount\":1}");
}

void Browser::drag(double x1, double y1, double x2, double y2) {
  const auto at = [](double x, double y) {
    return ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
  };
  command("Input.dispatchMouseEvent", "{\"type\":\"mouseMoved\"" + at(x1, y1) + "}");
  command("Input.dispatchMouseEvent",
          "{\"type\":\"mousePressed\"" + at(x1, y1) + ",\"button\":\"left\",\"clickCount\":1}");
  // In steps, as a hand moves it.
  for (int step = 1; step <= 5; ++step)
    command("Input.dispatchMouseEvent",
            "{\"type\":\"mouseMoved\"" + at(x1 + (x2 - x1) * step / 5, y1 + (y2 - y1) * step / 5) +
                ",\"button\":\"left\",\"buttons\":1}");
  // The fifth step has already reached the target: from (0, 0) to (100, 50) the moves go to (20,
  // 10), (40, 20), (60, 30), (80, 40) and (100, 50).
  command("Input.dispatchMouseEvent",
          "{\"type\":\"mouseReleased\"" + at(x2, y2) + ",\"button\":\"left\",\"clickCount\":1}");
}

void Browser::press(const std::string& key, bool shift) {
  // The keys' codes as Windows numbers them, which Chromium takes for the event's keyCode.
  static const std::vector<std::pair<std::string, int>> codes{
      {"Backspace", 8}, {"Tab", 9},         {"Enter", 13},    {"Escape", 27},
      {" ", 32},        {"End", 35},        {"Home", 36},     {"ArrowLeft", 37},
      {"ArrowUp", 38},  {"ArrowRight", 39}, {"ArrowDown", 40}};
  int code = 0;
  for (const auto& [name, number] : codes)
    if (name == key) code = number;
  // 0 is no code of the table, so it marks an unknown key. The check comes before any command, so
  // nothing is pressed then.
  if (code == 0) throw std::invalid_argument("no key " + key);
  // 8 is the protocol's bit for Shift.
  const std::string rest = ",\"key\":" + tool::quoted(key) +
                           ",\"windowsVirtualKeyCode\":" + std::to_string(code) +
                           ",\"modifiers\":" + (shift ? "8" : "0") + "}";
  command("Input.dispatchKeyEvent", "{\"type\":\"rawKeyDown\"" + rest);
  command("Input.dispatchKeyEvent", "{\"type\":\"keyUp\"" + rest);
}

void Browser::click_on(const std::string& selector) {
  // The rectangle is measured after scrolling, since its coordinates count from the window's edge
  // as click() needs them. A box at (100, 40) of 50 x 20 gives "[125,50]"; a missing element gives
  // "null", from which sscanf reads no number.
  const std::string middle = evaluate(
      "(() => { const e = document.querySelector(" + tool::quoted(selector) +
      "); if (!e) return null; e.scrollIntoView({block: 'center'});"
      " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  double x = 0, y = 0;
  if (std::sscanf(middle.c_str(), "[%lf,%lf]", &x, &y) != 2)
    throw std::runtime_error("nothing on the page is " + selector);
  click(x, y);
}

void Browser::limit_network(double bytes_per_second) {
  command("Network.enable");
  const std::string rate = std::to_string(bytes_per_second);
  command("Network.emulateNetworkConditions",
          "{\"offline\":false,\"latency\":0,\"downloadThroughput\":" + rate +
              ",\"uploadThroughput\":" + rate + "}");
}

// Reads the file anew at each call; a file that cannot be opened gives an empty text.
std::string Browser::log() const {
  std::ifstream in(log_path_);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace testing_support
