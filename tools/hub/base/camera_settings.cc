/*
 * Keeps the configured table and the drawn areas apart. Whenever either changes, it merges them
 * into a fresh table that is not altered afterwards. Lookups take the current table's pointer
 * under the mutex, search without it and return copies.
 */
#include "hub/base/camera_settings.h"

#include <utility>

#include "common/ipv4_text.h"

namespace hub {

CameraBook::CameraBook(CameraTable table)
    : given_(std::move(table)), table_(std::make_shared<const CameraTable>(given_)) {}

CameraSettings CameraBook::at(std::uint32_t address) const {
  const auto current = table();
  const auto found = current->by_address.find(address);
  return found == current->by_address.end() ? current->others : found->second;
}

CameraSettings CameraBook::of(const std::string& camera_id) const {
  const auto current = table();
  if (const auto address = tool::parse_ipv4(camera_id)) {
    const auto found = current->by_address.find(*address);
    return found == current->by_address.end() ? current->others : found->second;
  }
  // Names are not the map's keys, so this walks the table; an id that parses as IPv4 never gets
  // here.
  for (const auto& [address, settings] : current->by_address)
    if (settings.name == camera_id) return settings;
  return current->others;
}

void CameraBook::replace(CameraTable table) {
  std::lock_guard<std::mutex> lock(mutex_);
  given_ = std::move(table);
  publish();
}

void CameraBook::draw(std::uint32_t address, MotionAreas areas) {
  std::lock_guard<std::mutex> lock(mutex_);
  drawn_[address] = std::move(areas);
  publish();
}

void CameraBook::publish() {
  CameraTable next = given_;
  // A camera without a section first gets a copy of `others`, so only its areas differ; one with a
  // section keeps its other settings.
  for (const auto& [address, areas] : drawn_)
    next.by_address.try_emplace(address, next.others).first->second.areas = areas;
  table_ = std::make_shared<const CameraTable>(std::move(next));
}

std::shared_ptr<const CameraTable> CameraBook::table() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_;
}

}  // namespace hub
