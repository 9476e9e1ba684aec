#include "hub/video/mp4_muxer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <dlfcn.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
}

#include "hub/base/log.h"

namespace hub {
namespace {

// What libavformat buffers before it calls the write callback: little, since the pieces gather
// in made_ anyway, and every camera that records has one.
constexpr int kIoBuffer = 4 * 1024;
// Fragmented: an empty moov first, fragments whose moof is the base of their sample offsets (what
// Media Source Extensions require), and no index at the end (a file cut at any fragment is as
// whole as one finished). Fragments cut at each key frame, or where the muxer is told (per frame).
constexpr const char* kMovFlags = "empty_moov+default_base_moof+skip_trailer";

// libavformat's own messages, warnings and worse, through the hub's logger.
void log_libav(void*, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_WARNING) return;
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (level <= AV_LOG_ERROR)
    log_error("mp4", "libavformat: %s", text.c_str());
  else
    log_warning("mp4", "libavformat: %s", text.c_str());
}

// libavformat and what it needs of libavcodec and libavutil, loaded at the first MP4 rather than
// linked: Debian's libavcodec brings every codec library it can use (some 70), which would cost
// every hub about 12 MB of memory at start whether or not it makes an MP4.
// clang-format off
#define HUB_LIBAV_FUNCTIONS(X) \
  X(av_dict_free) \
  X(av_dict_set) \
  X(av_dict_set_int) \
  X(av_free) \
  X(av_freep) \
  X(av_log_set_callback) \
  X(av_malloc) \
  X(av_opt_set) \
  X(av_mallocz) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_rescale_q) \
  X(av_strerror) \
  X(av_write_frame) \
  X(av_write_trailer) \
  X(avformat_alloc_output_context2) \
  X(avformat_free_context) \
  X(avformat_new_stream) \
  X(avformat_write_header) \
  X(avio_alloc_context) \
  X(avio_context_free) \
  X(avio_flush)
// clang-format on

struct LibAv {
#define HUB_LIBAV_POINTER(name) decltype(&::name) name = nullptr;
  HUB_LIBAV_FUNCTIONS(HUB_LIBAV_POINTER)
#undef HUB_LIBAV_POINTER
};

// The library of the version the hub was built with; throws Mp4Error naming dlopen's or dlsym's
// message when it cannot be loaded.
const LibAv& av() {
  static const char* const kLibrary = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
  static std::atomic<const LibAv*> ready{nullptr};
  if (const LibAv* functions = ready.load(std::memory_order_acquire)) return *functions;
  static std::mutex mutex;
  static std::optional<LibAv> loaded;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (loaded) return *loaded;
  if (failure.empty()) {
    // Kept loaded until the process ends: its functions may be called from any thread.
    if (void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL)) {
      LibAv functions;
#define HUB_LIBAV_SYMBOL(name)                                                                  \
  if (failure.empty()) {                                                                        \
    functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));              \
    if (functions.name == nullptr) failure = std::string("dlsym of " #name ": ") + ::dlerror(); \
  }
      HUB_LIBAV_FUNCTIONS(HUB_LIBAV_SYMBOL)
#undef HUB_LIBAV_SYMBOL
      if (failure.empty()) {
        functions.av_log_set_callback(log_libav);
        loaded = functions;
        ready.store(&*loaded, std::memory_order_release);
        return *loaded;
      }
    } else {
      failure = std::string("dlopen: ") + ::dlerror() + " (FFmpeg's libavformat, in Debian's " +
                "libavformat" AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR) ")";
    }
  }
  throw Mp4Error("MP4 cannot be made: " + failure, 0);
}

std::string av_message(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av().av_strerror(error, text, sizeof text);
  return text;
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const std::uint8_t*;
#else
using IoBytes = std::uint8_t*;
#endif

// The AVIOContext's write callback: libavformat's bytes, gathered into the piece being made.
int gather(void* made, IoBytes bytes, int length) {
  static_cast<std::string*>(made)->append(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(length));
  return length;
}

std::string_view caps_string(const GstStructure* structure, const char* field) {
  const char* value = gst_structure_get_string(structure, field);
  return value != nullptr ? value : "";
}

}  // namespace

H264Format H264Format::of(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0)
    throw Mp4Error("the H.264 stream has no caps", 0);
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  H264Format format;
  const GValue* codec_data = gst_structure_get_value(structure, "codec_data");
  if (!gst_structure_has_name(structure, "video/x-h264") ||
      caps_string(structure, "stream-format") != "avc" || codec_data == nullptr ||
      !GST_VALUE_HOLDS_BUFFER(codec_data) ||
      !gst_structure_get_int(structure, "width", &format.width) ||
      !gst_structure_get_int(structure, "height", &format.height))
    throw Mp4Error("the stream is not H.264 in AVC form with its codec_data and size", 0);
  GstBuffer* buffer = gst_value_get_buffer(codec_data);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    throw Mp4Error("the H.264 stream's codec_data cannot be read", 0);
  format.avc_config.assign(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(buffer, &map);
  return format;
}

void Mp4Muxer::load() { av(); }

struct Mp4Muxer::Context {
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  ~Context() {
    if (packet != nullptr) av().av_packet_free(&packet);
    if (format != nullptr) av().avformat_free_context(format);
    if (io != nullptr) {
      av().av_freep(&io->buffer);
      av().avio_context_free(&io);
    }
  }
};

Mp4Muxer::Mp4Muxer(const H264Format& format, Output output, Fragments fragments)
    : context_(std::make_unique<Context>()),
      output_(std::move(output)),
      per_frame_(fragments == Fragments::kPerFrame) {
  Context& c = *context_;
  int error = av().avformat_alloc_output_context2(&c.format, nullptr, "mp4", nullptr);
  if (error < 0 || c.format == nullptr)
    throw Mp4Error("avformat_alloc_output_context2 (mp4): " + av_message(error), 0);
  auto* buffer = static_cast<std::uint8_t*>(av().av_malloc(kIoBuffer));
  if (buffer == nullptr) throw Mp4Error("av_malloc: out of memory", ENOMEM);
  c.io = av().avio_alloc_context(buffer, kIoBuffer, 1, &made_, nullptr, gather, nullptr);
  if (c.io == nullptr) {
    av().av_free(buffer);
    throw Mp4Error("avio_alloc_context: out of memory", ENOMEM);
  }
  // Not seekable: the muxer goes back over nothing it wrote, so every piece is final once made.
  c.io->seekable = 0;
  c.format->pb = c.io;
  c.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  c.stream = av().avformat_new_stream(c.format, nullptr);
  c.packet = av().av_packet_alloc();
  if (c.stream == nullptr || c.packet == nullptr)
    throw Mp4Error("avformat_new_stream: out of memory", ENOMEM);
  AVCodecParameters* codec = c.stream->codecpar;
  codec->codec_type = AVMEDIA_TYPE_VIDEO;
  codec->codec_id = AV_CODEC_ID_H264;
  codec->width = format.width;
  codec->height = format.height;
  // The encoders' pictures are converted to YUV as BT.601 (OpenCV's) in the limited range: said in
  // the MP4 (its colr box), a player that would guess BT.709 for a stream that does not say shows
  // the colours as they are.
  codec->color_range = AVCOL_RANGE_MPEG;
  codec->color_primaries = AVCOL_PRI_SMPTE170M;
  codec->color_trc = AVCOL_TRC_SMPTE170M;
  codec->color_space = AVCOL_SPC_SMPTE170M;
  codec->extradata = static_cast<std::uint8_t*>(
      av().av_mallocz(format.avc_config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (codec->extradata == nullptr) throw Mp4Error("av_mallocz: out of memory", ENOMEM);
  std::memcpy(codec->extradata, format.avc_config.data(), format.avc_config.size());
  codec->extradata_size = static_cast<int>(format.avc_config.size());
  c.stream->time_base = AVRational{1, kTimescale};

  AVDictionary* options = nullptr;
  av().av_dict_set(&options, "movflags", kMovFlags, 0);
  av().av_dict_set(&options, "movflags", per_frame_ ? "+frag_custom" : "+frag_keyframe",
                   AV_DICT_APPEND);
  av().av_dict_set_int(&options, "video_track_timescale", kTimescale, 0);
  error = av().avformat_write_header(c.format, &options);
  av().av_dict_free(&options);
  if (error < 0) throw Mp4Error("avformat_write_header: " + av_message(error), 0);
  deliver(Piece::kInit);
}

Mp4Muxer::~Mp4Muxer() = default;

void Mp4Muxer::deliver(Piece piece) {
  av().avio_flush(context_->io);
  if (made_.empty()) return;
  const std::string bytes = std::exchange(made_, {});
  try {
    output_(piece, bytes);
  } catch (...) {
    finished_ = true;  // a piece is missing: nothing after it would play
    throw;
  }
}

void Mp4Muxer::add(std::string_view access_unit, bool key, std::chrono::nanoseconds at) {
  if (finished_) throw Mp4Error("the MP4 takes no frame after its end", 0);
  if (frames_ == 0 && !key) throw Mp4Error("an MP4 starts with a key frame", 0);
  Context& c = *context_;
  std::int64_t dts =
      av().av_rescale_q(at.count(), AVRational{1, 1'000'000'000}, c.stream->time_base);
  if (dts <= last_dts_) dts = last_dts_ + 1;
  if (dts < 0) dts = 0;
  const std::int64_t last_frame =
      av().av_rescale_q(kLastFrame.count(), AVRational{1, 1'000'000'000}, c.stream->time_base);
  // Per frame, the frame before was given a time to show before this one came: this one shows
  // once it is over (libavformat keeps the samples of a track from overlapping).
  if (per_frame_ && dts < shown_until_) dts = shown_until_;
  // Per key frame, the muxer gives each frame the time to the next, and the last of all
  // kLastFrame. Per frame, the next is not known yet: the time since the one before, at most
  // kLastFrame, is the best guess.
  const std::int64_t duration =
      per_frame_ && frames_ > 0 ? std::min(dts - last_dts_, last_frame) : last_frame;
  last_dts_ = dts;
  shown_until_ = dts + duration;
  AVPacket* packet = c.packet;
  // The packet reads the sample's bytes where they are: the muxer copies them into its fragment.
  packet->data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(access_unit.data()));
  packet->size = static_cast<int>(access_unit.size());
  packet->stream_index = c.stream->index;
  packet->pts = packet->dts = dts;
  packet->duration = duration;
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  // Per frame, each fragment starts at its frame's own time (libavformat would otherwise start
  // it where the guessed duration of the one before ends, and a camera's pause would vanish).
  int error = per_frame_ && frames_ > 0
                  ? av().av_opt_set(c.format->priv_data, "movflags", "+frag_discont", 0)
                  : 0;
  if (error >= 0) error = av().av_write_frame(c.format, packet);
  packet->data = nullptr;
  packet->size = 0;
  // Per frame, the fragment is cut now, not when the next frame comes.
  if (error >= 0 && per_frame_) error = av().av_write_frame(c.format, nullptr);
  if (error < 0) {
    finished_ = true;
    throw Mp4Error("av_write_frame: " + av_message(error), 0);
  }
  ++frames_;
  deliver(Piece::kFragment);
}

void Mp4Muxer::finish() {
  if (finished_) return;
  finished_ = true;
  const int error = av().av_write_trailer(context_->format);
  if (error < 0) throw Mp4Error("av_write_trailer: " + av_message(error), 0);
  deliver(Piece::kFragment);
}

void Mp4FileOutput::write(std::string_view bytes) {
  if (unwritten() == 0) {
    waiting_.clear();
    written_ = 0;
  }
  waiting_.append(bytes);
  flush();
}

bool Mp4FileOutput::flush() {
  while (written_ < waiting_.size()) {
    const ssize_t wrote = ::write(fd_, waiting_.data() + written_, waiting_.size() - written_);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      const int error = errno;
      throw Mp4Error(std::string("write: ") + std::strerror(error), error);
    }
    written_ += static_cast<std::size_t>(wrote);
  }
  waiting_.clear();
  written_ = 0;
  return true;
}

}  // namespace hub
