// The frame wire format shared by the viewer and the sender.
//
// A frame is 160x120 pixels of 16-bit RGB565 words stored low byte first (red in bits 15-11,
// green in 10-5, blue in 4-0), rows top to bottom without gaps. It travels as 39 UDP
// datagrams ("slices"): 38 full slices, then one last slice. Every slice is one header byte,
// which the receiver never examines, followed by the next bytes of the frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

constexpr int FRAME_ROWS = 120;
constexpr int FRAME_COLS = 160;
constexpr std::size_t FRAME_BYTES = FRAME_ROWS * FRAME_COLS * 2;

constexpr std::uint16_t RECEIVE_PORT = 2015;

// The kernel receive buffer a receiver of the stream asks for: about 100 frames, so that a
// stream at 30 fps survives a receiver that reads nothing for a while (the viewer's first window
// opening takes a quarter of a second).
constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

constexpr std::size_t HEADER_BYTES = 1;
constexpr int FULL_SLICE_COUNT = 38;
constexpr int SLICE_COUNT = FULL_SLICE_COUNT + 1;
// Largest datagram, header included, that each slice position accepts.
constexpr std::size_t FULL_SLICE_READ_LIMIT = 1001;
constexpr std::size_t LAST_SLICE_READ_LIMIT = 401;
constexpr std::size_t FULL_PAYLOAD_BYTES = FULL_SLICE_READ_LIMIT - HEADER_BYTES;
constexpr std::size_t LAST_PAYLOAD_BYTES = LAST_SLICE_READ_LIMIT - HEADER_BYTES;

static_assert(FULL_SLICE_COUNT * FULL_PAYLOAD_BYTES + LAST_PAYLOAD_BYTES == FRAME_BYTES,
              "a sender that fills every slice delivers exactly one frame");

}  // namespace wire
