// A GStreamer pipeline made from a launch line with an appsrc named "source", owned: stopped and
// released when it goes; and the check that the elements a part of the hub needs are installed.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hub {

// Loads GStreamer and checks that every element is there; throws std::runtime_error saying that
// `who` needs the first one missing, and the Debian package it is in. Each pair: the element, its
// package.
void require_elements(const std::vector<std::pair<const char*, const char*>>& elements,
                      const std::string& who);

class LaunchedPipeline {
 public:
  // Throws std::runtime_error with GStreamer's message when the line makes no pipeline.
  explicit LaunchedPipeline(const std::string& line);
  ~LaunchedPipeline();
  LaunchedPipeline(const LaunchedPipeline&) = delete;
  LaunchedPipeline& operator=(const LaunchedPipeline&) = delete;

  GstElement* bin() const { return bin_; }
  GstElement* source() const { return source_; }
  // The element of that name, a reference the caller releases.
  GstElement* element(const char* name) const;

  // False when the pipeline refuses to play (end() then says why, when it can).
  bool play();
  // Stops it at once; its streaming threads have ended when this returns.
  void stop();

  struct End {
    bool failed = false;  // an error, else the end of the stream
    std::string error;    // "element: GStreamer's message"
    bool out_of_space = false;
  };
  // Takes the bus's messages, never waiting, up to the end of the stream or the first error;
  // nothing while neither came. The messages of no interest are dropped, so none pile up.
  std::optional<End> end();

 private:
  GstElement* bin_ = nullptr;
  GstElement* source_ = nullptr;
  GstBus* bus_ = nullptr;
};

}  // namespace hub
