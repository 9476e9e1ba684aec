// The boxes of a fragmented MP4 file of one H.264 track (ISO 14496-12 and -15), as the recorder
// writes its segments: an init segment (ftyp, moov) and then, per fragment, a moof and its mdat,
// each fragment beginning with a key frame, so that the file plays from any fragment on and a
// file cut after any fragment plays to there (mp4_tail.h). Times are in ticks of kTimescale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

class FragmentedMp4 {
 public:
  static constexpr std::uint32_t kTimescale = 90000;

  // ftyp and moov for pictures of `width` x `height` whose stream `avc_configuration` describes
  // (the AVC decoder configuration record: the caps' codec_data).
  static std::string init_segment(int width, int height, std::string_view avc_configuration);

  struct Sample {
    std::uint32_t duration = 0;  // ticks until the next sample
    bool key = false;
    std::string_view bytes;  // one access unit, AVC
  };
  // The moof and mdat of fragment `sequence` (from 1), whose first sample is decoded at
  // `decode_time` ticks from the file's start.
  static std::string fragment(std::uint32_t sequence, std::uint64_t decode_time,
                              const std::vector<Sample>& samples);
};

}  // namespace hub
