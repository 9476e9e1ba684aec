// The scripted scene of the motion benchmarks: a still room in front of one camera, a dark square
// that crosses it now and then, and the light switched on and off. The same script runs for
// frame-hub and for the recorders it is measured against, so that the events each finds can be
// counted against the script's.
#pragma once

#include <opencv2/core.hpp>

namespace bench {

// The script, in seconds from its start; it repeats every kSceneSeconds.
//  - still until kFirstPass (time for a watcher to connect and learn the picture);
//  - kPasses passes of the square, one every kPassEvery seconds, each kPassSeconds long: it
//    enters at the left edge and leaves at the right one, 2 pixels a frame at 30 fps;
//  - the light on at kLightOn (every pixel brighter by kLightStep) and off at kLightOff: a change
//    over the whole picture at once, which should raise no event.
// Between two passes the scene stands still for 7 s: longer than an event's hold of 5 s.
inline constexpr double kFirstPass = 10;
inline constexpr int kPasses = 4;
inline constexpr double kPassEvery = 10;
inline constexpr double kPassSeconds = 3;
inline constexpr double kLightOn = kFirstPass + kPasses * kPassEvery + 2;
inline constexpr double kLightOff = kLightOn + 7;
inline constexpr double kSceneSeconds = kLightOff + 7;
inline constexpr int kLightStep = 50;

// The 160x120 BGR picture of the scene `seconds` after its start.
cv::Mat scene_picture(double seconds);

}  // namespace bench
