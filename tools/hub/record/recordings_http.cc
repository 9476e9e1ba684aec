/*
 * Answers a web client's questions about recordings: a JSON list of a camera's segments, clips and
 * time-lapses, and the segment files themselves. The list is built whole in one call, while the
 * other two come back as a DownloadSource: start() gives the status and headers, and next() then
 * appends the body piece by piece. next() relies on what start() set up, so it may follow only a
 * start() that answered 200 or 206. The parsing helpers touch no files, so a bad query is refused
 * before a source is made. The sources keep a pointer or reference to the segment index, which
 * must outlive them.
 */
#include "hub/record/recordings_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/json_text.h"
#include "hub/base/camera_name.h"
#include "hub/base/duration.h"
#include "hub/record/clip.h"

namespace hub {
namespace {

WebAnswer text_answer(int status, std::string text) {
  return {status, "text/plain", std::move(text), {}};
}

// A decimal number of at most 18 digits, all of `text`.
std::optional<std::uintmax_t> number(std::string_view text) {
  // Eighteen nines stay below 2^63, so the loop needs no overflow check. Empty text gives nothing
  // too, which byte_range() uses to tell "A-" and "-N" apart.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uintmax_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uintmax_t>(c - '0');
  }
  return value;
}

// Closes a descriptor when it goes.
struct Descriptor {
  // -1 means nothing is open, so a source whose open failed, or that was never started, closes
  // nothing. A copy would close the same descriptor twice; keep it with one owner.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A clip or a time-lapse, made as it is sent.
class Mp4Source : public DownloadSource {
 public:
  Mp4Source(const SegmentIndex& index, std::string camera, WallClock::time_point from,
            WallClock::time_point to, int speed, std::string file_name)
      : index_(index),
        camera_(std::move(camera)),
        from_(from),
        to_(to),
        speed_(speed),
        file_name_(std::move(file_name)) {}

  // Nothing is read before this call; the constructor only stores the request. An exception here
  // can still become a 500, because no header has been sent yet.
  WebAnswer start(const std::function<bool()>& cancelled) override {
    try {
      mp4_ = std::make_unique<RecordingMp4>(index_, camera_, from_, to_, speed_);
      if (!mp4_->start(cancelled))
        return text_answer(404, "Nothing is recorded of camera " + camera_ + " then.\n");
    } catch (const std::exception& e) {
      return text_answer(500, std::string("The clip could not be made: ") + e.what() + "\n");
    }
    // No Content-Length is given: the MP4 is made while it is sent, so its size is not known at
    // this point.
    WebAnswer answer{200, "video/mp4", {}, {}};
    answer.fields.emplace_back("Content-Disposition",
                               "attachment; filename=\"" + file_name_ + "\"");
    return answer;
  }

  // mp4_ is null until start() has run, so calling this first would dereference null.
  bool next(std::string& out) override { return mp4_->next(out); }

 private:
  const SegmentIndex& index_;
  const std::string camera_;
  const WallClock::time_point from_, to_;
  const int speed_;
  const std::string file_name_;
  std::unique_ptr<RecordingMp4> mp4_;
};

// A segment's file, or a range of it, read in pieces.
class SegmentSource : public DownloadSource {
 public:
  // Bytes read from the file at a time.
  static constexpr std::size_t kPiece = 64 * 1024;

  SegmentSource(const SegmentIndex* index, std::string path, std::optional<std::string> range)
      : index_(index), path_(std::move(path)), range_(std::move(range)) {}

  WebAnswer start(const std::function<bool()>&) override {
    const auto not_found = [] { return text_answer(404, "No such recording.\n"); };
    // The path must be a key of the index before it reaches the file system, so a path such as
    // "../x" that the index does not hold ends here.
    if (index_ == nullptr || !index_->find(path_)) return not_found();
    // No link is followed: the file is the hub's own, where it wrote it.
    file_.fd = ::open(index_->file(path_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The size and type are taken from the open descriptor, not from the path, so they belong to
    // the file that next() reads. An indexed file that has since been deleted gives the same 404.
    struct stat status {};
    if (file_.fd < 0 || ::fstat(file_.fd, &status) != 0 || !S_ISREG(status.st_mode))
      return not_found();
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    const ByteRange wanted = byte_range(range_, size);
    if (wanted.kind == ByteRange::Kind::kUnsatisfiable) {
      WebAnswer answer = text_answer(416, "The range is past the recording's end.\n");
      answer.fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return answer;
    }
    const bool part = wanted.kind == ByteRange::Kind::kPart;
    // For 1000 bytes and "bytes=200-499", offset_ is 200 and left_ is 300, as both ends count. The
    // size is fixed here: what a growing file gains later is not sent.
    offset_ = part ? wanted.first : 0;
    left_ = part ? wanted.last - wanted.first + 1 : size;
    WebAnswer answer{part ? 206 : 200, "video/mp4", {}, {}};
    answer.fields.emplace_back("Accept-Ranges", "bytes");
    answer.fields.emplace_back("Content-Length", std::to_string(left_));
    if (part)
      answer.fields.emplace_back("Content-Range", "bytes " + std::to_string(wanted.first) + "-" +
                                                      std::to_string(wanted.last) + "/" +
                                                      std::to_string(size));
    return answer;
  }

  // Appends at most one piece and returns whether more follows, so the last bytes arrive together
  // with false. 150000 bytes go out as 65536, 65536 and 18928, the third call returning false.
  bool next(std::string& out) override {
    if (left_ == 0) return false;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uintmax_t>(left_, kPiece));
    const std::size_t before = out.size();
    out.resize(before + count);
    ssize_t n;
    do {
      // The offset is passed explicitly, so a read interrupted by a signal is simply repeated from
      // the same place.
      n = ::pread(file_.fd, out.data() + before, count, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      throw std::runtime_error(std::string("reading the recording: pread failed: ") +
                               std::strerror(errno));
    // Its length was promised in the head: a client must see the answer cut short.
    if (n == 0) throw std::runtime_error("the recording became shorter while it was sent");
    // pread may give fewer bytes than asked: the unused end is cut off, and the next call goes on
    // after what was read.
    out.resize(before + static_cast<std::size_t>(n));
    offset_ += static_cast<std::uintmax_t>(n);
    left_ -= static_cast<std::uintmax_t>(n);
    return left_ > 0;
  }

 private:
  const SegmentIndex* index_;
  const std::string path_;
  const std::optional<std::string> range_;
  Descriptor file_;
  std::uintmax_t offset_ = 0;
  std::uintmax_t left_ = 0;
};

}  // namespace

ByteRange byte_range(std::optional<std::string_view> header, std::uintmax_t size) {
  constexpr std::string_view kBytes = "bytes=";
  if (!header || header->substr(0, kBytes.size()) != kBytes) return {};
  const std::string_view spec = header->substr(kBytes.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  // number() gives nothing both for a missing number and for a malformed one; the position of the
  // dash tells them apart below.
  const auto first = number(spec.substr(0, dash));
  const auto last = number(spec.substr(dash + 1));
  // Text before the dash that is no number ("x-5"), or a lone "-", makes the header malformed, and
  // the whole file is sent.
  if ((!first && dash > 0) || (!first && !last)) return {};
  if (!first) {  // the last N bytes
    if (*last == 0 || size == 0) return {ByteRange::Kind::kUnsatisfiable, 0, 0};
    // Of 1000 bytes, "-300" gives 700 to 999, and "-5000" is clipped to 0 to 999. The test above
    // keeps size - 1 from wrapping at an empty file.
    return {ByteRange::Kind::kPart, size - std::min(*last, size), size - 1};
  }
  if (spec.size() > dash + 1 && !last) return {};
  // A range that runs backwards, such as "500-200", is malformed rather than unsatisfiable, so it
  // is ignored.
  if (last && *last < *first) return {};
  // This also catches every "A-" and "A-B" on an empty file, so size - 1 below cannot wrap.
  // "900-2000" of 1000 bytes becomes 900 to 999.
  if (*first >= size) return {ByteRange::Kind::kUnsatisfiable, 0, 0};
  return {ByteRange::Kind::kPart, *first, last ? std::min(*last, size - 1) : size - 1};
}

WebAnswer recordings_answer(const SegmentIndex* index, const std::string& camera,
                            std::string_view target, WallClock::time_point now) {
  if (index == nullptr)
    return text_answer(404, "This hub does not record (frame-hub --record DIR records).\n");
  WallClock::time_point from = now - std::chrono::hours(24);
  WallClock::time_point to = now;
  // Each name is paired with a pointer to its bound, so a time left out keeps its default and the
  // first unreadable one ends the request with a 400.
  for (const auto& [name, bound] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    const auto text = query_value(target, name);
    if (!text) continue;
    const TimeReading time = read_time(*text);
    if (time.status != TimeReading::Status::kTime)
      return text_answer(400, time_refusal(name, *text, time.status) + "\n");
    *bound = time.time;
  }
  std::string body = "{\"camera\":" + tool::quoted(camera) +
                     ",\"from\":" + tool::quoted(iso_time(from, true)) +
                     ",\"to\":" + tool::quoted(iso_time(to, true)) + ",\"segments\":[";
  bool first = true;
  for (const Segment& segment : index->between(camera, from, to)) {
    if (!first) body += ",";
    first = false;
    // A segment still being written shows 0 bytes, since the index learns the size only on
    // completion. The url is the index's own path, which segment_source() looks up again.
    body += "{\"start\":" + tool::quoted(iso_time(segment.start, true)) +
            ",\"end\":" + tool::quoted(iso_time(segment.end, true)) +
            ",\"bytes\":" + std::to_string(segment.bytes) +
            ",\"recording\":" + (segment.writing ? "true" : "false") +
            ",\"url\":" + tool::quoted("/recordings/" + segment.path) + "}";
  }
  body += "]}\n";
  return {200, "application/json", std::move(body), {}};
}

std::variant<ClipRequest, WebAnswer> clip_request(std::string_view target, bool timelapse,
                                                  std::chrono::seconds longest) {
  ClipRequest request;
  for (const auto& [name, bound] :
       {std::pair{"from", &request.from}, std::pair{"to", &request.to}}) {
    // Unlike in recordings_answer(), neither time has a default here.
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
  // With a longest of one hour, a clip of 3600.5 seconds counts as 3601 and is refused, while a
  // time-lapse may cover 24 hours.
  if (std::chrono::ceil<std::chrono::seconds>(request.to - request.from) > limit)
    return text_answer(400, std::string(timelapse ? "A time-lapse covers " : "A clip covers ") +
                                duration_text(limit) + " at most (frame-hub --max-clip " +
                                duration_text(longest) + ").\n");
  // The speed is checked for a plain clip as well, though clip_answer() then uses 1. The upper
  // bound also makes the cast to int lossless.
  if (const auto text = query_value(target, "speed")) {
    const auto value = number(*text);
    if (!value || *value < 2 || *value > 10000)
      return text_answer(400, "speed= takes a whole number from 2 to 10000.\n");
    request.speed = static_cast<int>(*value);
  }
  return request;
}

RecordingAnswer clip_answer(const SegmentIndex* index, const std::string& camera,
                            std::string_view target, bool timelapse, std::chrono::seconds longest) {
  if (index == nullptr)
    return text_answer(404, "This hub does not record (frame-hub --record DIR records).\n");
  const auto checked = clip_request(target, timelapse, longest);
  // Refusals are settled here, without a source; whether anything was recorded in the range is
  // found out only in the source's start().
  if (const auto* refusal = std::get_if<WebAnswer>(&checked)) return *refusal;
  const auto [from, to, speed] = std::get<ClipRequest>(checked);
  return RecordingAnswer(std::make_unique<Mp4Source>(
      *index, camera, from, to, timelapse ? speed : 1,
      camera + "-" + file_name_time(from) + (timelapse ? "-timelapse" : "") + ".mp4"));
}

// A null index is allowed: it is passed on, and the 404 comes from start(), as does the one for an
// unknown path.
std::unique_ptr<DownloadSource> segment_source(const SegmentIndex* index, const std::string& path,
                                               std::optional<std::string> range) {
  return std::make_unique<SegmentSource>(index, path, std::move(range));
}

}  // namespace hub
