/*
 * Passes a body from a source on the pool to a connection that takes it in pieces. begin() sends
 * the head and goes on into run(), which makes pieces until the buffer is full, its turn is over
 * or the body ends. take() empties the buffer and restarts a parked run; `parked_` and `waiting_`,
 * changed under one mutex, record which side waits for the other.
 */
#include "hub/answer/download.h"

#include <exception>
#include <utility>

namespace hub {

Download::Download(HeavyWork& pool, std::shared_ptr<HeavyWork::Place> place,
                   std::unique_ptr<DownloadSource> source, bool head_only,
                   std::function<void(WebAnswer)> on_head, std::function<void()> wake)
    : pool_(pool),
      place_(std::move(place)),
      source_(std::move(source)),
      head_only_(head_only),
      on_head_(std::move(on_head)),
      wake_(std::move(wake)) {}

void Download::begin() {
  // The job holds a shared_ptr, so the object outlives its owner's reference while a job is queued
  // or running.
  pool_.post([self = shared_from_this()] {
    WebAnswer answer;
    try {
      answer = self->source_->start([self] { return self->place_->cancelled(); });
    } catch (const std::exception& e) {
      answer = {
          500, "text/plain", std::string("The answer could not be made: ") + e.what() + "\n", {}};
    }
    // A cancelled download never calls on_head_.
    if (self->place_->cancelled()) return;
    const bool body = (answer.status == 200 || answer.status == 206) && !self->head_only_;
    if (!body) self->source_.reset();
    self->on_head_(std::move(answer));
    if (body) self->run();
  });
}

void Download::run() {
  const auto turn_ends = std::chrono::steady_clock::now() + kTurn;
  std::optional<std::string> failed;
  bool more = true;
  while (more && !place_->cancelled()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before a piece is made, so the buffer can pass kBuffered by up to one piece.
      if (bytes_ >= kBuffered) {
        // take() posts the next run once the connection has written enough of them.
        parked_ = true;
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= turn_ends) {
      pool_.post([self = shared_from_this()] { self->run(); });
      return;
    }
    std::string piece;
    try {
      more = source_->next(piece);
    } catch (const std::exception& e) {
      failed = e.what();
      more = false;
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Bytes appended before next() threw are still handed on, ahead of the failure.
      if (!piece.empty()) {
        bytes_ += piece.size();
        pieces_.push_back(std::move(piece));
      }
      if (!more) {
        ended_ = true;
        failed_ = failed;
      }
      // An empty piece wakes nobody unless the body ended. Clearing `waiting_` gives one wake for
      // each take() that found nothing.
      wake = waiting_ && (!pieces_.empty() || ended_);
      if (wake) waiting_ = false;
    }
    // Called after the lock is released, so the callback does not run with the mutex held.
    if (wake) wake_();
  }
  // Ended or cancelled: its pipelines and files go now, on the pool.
  source_.reset();
}

Download::Taken Download::take() {
  Taken taken;
  bool resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.pieces.swap(pieces_);
    bytes_ = 0;
    taken.ended = ended_;
    taken.failed = failed_;
    waiting_ = taken.pieces.empty() && !ended_;
    // Reading and clearing the flag in one step under the lock posts one run per parking, so two
    // runs never use the source at once.
    resume = std::exchange(parked_, false);
  }
  if (resume) pool_.post([self = shared_from_this()] { self->run(); });
  return taken;
}

}  // namespace hub
