#include "hub/base/picture_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// jpeglib.h leaves FILE and size_t to its includer.
#include <jpeglib.h>
#include <png.h>

namespace hub {
namespace {

void require_bgr(const cv::Mat& picture, const char* format) {
  if (picture.empty() || picture.type() != CV_8UC3)
    throw std::runtime_error(std::string("cannot make a ") + format +
                             " of a picture that is not 8-bit BGR");
}

// libjpeg reports an error by calling error_exit, which must not return: it jumps back to
// compress(), out of the library's C frames, with the message kept for the exception.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_failed(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->back, 1);
}

// Holds nothing with a destructor, so the longjmp out of libjpeg skips none. Returns false with
// `error.message` set on failure; `*bytes` (malloc'ed by libjpeg) is the caller's either way.
bool compress(const cv::Mat& picture, int quality, JpegError& error, unsigned char** bytes,
              unsigned long* size) {
  jpeg_compress_struct info;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_failed;
  if (setjmp(error.back)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, bytes, size);
  info.image_width = static_cast<JDIMENSION>(picture.cols);
  info.image_height = static_cast<JDIMENSION>(picture.rows);
  info.input_components = 3;
  info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture.ptr<JSAMPLE>(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::string encode_jpeg(const cv::Mat& picture, int quality) {
  require_bgr(picture, "JPEG");
  JpegError error{};
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  const bool made = compress(picture, quality, error, &bytes, &size);
  std::string jpeg;
  if (made) jpeg.assign(reinterpret_cast<const char*>(bytes), size);
  std::free(bytes);
  if (!made) throw std::runtime_error(std::string("libjpeg cannot make a JPEG: ") + error.message);
  return jpeg;
}

std::string encode_png(const cv::Mat& picture) {
  require_bgr(picture, "PNG");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.cols);
  image.height = static_cast<png_uint_32>(picture.rows);
  image.format = PNG_FORMAT_BGR;
  image.flags = PNG_IMAGE_FLAG_FAST;
  const auto stride = static_cast<png_int_32>(picture.step[0] / picture.elemSize1());
  // Room for the largest PNG the picture can make, so that it is compressed once: asked first
  // for its size, libpng would compress it twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, picture.data, stride, nullptr))
    throw std::runtime_error(std::string("libpng cannot make a PNG: ") + image.message);
  png.resize(size);
  return png;
}

}  // namespace hub
