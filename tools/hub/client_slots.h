// How many clients the hub serves at once, over HTTP and RTSP together (--max-clients): a client
// holds a slot for as long as it is served, and one that finds none is refused.
#pragma once

#include <atomic>
#include <memory>

namespace hub {

class ClientSlots {
 public:
  explicit ClientSlots(int max) : max_(max) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // Given back when destroyed. The ClientSlots must outlive every Slot it gave.
  class Slot {
   public:
    explicit Slot(ClientSlots& owner) : owner_(owner) {}
    ~Slot() { owner_.taken_.fetch_sub(1, std::memory_order_relaxed); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    ClientSlots& owner_;
  };

  // A slot, or null when every one is taken. Safe from any thread.
  std::unique_ptr<Slot> take() {
    int taken = taken_.load(std::memory_order_relaxed);
    do {
      if (taken >= max_) return nullptr;
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
    return std::make_unique<Slot>(*this);
  }

  int max() const { return max_; }
  int taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  const int max_;
  std::atomic<int> taken_{0};
};

}  // namespace hub
