// How many clients the hub serves at once, over HTTP and RTSP together (--max-clients): a client
// holds a slot for as long as it is served, and one that finds none is refused. With a password
// asked, one address holds at most a share of them for connections that have not given it yet,
// so that a client guessing, or keeping connections open without a request, leaves slots for the
// others.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace hub {

class ClientSlots {
 public:
  // `share`: 0 for none, or how many slots one address may hold unproven (Slot::proven).
  explicit ClientSlots(int max, int share = 0) : max_(max), share_(share) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // The share a hub with `max` slots gives each address when it asks for a password: a quarter,
  // and never fewer than the connections a browser opens at once (a few hubs' only client).
  static int share_for(int max) { return max / 4 > 8 ? max / 4 : 8; }

  // Given back when destroyed. The ClientSlots must outlive every Slot it gave.
  class Slot {
   public:
    Slot(ClientSlots& owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    ~Slot() {
      proven();
      owner_.taken_.fetch_sub(1, std::memory_order_relaxed);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The client gave the right password: the slot no longer counts against its address's share.
    void proven() {
      if (!address_.empty()) owner_.leave_share(address_);
      address_.clear();
    }

   private:
    ClientSlots& owner_;
    std::string address_;  // of a slot in its address's share
  };

  // A slot for a client from `address` (empty: counted against no share), or null when every one
  // is taken or the address holds its whole share. Safe from any thread.
  std::unique_ptr<Slot> take(const std::string& address = {});

  int max() const { return max_; }
  int share() const { return share_; }
  int taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  bool enter_share(const std::string& address);
  void leave_share(const std::string& address);

  const int max_;
  const int share_;
  std::atomic<int> taken_{0};
  std::mutex share_mutex_;
  // Unproven slots by address; only addresses that hold one, so at most max_ of them.
  std::map<std::string, int> unproven_;
};

}  // namespace hub
