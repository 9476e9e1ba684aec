/*
 * Counts all slots in an atomic and the unproven ones per address under a mutex, taking the
 * overall slot first and handing it back if the address's share is full.
 */
#include "hub/base/client_slots.h"

namespace hub {

std::unique_ptr<ClientSlots::Slot> ClientSlots::take(const std::string& address) {
  int taken = taken_.load(std::memory_order_relaxed);
  // A failed exchange reloads `taken`, so the bound is tested again on the fresh count before the
  // next try.
  do {
    if (taken >= max_) return nullptr;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  const bool shared = share_ > 0 && !address.empty();
  if (shared && !enter_share(address)) {
    taken_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::make_unique<Slot>(*this, shared ? address : std::string());
}

bool ClientSlots::enter_share(const std::string& address) {
  std::lock_guard<std::mutex> lock(share_mutex_);
  int& held = unproven_[address];
  if (held >= share_) return false;
  ++held;
  return true;
}

void ClientSlots::leave_share(const std::string& address) {
  std::lock_guard<std::mutex> lock(share_mutex_);
  const auto found = unproven_.find(address);
  if (found != unproven_.end() && --found->second <= 0) unproven_.erase(found);
}

}  // namespace hub
