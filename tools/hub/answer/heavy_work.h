// The hub's heavy answers (a recording's clips, time-lapses and segment files; the motion events'
// list, thumbnails and clips) run here, on a few threads of their own, apart from hub::Workers,
// where the live work runs (conversion, JPEG and PNG, motion, the H.264 encoders that recording
// takes): however many heavy answers are asked for, the live work never waits for one.
//
// Jobs at once are bounded, in all and per client address: each holds a Place from the moment it
// is admitted until it is done (a download until its last byte is written), and a request that
// finds no place is refused at once (503 with Retry-After), never queued. So the queue of jobs
// that wait for a thread is bounded too: a place has at most one job queued at a time.
//
// A job checks its place's cancelled() at each step (between frames, between pieces of a file):
// its client went, or the hub stops. stop() abandons the jobs that wait for a thread and waits
// for the running ones to reach their next step.
//
// The threads keep the system's priority. A lower one (nice 10) was measured and dropped: the
// demuxing, muxing, decoding and encoding run on GStreamer's streaming threads, which do not take
// it from the thread that starts their pipeline, and with the bounds above the live work on two
// cores did as well without it (the longest wait of an MJPEG stream 34 to 41 ms with it, 35 ms
// without, snapshots within 4 ms either way, while 60 downloads were asked for).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hub {

class HeavyWork {
 public:
  static constexpr unsigned kThreads = 2;
  // Downloads at once (clips, time-lapses, segment files), made or waiting for their client to
  // take them: each holds a buffer (download.h) and, for a clip, GStreamer's pipelines.
  static constexpr int kDownloads = 6;
  static constexpr int kDownloadsPerAddress = 2;
  // Queries of the events' database at once: short, but a page asks for a card's thumbnails
  // together (a browser opens 6 connections to a host).
  static constexpr int kQueries = 32;
  static constexpr int kQueriesPerAddress = 8;
  // What a refused request is told to wait.
  static constexpr std::chrono::seconds kRetryAfter{5};

  enum class Kind { kDownload, kQuery };

  struct Shared;
  // A job's place in the bounds, and its cancellation token. Safe from any thread; may outlive
  // the pool.
  class Place {
   public:
    Place(std::shared_ptr<Shared> shared, Kind kind, std::string address);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // The job's client has gone: the job ends at its next step.
    void cancel() { cancelled_ = true; }
    // Whether the job should end: cancelled, or the pool stopping.
    bool cancelled() const;

   private:
    std::shared_ptr<Shared> shared_;
    const Kind kind_;
    const std::string address_;
    std::atomic<bool> cancelled_{false};
  };

  explicit HeavyWork(unsigned threads = kThreads);
  // stop(), then the threads end.
  ~HeavyWork();
  HeavyWork(const HeavyWork&) = delete;
  HeavyWork& operator=(const HeavyWork&) = delete;

  // A place for a job of `kind` for the client at `address`; null when the job would pass a
  // bound (or the pool has stopped). Safe from any thread.
  std::shared_ptr<Place> admit(Kind kind, const std::string& address);
  // Runs `job` on one of the pool's threads, in the order posted; nothing once stopped. A job
  // that throws is said on standard error and ends only itself.
  void post(std::function<void()> job);
  // Jobs waiting for a thread are dropped (here, on the caller's thread), running jobs see
  // cancelled() and the threads end once those return. Safe to call again.
  void stop();

 private:
  void run();

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace hub
