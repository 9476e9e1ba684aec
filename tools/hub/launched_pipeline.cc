/*
 * Wraps GStreamer's C calls so that failures come out as exceptions, a bool or an End. The
 * constructor takes one reference each to the bin, its source and its bus, and the destructor
 * gives them back once the pipeline is stopped. After play(), errors while streaming show only
 * when the caller polls end(), as nothing here watches the bus.
 */
#include "hub/launched_pipeline.h"

#include <stdexcept>

namespace hub {

void require_elements(const std::vector<std::pair<const char*, const char*>>& elements,
                      const std::string& who) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string message = error != nullptr ? error->message : "no reason given";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("gst_init_check: " + message);
  }
  for (const auto& [element, package] : elements) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (factory == nullptr)
      throw std::runtime_error(who + " needs GStreamer's " + element + " (in " + package + ")");
    gst_object_unref(factory);
  }
}

LaunchedPipeline::LaunchedPipeline(const std::string& line) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* error = nullptr;
  bin_ = gst_parse_launch(line.c_str(), &error);
  // GStreamer can return a pipeline and set an error as well; that counts as failure too. The bin
  // is released here because a constructor that throws gets no destructor call.
  if (bin_ == nullptr || error != nullptr) {
    const std::string message = error != nullptr ? error->message : "no reason given";
    if (error != nullptr) g_error_free(error);
    if (bin_ != nullptr) gst_object_unref(bin_);
    throw std::runtime_error("gst_parse_launch: " + message);
  }
  // Null when the line names no such element, hence the destructor's check.
  source_ = element("source");
  bus_ = gst_element_get_bus(bin_);
}

LaunchedPipeline::~LaunchedPipeline() {
  // Elements must be in the NULL state before their last reference goes.
  stop();
  gst_object_unref(bus_);
  if (source_ != nullptr) gst_object_unref(source_);
  gst_object_unref(bin_);
}

GstElement* LaunchedPipeline::element(const char* name) const {
  return gst_bin_get_by_name(GST_BIN(bin_), name);
}

bool LaunchedPipeline::play() {
  // A change still under way (ASYNC) counts as success; if it fails later, end() reports it.
  return gst_element_set_state(bin_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void LaunchedPipeline::stop() { gst_element_set_state(bin_, GST_STATE_NULL); }

std::optional<LaunchedPipeline::End> LaunchedPipeline::end() {
  while (GstMessage* message = gst_bus_pop(bus_)) {
    std::optional<End> end;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
      end = End{};
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      end = End{true,
                std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                    (error != nullptr ? error->message : "no reason given"),
                // filesink says a full disk as GST_RESOURCE_ERROR_NO_SPACE_LEFT.
                error != nullptr && error->domain == GST_RESOURCE_ERROR &&
                    error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT};
      if (error != nullptr) g_error_free(error);
    }
    gst_message_unref(message);
    // Later messages stay on the bus for the next call.
    if (end) return end;
  }
  return std::nullopt;
}

}  // namespace hub
