/*
 * Splits a byte stream into parts, whatever the sizes of the chunks it arrives in. Bytes gather in
 * head_ until a blank line ends the header section; its Content-Length then sets how many body
 * bytes to count off and discard. This state outlives each feed() call, so a part may span many
 * calls.
 */
#include "multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace bench {
namespace {

constexpr std::size_t kHeadLimit = 8 * 1024;

// The value of the Content-Length header in `head`, or -1 when it has none.
long long content_length(const std::string& head) {
  static const std::string kName = "\r\ncontent-length:";
  // The added line break lets the first header match too, while names merely ending in
  // "content-length" do not.
  const std::string text = "\r\n" + head;
  const auto found =
      std::search(text.begin(), text.end(), kName.begin(), kName.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (found == text.end()) return -1;
  char* end = nullptr;
  const char* value = &*found + kName.size();
  const long long length = std::strtoll(value, &end, 10);
  if (end == value || length < 0) throw std::runtime_error("unreadable Content-Length");
  return length;
}

}  // namespace

void MultipartReader::finish_part() noexcept {
  in_body_ = false;
  ++parts_;
  last_start_ = head_start_;
}

void MultipartReader::feed(const char* data, std::size_t length, Clock::time_point at) {
  const char* const end = data + length;
  while (data < end) {
    if (in_body_) {
      const std::size_t taken = std::min(body_left_, static_cast<std::size_t>(end - data));
      data += taken;
      body_left_ -= taken;
      if (body_left_ == 0) finish_part();
      continue;
    }
    // The line break that ends a part belongs to no header section.
    if (head_.empty()) {
      while (data < end && (*data == '\r' || *data == '\n')) ++data;
      if (data == end) break;
      head_start_ = at;
    }
    const char* const line_end = std::find(data, end, '\n');
    head_.append(data, line_end == end ? end : line_end + 1);
    data = line_end == end ? end : line_end + 1;
    if (head_.size() > kHeadLimit) throw std::runtime_error("header section past 8 KiB");
    // Each pass appends at most one line, so the blank line can only be at the end of head_, even
    // when its bytes came in separate calls.
    if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
      const long long body = content_length(head_);
      head_.clear();
      if (body < 0) continue;  // the HTTP response head
      body_left_ = static_cast<std::size_t>(body);
      in_body_ = true;
      // An empty body is finished here because the data may end now, and the body branch would
      // then wait for the next call.
      if (body_left_ == 0) finish_part();
    }
  }
}

}  // namespace bench
