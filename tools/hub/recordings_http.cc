/*
 * Answers web requests for recorded video: a JSON list of a camera's segments, a clip or
 * time-lapse made on request, or a segment's own bytes, whole or in part. Each answer function
 * first turns away a missing index with a 404, then reads its parameters and returns a plain-text
 * refusal at the first one that does not hold. The functions keep nothing between calls, and every
 * body is built whole in memory before it is returned.
 */
#include "hub/recordings_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hub/clip.h"
#include "hub/hub_options.h"

namespace hub {
namespace {

WebAnswer text_answer(int status, std::string text) {
  return {status, "text/plain", std::move(text), {}};
}

// A decimal number of at most 18 digits, all of `text`.
std::optional<std::uintmax_t> number(std::string_view text) {
  // Eighteen digits stay below 10^18, which 64 bits hold, so the sum below cannot overflow. Empty
  // text is no number, which is how byte_range() notices an absent end.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uintmax_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uintmax_t>(c - '0');
  }
  return value;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // query_value() relies on the negative result to tell that a character is no hex digit.
  return -1;
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Reads a single range and clamps it to the file; several ranges or text of another form give a
// default ByteRange. For a size of 1000, "bytes=0-499" gives 0 to 499, "bytes=900-" gives 900 to
// 999, "bytes=-200" gives 800 to 999, and "bytes=1000-" is unsatisfiable. Both ends are inclusive.
ByteRange byte_range(std::optional<std::string_view> header, std::uintmax_t size) {
  constexpr std::string_view kBytes = "bytes=";
  if (!header || header->substr(0, kBytes.size()) != kBytes) return {};
  const std::string_view spec = header->substr(kBytes.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const auto first = number(spec.substr(0, dash));
  const auto last = number(spec.substr(dash + 1));
  // With no first number, the dash must lead the text: "-5" asks for the last 5 bytes, while "x-5"
  // and a lone "-" are malformed.
  if ((!first && dash > 0) || (!first && !last)) return {};
  if (!first) {  // the last N bytes
    if (*last == 0 || size == 0) return {ByteRange::Kind::kUnsatisfiable, 0, 0};
    // The smaller of the two keeps the subtraction from wrapping: the last 5000 bytes of 1000 are
    // 0 to 999.
    return {ByteRange::Kind::kPart, size - std::min(*last, size), size - 1};
  }
  // Tells "5-x", which is malformed, from "5-", which runs to the end.
  if (spec.size() > dash + 1 && !last) return {};
  if (last && *last < *first) return {};
  // An empty file always stops here, so size - 1 below never wraps.
  if (*first >= size) return {ByteRange::Kind::kUnsatisfiable, 0, 0};
  return {ByteRange::Kind::kPart, *first, last ? std::min(*last, size - 1) : size - 1};
}

// Returns the decoded value of the first pair with this name. A name without "=" gives an empty
// string, and nullopt means that the name is not there at all. Names are compared as they stand,
// without decoding.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) != name) continue;
    std::string value;
    const std::string_view raw =
        equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // "%3A" becomes 3 * 16 + 10 = 58, a colon. A "%" without two hex digits after it is kept as
      // it is, so "50%" stays "50%".
      if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
        value += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

WebAnswer recordings_answer(const SegmentIndex* index, const std::string& camera,
                            std::string_view target, WallClock::time_point now) {
  if (index == nullptr)
    return text_answer(404, "This hub does not record (frame-hub --record DIR records).\n");
  WallClock::time_point from = now - std::chrono::hours(24);
  WallClock::time_point to = now;
  // Each bound is replaced only if the query gives it: from= alone lists from then until now, and
  // neither lists the last 24 hours.
  for (const auto& [name, bound] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    const auto text = query_value(target, name);
    if (!text) continue;
    const TimeReading time = read_time(*text);
    if (time.status != TimeReading::Status::kTime)
      return text_answer(400, time_refusal(name, *text, time.status) + "\n");
    *bound = time.time;
  }
  std::string body = "{\"camera\":\"" + camera + "\",\"from\":\"" + iso_time(from, true) +
                     "\",\"to\":\"" + iso_time(to, true) + "\",\"segments\":[";
  bool first = true;
  for (const Segment& segment : index->between(camera, from, to)) {
    if (!first) body += ",";
    first = false;
    body += "{\"start\":\"" + iso_time(segment.start, true) + "\",\"end\":\"" +
            iso_time(segment.end, true) + "\",\"bytes\":" + std::to_string(segment.bytes) +
            ",\"recording\":" + (segment.writing ? "true" : "false") + ",\"url\":\"/recordings/" +
            segment.path + "\"}";
  }
  body += "]}\n";
  return {200, "application/json", std::move(body), {}};
}

// Returns either the checked request or the refusal to send. Unlike the list, a clip has no
// default times, so both ends must be given.
std::variant<ClipRequest, WebAnswer> clip_request(std::string_view target, bool timelapse,
                                                  std::chrono::seconds longest) {
  ClipRequest request;
  for (const auto& [name, bound] :
       {std::pair{"from", &request.from}, std::pair{"to", &request.to}}) {
    const auto text = query_value(target, name);
    if (!text)
      return text_answer(400,
                         "A clip takes from= and to=, UTC times as 2026-12-16T04:13:06Z, to "
                         "after from.\n");
    const TimeReading time = read_time(*text);
    if (time.status != TimeReading::Status::kTime)
      return text_answer(400, time_refusal(name, *text, time.status) + "\n");
    *bound = time.time;
  }
  if (request.to <= request.from)
    return text_answer(400, "A clip's to= must come after its from=.\n");
  // Both ends within the hub's times: their difference cannot overflow, and in whole seconds
  // (rounded up, so that a fraction past the limit is past it) neither can the limit's product.
  const auto limit = timelapse ? longest * kTimelapseTimes : longest;
  // With a limit of 60 seconds, a span of 60.5 rounds up to 61 and is refused; cut down to 60 it
  // would have passed.
  if (std::chrono::ceil<std::chrono::seconds>(request.to - request.from) > limit)
    return text_answer(400, std::string(timelapse ? "A time-lapse covers " : "A clip covers ") +
                                duration_text(limit) + " at most (frame-hub --max-clip " +
                                duration_text(longest) + ").\n");
  if (const auto text = query_value(target, "speed")) {
    const auto value = number(*text);
    // The bounds are checked before the cast, so the value fits an int.
    if (!value || *value < 2 || *value > 10000)
      return text_answer(400, "speed= takes a whole number from 2 to 10000.\n");
    request.speed = static_cast<int>(*value);
  }
  return request;
}

WebAnswer clip_answer(const SegmentIndex* index, const std::string& camera, std::string_view target,
                      bool timelapse, std::chrono::seconds longest) {
  if (index == nullptr)
    return text_answer(404, "This hub does not record (frame-hub --record DIR records).\n");
  const auto checked = clip_request(target, timelapse, longest);
  if (const auto* refusal = std::get_if<WebAnswer>(&checked)) return *refusal;
  // Bound by position, so the names here must follow the order of ClipRequest's members.
  const auto [from, to, speed] = std::get<ClipRequest>(checked);
  try {
    auto bytes = timelapse ? make_timelapse(*index, camera, from, to, speed)
                           : make_clip(*index, camera, from, to);
    // An empty result means that nothing was recorded in that span and is a 404; a failure while
    // making the clip is thrown and becomes the 500 below.
    if (!bytes) return text_answer(404, "Nothing is recorded of camera " + camera + " then.\n");
    WebAnswer answer{200, "video/mp4", std::move(*bytes), {}};
    answer.fields.emplace_back("Content-Disposition",
                               "attachment; filename=\"" + camera + "-" + iso_time(from) +
                                   (timelapse ? "-timelapse" : "") + ".mp4\"");
    return answer;
  } catch (const std::exception& e) {
    return text_answer(500, std::string("The clip could not be made: ") + e.what() + "\n");
  }
}

WebAnswer segment_answer(const SegmentIndex* index, const std::string& path,
                         std::optional<std::string_view> range) {
  const auto not_found = [] { return text_answer(404, "No such recording.\n"); };
  // Only a path that the index lists is opened, so the request's text alone cannot pick a file.
  if (index == nullptr || !index->find(path)) return not_found();
  // No link is followed: the file is the hub's own, where it wrote it.
  Descriptor file{::open(index->file(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat status {};
  // The type and size are taken from the open descriptor, so they describe the file that is read
  // even if its path is removed or replaced meanwhile.
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return not_found();
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  const ByteRange wanted = byte_range(range, size);
  if (wanted.kind == ByteRange::Kind::kUnsatisfiable) {
    WebAnswer answer = text_answer(416, "The range is past the recording's end.\n");
    // Tells the client the real size, so that it can ask again within it.
    answer.fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return answer;
  }
  const bool part = wanted.kind == ByteRange::Kind::kPart;
  const std::uintmax_t first = part ? wanted.first : 0;
  // The last byte is included: 800 to 999 is 200 bytes.
  const std::uintmax_t count = part ? wanted.last - wanted.first + 1 : size;
  WebAnswer answer{part ? 206 : 200, "video/mp4", std::string(count, '\0'), {}};
  std::size_t done = 0;
  while (done < count) {
    // pread() may return less than asked, so each turn continues at first + done until the count
    // is reached.
    const ssize_t n =
        ::pread(file.fd, answer.body.data() + done, count - done, static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return text_answer(500, std::string("The recording could not be read: pread failed: ") +
                                  std::strerror(errno) + "\n");
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes that the body was filled with and no read replaced.
  answer.body.resize(done);
  answer.fields.emplace_back("Accept-Ranges", "bytes");
  if (part)
    answer.fields.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(first + done - (done > 0)) +
                                                    "/" + std::to_string(size));
  return answer;
}

}  // namespace hub
