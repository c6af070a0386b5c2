// Text written into a caller's fixed buffer, truncated to fit and always terminated: the words of the
// format readers' refusals, GUIDs and numbers, without a C library (the q35 SMM core has none).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "Base.h"

namespace format {

class TextSink {
 public:
  TextSink (char *buffer, size_t capacity);
  TextSink &put (char c);
  TextSink &put (const char *text);
  // Hexadecimal, at least `digits` digits, no prefix; upper case unless asked.
  TextSink &hex (uint64_t value, int digits = 1, bool lower = false);
  TextSink &decimal (uint64_t value);
  // The registry format: "8C8CE578-8A3D-4F1C-9935-896185C32DD3".
  TextSink &guid (const EFI_GUID &guid);
  size_t length () const { return length_; }
  const char *text () const { return buffer_; }

 private:
  char *buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

inline constexpr size_t kGuidTextSize = 37;  // 36 characters and the terminator

}  // namespace format
