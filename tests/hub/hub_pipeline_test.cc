// frame-hub's pipeline without sockets: a frame's picture made once, when first asked for, a
// camera's lane through the workers (in order, only the newest waits) and the frames it skips
// counted, no frame converted that no outlet asks for, the forms of a frame (a PNG that is the
// picture exactly, the live message's words) made once however many ask at once, the web server's
// requests for a form answered on its own thread, and the heavy pool's bounds and stop, and the
// stop of a unit's own worker thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <opencv2/imgcodecs.hpp>

#include "hub/answer/heavy_work.h"
#include "hub/base/latest_only.h"
#include "hub/base/picture_codec.h"
#include "hub/base/stoppable_thread.h"
#include "hub/base/workers.h"
#include "hub/intake/intake.h"
#include "hub/web/encoded_frame.h"
#include "hub/web/web_state.h"
#include "picture/convert_frame.h"
#include "support/frames.h"
#include "support/subprocess.h"

namespace {

using Form = hub::EncodedFrame::Form;

// A frame whose picture is big enough (--scale 8) that encoding it takes a while.
std::shared_ptr<const hub::CameraFrame> busy_frame() {
  auto frame = std::make_shared<hub::CameraFrame>();
  frame->camera_id = "yard";
  frame->number = 1;
  frame->rgb565 = testing_support::numbered_frame(3);
  const cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame->rgb565.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(8, words, buffers);
  frame->set_picture(buffers.scaled);
  return frame;
}

TEST(LatestOnly, OneRunAtATimeTakesOnlyTheNewestAndEndsWhenNothingWaits) {
  hub::LatestOnly<int> lane;
  // Whether each offer started a run, and whether it took the place of one that waited.
  const auto offered = [&lane](int item) {
    const auto result = lane.offer(item);
    return std::pair{result.started, result.replaced};
  };
  EXPECT_EQ(offered(1), std::pair(true, false));  // idle: the caller starts a run
  EXPECT_EQ(offered(2), std::pair(false, true));  // 1 had not been taken
  EXPECT_EQ(offered(3), std::pair(false, true));  // 2 is skipped, never queued
  EXPECT_EQ(lane.take(), 3);
  EXPECT_EQ(offered(4), std::pair(false, false));  // the run still goes on
  EXPECT_EQ(lane.take(), 4);
  EXPECT_EQ(lane.take(), std::nullopt);           // the run ends
  EXPECT_EQ(lane.skipped(), 2u);                  // 1 and 2
  EXPECT_EQ(offered(5), std::pair(true, false));  // the next offer starts another
  EXPECT_EQ(lane.take(), 5);
  EXPECT_EQ(lane.take(), std::nullopt);
}

// Two cameras' lanes on two workers, fed faster than the handler goes: each camera's items are
// handled one at a time, in order, never twice, the newest always, and what the workers could
// not keep up with is skipped.
TEST(WorkGroup, ALaneHandlesItsItemsInOrderOneAtATimeAndEndsWithTheNewest) {
  constexpr int kItems = 2000;
  struct Camera {
    std::shared_ptr<hub::LatestOnly<int>> lane = std::make_shared<hub::LatestOnly<int>>();
    std::vector<int> handled;  // written by one run at a time, read once the workers ended
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  Camera cameras[2];
  auto workers = std::make_unique<hub::Workers>(2);
  hub::WorkGroup group(*workers);
  for (int i = 1; i <= kItems; ++i)
    for (Camera& camera : cameras)
      if (camera.lane->offer(i).started)
        group.run_lane(camera.lane, [&camera](int item) {
          if (camera.inside.fetch_add(1) != 0) camera.overlapped = true;
          camera.handled.push_back(item);
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          camera.inside.fetch_sub(1);
        });
  workers.reset();  // runs what was posted, lanes' runs to their end included

  for (const Camera& camera : cameras) {
    EXPECT_FALSE(camera.overlapped);
    ASSERT_FALSE(camera.handled.empty());
    EXPECT_TRUE(std::is_sorted(camera.handled.begin(), camera.handled.end()));
    EXPECT_EQ(std::adjacent_find(camera.handled.begin(), camera.handled.end()),
              camera.handled.end());
    EXPECT_EQ(camera.handled.back(), kItems);
    EXPECT_EQ(camera.handled.size() + camera.lane->skipped(), static_cast<std::size_t>(kItems));
    EXPECT_GT(camera.lane->skipped(), 0u);
  }
}

// What `ask` gave on each of six threads that call it at the same moment.
template <typename Ask>
auto asked_at_once(Ask ask) {
  constexpr int kAsking = 6;
  std::vector<decltype(ask())> got(kAsking);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAsking; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kAsking) std::this_thread::yield();
      got[static_cast<std::size_t>(i)] = ask();
    });
  for (auto& thread : threads) thread.join();
  return got;
}

// The viewer's picture of `rgb565` at `scale`, made apart from the frame's own.
cv::Mat viewer_picture(const std::vector<std::uint8_t>& rgb565, int scale) {
  std::vector<std::uint8_t> words = rgb565;
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(
      scale, cv::Mat(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, words.data()), buffers);
  return buffers.scaled.clone();
}

// A frame's picture is made when first asked for, once however many threads ask at once, and
// stays the same for a thread that asks long after; its size is known before.
TEST(CameraFrame, ItsPictureIsMadeOnceWhenFirstAskedForAndIsTheViewers) {
  for (const int scale : {1, 4}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    auto frame = std::make_shared<hub::CameraFrame>();
    frame->rgb565 = testing_support::numbered_frame(static_cast<std::uint8_t>(scale));
    frame->convert_when_asked(scale);
    EXPECT_EQ(frame->picture_size(), cv::Size(160 * scale, 120 * scale));
    EXPECT_EQ(frame->conversions(), 0);
    const std::shared_ptr<const hub::CameraFrame> shared = frame;

    const std::vector<const cv::Mat*> got = asked_at_once([&] { return &shared->picture(); });
    EXPECT_EQ(shared->conversions(), 1);
    for (const cv::Mat* picture : got) EXPECT_EQ(picture, got.front());
    const cv::Mat expected = viewer_picture(shared->rgb565, scale);
    const cv::Mat& picture = *got.front();
    ASSERT_EQ(picture.size(), shared->picture_size());
    ASSERT_EQ(picture.type(), CV_8UC3);
    EXPECT_TRUE(picture.isContinuous());
    EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0);

    // Kept, as an event's peak frame or a camera's newest is: asked again on another thread.
    const cv::Mat* later = nullptr;
    std::thread([&] { later = &shared->picture(); }).join();
    EXPECT_EQ(later, got.front());
    EXPECT_EQ(later->data, picture.data);
    EXPECT_EQ(cv::norm(*later, expected, cv::NORM_INF), 0);
    EXPECT_EQ(shared->conversions(), 1);
  }
  // A picture given (a recording's, decoded) is the picture as it is, never converted.
  hub::CameraFrame given;
  const cv::Mat decoded(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  given.set_picture(decoded);
  EXPECT_EQ(given.picture_size(), cv::Size(64, 48));
  EXPECT_EQ(given.picture().data, decoded.data);
  EXPECT_EQ(given.conversions(), 0);
}

// Many threads ask for the same form of a frame at once: one encoding, and all get its bytes.
TEST(EncodedFrame, AFormAskedForByManyThreadsAtOnceIsMadeOnce) {
  hub::EncodedFrame frame(busy_frame());
  for (const Form form : {Form::kPng, Form::kJpeg, Form::kLive}) {
    EXPECT_EQ(frame.made(form), nullptr);
    const std::vector<const std::string*> got = asked_at_once([&] { return &frame.make(form); });
    EXPECT_EQ(frame.encodings(form), 1);
    for (const std::string* bytes : got) EXPECT_EQ(bytes, frame.made(form));
    EXPECT_FALSE(frame.made(form)->empty());
  }
}

// The snapshot path: the server's thread asks for a frame's PNG for many clients at once and
// each is answered on that thread with the one encoding, none of it made on that thread.
TEST(WebState, RequestsForOneFormOfOneFrameShareOneEncodingMadeOnAWorker) {
  boost::asio::io_context io;
  hub::Workers workers(2);
  hub::HeavyWork heavy(1);
  hub::HttpSettings settings;
  settings.cameras = [] { return hub::RegistryHealth{}; };
  hub::WebState state(settings, io, workers, heavy);
  auto frame = std::make_shared<hub::EncodedFrame>(busy_frame());
  const auto server_thread = std::this_thread::get_id();
  constexpr int kClients = 20;
  std::vector<const std::string*> answered;
  for (int i = 0; i < kClients; ++i)
    state.when_made(frame, Form::kPng, [&] {
      EXPECT_EQ(std::this_thread::get_id(), server_thread);
      answered.push_back(frame->made(Form::kPng));
    });
  EXPECT_TRUE(answered.empty());  // nobody waited on the server's thread
  // The answers come as handlers posted to the server's thread (this one).
  const auto guard = boost::asio::make_work_guard(io);
  while (answered.size() < static_cast<std::size_t>(kClients) &&
         io.run_one_for(std::chrono::seconds(20)) != 0) {
  }
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kClients));
  for (const std::string* bytes : answered) EXPECT_EQ(bytes, frame->made(Form::kPng));
  EXPECT_EQ(frame->encodings(Form::kPng), 1);
  // Made: answered at once.
  bool at_once = false;
  state.when_made(frame, Form::kPng, [&] { at_once = true; });
  EXPECT_TRUE(at_once);
  state.clear();
}

// A live source of `frames` frames of camera 127.0.0.2, a datagram a call, then nothing.
class FramesSource : public capture::DatagramSource {
 public:
  static constexpr std::uint16_t kPort = 2015;

  explicit FramesSource(int frames) {
    for (int i = 0; i < frames; ++i)
      for (auto& datagram :
           testing_support::slices(testing_support::numbered_frame(static_cast<std::uint8_t>(i))))
        datagrams_.push_back(std::move(datagram));
  }
  Next next(capture::Datagram& out, std::chrono::milliseconds wait) override {
    if (at_ == datagrams_.size()) {
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(10)));
      return Next::kIdle;
    }
    const auto& bytes = datagrams_[at_];
    out.time = capture::Time::clock::now();
    out.timeline = capture::Timeline::clock::now();
    out.from = {0x7f000002, 5000};
    out.to = {0x7f000001, kPort};
    out.length = out.kept = bytes.size();
    out.data = bytes.data();
    ++at_;
    return Next::kDatagram;
  }
  bool live() const override { return true; }
  bool done() const { return at_ == datagrams_.size(); }

 private:
  std::vector<testing_support::Datagram> datagrams_;
  std::atomic<std::size_t> at_{0};
};

class CountedFrames : public hub::FrameSink {
 public:
  void publish(std::shared_ptr<const hub::CameraFrame>) override { ++published; }
  void forget(const std::string&) override {}
  std::atomic<int> published{0};
};

// Frames that come while the workers are busy wait in their camera's lane, the newest only: the
// others never reach an outlet (the recorder neither), and the intake counts them.
TEST(Intake, FramesSkippedWhileTheWorkersAreBusyAreCounted) {
  constexpr int kFrames = 20;
  hub::Workers workers(1);
  FramesSource source(kFrames);
  hub::Intake intake(source, FramesSource::kPort, 1, {}, workers);
  CountedFrames outlet;
  intake.add_sink(outlet);
  // The only worker is held until every frame has come.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hub::WorkGroup busy(workers);
  busy.post([released] { released.wait(); });
  std::atomic<bool> stop{false};
  std::thread intake_thread([&] { intake.run(stop); });
  EXPECT_TRUE(testing_support::eventually([&] { return source.done(); }, std::chrono::seconds(10)));
  release.set_value();
  EXPECT_TRUE(
      testing_support::eventually([&] { return outlet.published == 1; }, std::chrono::seconds(10)));
  stop = true;
  intake_thread.join();
  EXPECT_EQ(outlet.published, 1);
  EXPECT_EQ(intake.skipped(), static_cast<std::uint64_t>(kFrames - 1));
}

// Outlets that keep the frames (as the encoders keep a camera's newest) and look only at what
// needs no picture: the words (motion) and the picture's size (RTSP).
class KeptFrames : public hub::FrameSink {
 public:
  void publish(std::shared_ptr<const hub::CameraFrame> frame) override {
    const cv::Size size = frame->picture_size();
    const std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back(size);
    frames_.push_back(std::move(frame));
  }
  void forget(const std::string&) override {}
  std::vector<std::shared_ptr<const hub::CameraFrame>> frames() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<cv::Size> sizes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const hub::CameraFrame>> frames_;
  std::vector<cv::Size> sizes_;
};

// Nobody watching, recording or encoding: the intake hands every frame on unconverted, its
// picture's size known from --scale; a frame kept and asked for later is the viewer's picture of
// its own words at that scale.
TEST(Intake, AFramesPictureIsMadeOnlyWhenAnOutletAsksForIt) {
  constexpr int kFrames = 3, kScale = 4;
  hub::Workers workers(2);
  FramesSource source(kFrames);
  hub::Intake intake(source, FramesSource::kPort, kScale, {}, workers);
  KeptFrames outlet;
  intake.add_sink(outlet);
  std::atomic<bool> stop{false};
  std::thread intake_thread([&] { intake.run(stop); });
  EXPECT_TRUE(testing_support::eventually(
      [&] { return outlet.frames().size() + intake.skipped() == kFrames; },
      std::chrono::seconds(10)));
  stop = true;
  intake_thread.join();
  const auto frames = outlet.frames();
  ASSERT_FALSE(frames.empty());
  for (const cv::Size& size : outlet.sizes()) EXPECT_EQ(size, cv::Size(640, 480));
  for (const auto& frame : frames) EXPECT_EQ(frame->conversions(), 0) << frame->number;
  for (const auto& frame : frames) {
    SCOPED_TRACE("frame " + std::to_string(frame->number));
    EXPECT_EQ(frame->rgb565,
              testing_support::numbered_frame(static_cast<std::uint8_t>(frame->number - 1)));
    EXPECT_EQ(cv::norm(frame->picture(), viewer_picture(frame->rgb565, kScale), cv::NORM_INF), 0);
    EXPECT_EQ(frame->conversions(), 1);
  }
}

TEST(HeavyWork, PlacesAreBoundedInAllAndPerAddressAndGivenBackWhenTheyGo) {
  using Kind = hub::HeavyWork::Kind;
  hub::HeavyWork heavy(1);
  std::vector<std::shared_ptr<hub::HeavyWork::Place>> held;
  for (int i = 0; i < hub::HeavyWork::kDownloadsPerAddress; ++i)
    held.push_back(heavy.admit(Kind::kDownload, "10.0.0.1"));
  EXPECT_FALSE(heavy.admit(Kind::kDownload, "10.0.0.1")) << "past the bound per address";
  // Queries count apart.
  EXPECT_TRUE(heavy.admit(Kind::kQuery, "10.0.0.1"));
  for (int i = 0; static_cast<int>(held.size()) < hub::HeavyWork::kDownloads; ++i)
    held.push_back(heavy.admit(Kind::kDownload, "10.0.1." + std::to_string(i / 2)));
  for (const auto& place : held) ASSERT_TRUE(place);
  EXPECT_FALSE(heavy.admit(Kind::kDownload, "10.0.2.1")) << "past the bound in all";
  held.erase(held.begin());  // one of 10.0.0.1's
  held.push_back(heavy.admit(Kind::kDownload, "10.0.2.1"));
  EXPECT_TRUE(held.back()) << "a place given back is taken again";
  EXPECT_FALSE(heavy.admit(Kind::kDownload, "10.0.0.1")) << "past the bound in all";
}

// Stopping drops the jobs that wait for a thread and tells the running one, at its next step.
TEST(HeavyWork, StopDropsWaitingJobsAndCancelsTheRunningOne) {
  hub::HeavyWork heavy(1);
  const auto place = heavy.admit(hub::HeavyWork::Kind::kDownload, "10.0.0.1");
  ASSERT_TRUE(place);
  std::atomic<bool> running{false}, saw_cancel{false}, waiting_ran{false};
  heavy.post([&] {
    running = true;
    // Steps until cancelled (or a minute).
    for (int step = 0; step < 6000 && !place->cancelled(); ++step)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saw_cancel = place->cancelled();
  });
  heavy.post([&] { waiting_ran = true; });
  ASSERT_TRUE(testing_support::eventually([&] { return running.load(); }, std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  heavy.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(waiting_ran);
  EXPECT_FALSE(heavy.admit(hub::HeavyWork::Kind::kDownload, "10.0.0.2"));
  // One client cancels its own job alone.
  hub::HeavyWork other(1);
  const auto mine = other.admit(hub::HeavyWork::Kind::kDownload, "10.0.0.1");
  const auto theirs = other.admit(hub::HeavyWork::Kind::kDownload, "10.0.0.2");
  mine->cancel();
  EXPECT_TRUE(mine->cancelled());
  EXPECT_FALSE(theirs->cancelled());
}

// A unit's thread takes work made under its owner's lock as it is woken, and its stop, with what
// was set beside it, ends a wait at once rather than when the wait's time is up.
TEST(StoppableThread, WorkWakesItAndTheStopEndsItsWaitAtOnceWithWhatCameWithTheStop) {
  std::mutex mutex;
  std::deque<int> work;
  std::vector<int> done;
  bool last_word = false, seen_at_stop = false;
  hub::StoppableThread thread(mutex);
  thread.start([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      thread.wait_for(lock, std::chrono::seconds(30), [&] { return !work.empty(); });
      for (; !work.empty(); work.pop_front()) done.push_back(work.front());
      if (thread.stopping()) {
        seen_at_stop = last_word;
        return;
      }
    }
  });
  EXPECT_TRUE(thread.running());
  for (int item = 1; item <= 3; ++item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      work.push_back(item);
    }
    thread.wake();
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return done.size() == static_cast<std::size_t>(item);
        },
        std::chrono::seconds(5)))
        << item;
  }
  const auto start = std::chrono::steady_clock::now();
  thread.stop([&] {
    work.push_back(4);
    last_word = true;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(thread.running());
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(seen_at_stop);
  thread.stop();  // a second stop finds nothing to do
  // One never stopped is stopped as it goes.
  bool ended = false;
  {
    hub::StoppableThread other(mutex);
    other.start([&] {
      std::unique_lock<std::mutex> lock(mutex);
      while (!other.wait_for(lock, std::chrono::seconds(30), [] { return false; })) {
      }
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

// A wait until a moment of a test's clock ends when that clock gets there, however long the
// system's time runs before it, and at once for work or the stop; one on the system's clock ends
// at its moment of the system's time.
TEST(StoppableThread, AWaitUntilAMomentEndsWhenItsClockGetsThereAndAtOnceForWorkOrTheStop) {
  using Steady = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  std::atomic<Steady::rep> ticks{0};
  const hub::Clock test_clock{[&ticks] { return Steady::time_point(Steady::duration(ticks)); },
                              [] { return std::chrono::system_clock::now(); }};
  std::mutex mutex;
  bool work = false;
  std::vector<bool> ended;  // each wait's result, in turn
  Steady::duration system_wait{};
  hub::StoppableThread thread(mutex);
  thread.start([&] {
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [&] { return work; };
    ended.push_back(thread.wait_until(lock, test_clock, Steady::time_point(10s), ready));
    ended.push_back(thread.wait_until(lock, test_clock, Steady::time_point(20s), ready));
    work = false;
    const auto start = Steady::now();
    ended.push_back(thread.wait_until(lock, hub::real_clock(), start + 300ms, ready));
    system_wait = Steady::now() - start;
    ended.push_back(thread.wait_until(lock, test_clock, std::nullopt, ready));
  });
  const auto waits_ended = [&](std::size_t count) {
    return testing_support::eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return ended.size() == count;
        },
        5s);
  };
  // The system's time runs on past many looks at the test's clock: the moment has not come.
  std::this_thread::sleep_for(10 * hub::StoppableThread::kLookAgainEvery);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(ended.empty());
  }
  ticks = Steady::duration(10s).count();
  ASSERT_TRUE(waits_ended(1));
  {
    std::lock_guard<std::mutex> lock(mutex);
    work = true;
  }
  thread.wake();
  ASSERT_TRUE(waits_ended(3));
  thread.stop();
  ASSERT_TRUE(waits_ended(4));
  EXPECT_EQ(ended, (std::vector<bool>{false, true, false, true}));
  EXPECT_GE(system_wait, 300ms);
  EXPECT_LT(system_wait, 5s);
}

TEST(EncodedFrame, ThePngIsThePictureExactlyAndTheLiveMessageCarriesTheWords) {
  auto frame = std::make_shared<hub::CameraFrame>();
  frame->camera_id = "yard";
  frame->number = 0x01020304;
  frame->rgb565 = testing_support::numbered_frame(7);
  cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame->rgb565.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(2, words, buffers);
  frame->set_picture(buffers.scaled);
  hub::EncodedFrame encoded(frame);

  const std::string& png = encoded.make(Form::kPng);
  const cv::Mat decoded =
      cv::imdecode(std::vector<std::uint8_t>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(decoded.size(), frame->picture().size());
  ASSERT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(decoded, frame->picture(), cv::NORM_INF), 0);
  EXPECT_EQ(&encoded.make(Form::kPng), &png);  // made once

  const std::string& live = encoded.make(Form::kLive);
  ASSERT_EQ(live.size(), 1 + 4 + 4 + wire::FRAME_BYTES);
  EXPECT_EQ(live.substr(0, 5), "\x04yard");
  EXPECT_EQ(live.substr(5, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(std::vector<std::uint8_t>(live.begin() + 9, live.end()), frame->rgb565);
  const std::string& jpeg = encoded.make(Form::kJpeg);
  EXPECT_EQ(
      cv::imdecode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR).size(),
      frame->picture().size());
}

// A picture cut out of a larger one (rows that are not next to each other) with the channels
// far apart: a wrong stride shears the picture, swapped channels turn its red half blue.
TEST(PictureCodec, PngIsExactJpegKeepsTheColoursAndOtherPicturesAreRefused) {
  cv::Mat whole(100, 90, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat picture = whole(cv::Rect(5, 3, 64, 48));
  picture.colRange(0, 32).setTo(cv::Scalar(20, 40, 230));   // red, as BGR
  picture.colRange(32, 64).setTo(cv::Scalar(200, 90, 10));  // blue
  ASSERT_FALSE(picture.isContinuous());

  const std::string png = hub::encode_png(picture);
  const cv::Mat from_png =
      cv::imdecode(std::vector<std::uint8_t>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(from_png.size(), picture.size());
  EXPECT_EQ(cv::norm(from_png, picture, cv::NORM_INF), 0);

  const std::string jpeg = hub::encode_jpeg(picture, 90);
  const cv::Mat from_jpeg =
      cv::imdecode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  ASSERT_EQ(from_jpeg.size(), picture.size());
  for (const cv::Point at : {cv::Point(10, 20), cv::Point(50, 20)}) {
    const cv::Vec3b want = picture.at<cv::Vec3b>(at), got = from_jpeg.at<cv::Vec3b>(at);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8) << "channel " << c << " at " << at;
  }
  EXPECT_LT(hub::encode_jpeg(picture, 20).size(), jpeg.size());

  for (const cv::Mat& other :
       {cv::Mat(), cv::Mat(48, 64, CV_8UC1, cv::Scalar(1)), cv::Mat(48, 64, CV_16UC3)}) {
    EXPECT_THROW(hub::encode_png(other), std::runtime_error);
    EXPECT_THROW(hub::encode_jpeg(other, 90), std::runtime_error);
  }
}

}  // namespace
