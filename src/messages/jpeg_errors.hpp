#pragma once
// libjpeg reports a fatal error by calling error_exit, which by default ends the process; these
// jump back to the caller's setjmp with the library's message instead.

// jpeglib.h expects FILE and size_t to be declared already.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

namespace vlm::messages {

struct JpegErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] inline void jpeg_jump_out(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

}  // namespace vlm::messages
