// One heavy answer sent as it is made (a clip, a time-lapse, a segment file): its source makes
// the bytes on the heavy pool (heavy_work.h), its connection writes them on the web server's
// thread, and between the two at most about twice kBuffered bytes wait (those made, those being
// written), whatever the answer's length. Backpressure both ways: a source whose bytes the
// connection has not taken waits (parked, off the pool's threads) until the connection takes
// them, once it has written the ones before, and a connection with nothing to write waits until
// the source hands more on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/answer/heavy_work.h"
#include "hub/answer/web_answer.h"

namespace hub {

class DownloadSource {
 public:
  virtual ~DownloadSource() = default;
  // The answer's head, decided before its first byte: on 200 or 206 the body follows from
  // next() (a Content-Length among the fields when its length is known, else none), any other
  // status is the whole answer with its body. May take a while (a clip reads up to its first
  // frame): it looks at `cancelled` between its steps.
  virtual WebAnswer start(const std::function<bool()>& cancelled) = 0;
  // Appends the body's next piece to `out` (one step: a frame, a piece of a file), which may add
  // nothing; false once the body is complete. Throws std::runtime_error when it fails.
  virtual bool next(std::string& out) = 0;
};

class Download : public std::enable_shared_from_this<Download> {
 public:
  // Bytes made and not yet taken by the connection, above which the source waits.
  static constexpr std::size_t kBuffered = 1024 * 1024;
  // A source runs at most this long before the pool's other jobs get their turn.
  static constexpr std::chrono::milliseconds kTurn{20};

  // `on_head(answer)` and `wake()` are called on the pool's threads, each must only post to the
  // connection's thread: the first once with the head, the second when bytes (or the end) came
  // after take() found none. `head_only`: a HEAD request, the body is not made.
  Download(HeavyWork& pool, std::shared_ptr<HeavyWork::Place> place,
           std::unique_ptr<DownloadSource> source, bool head_only,
           std::function<void(WebAnswer)> on_head, std::function<void()> wake);

  // Starts the source on the pool.
  void begin();

  // What the connection writes next: the pieces made so far (taken), whether the body is
  // complete after them, and what failed when it cannot be (the answer is then cut short).
  struct Taken {
    std::vector<std::string> pieces;
    bool ended = false;
    std::optional<std::string> failed;
  };
  // On the connection's thread. Nothing taken and the body going on: wake() follows.
  Taken take();
  // The client has gone, or stopped reading: the source ends at its next step.
  void cancel() { place_->cancel(); }

 private:
  void run();

  HeavyWork& pool_;
  const std::shared_ptr<HeavyWork::Place> place_;
  std::unique_ptr<DownloadSource> source_;  // the pool's, one run at a time
  const bool head_only_;
  const std::function<void(WebAnswer)> on_head_;
  const std::function<void()> wake_;

  std::mutex mutex_;  // guards what follows
  std::vector<std::string> pieces_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  std::optional<std::string> failed_;
  bool parked_ = false;   // the source waits for the connection to take bytes
  bool waiting_ = false;  // the connection waits for bytes
};

}  // namespace hub
