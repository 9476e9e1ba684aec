// Scripted scenes for the hub's motion tests: a still picture, and what happens in front of it,
// frame by frame, as a camera would send it.
#pragma once

#include <vector>

#include "support/frames.h"

namespace testing_support {

// The still background every scene starts from: a natural picture.
Frame still_scene();
// A dark 20x20 square moving 4 pixels a frame across the background at frames [from, to), the
// background alone before and after.
Frame moving_square_scene(int index, int from, int to);
// The same, with a square moving so along each of `rows` (the squares' top rows), all at once.
Frame moving_squares_scene(int index, int from, int to, const std::vector<int>& rows);
// The background with slight noise (up to +-6 brightness steps a channel), different each frame.
Frame noisy_scene(int index);
// The background, brighter by 60 steps in every channel from frame `at` on (a light switched on).
Frame brightness_step_scene(int index, int at);

}  // namespace testing_support
