// Text written into a caller's fixed buffer, truncated to fit and always terminated: the words of the
// format readers' refusals, GUIDs and numbers, without a C library (the q35 SMM core has none).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "Base.h"

namespace format {

// The forms of a call's output words, as both call logs write them after "->" (the simulator's
// records, sim/core/call_outputs.h, and the q35 machine's, testbed/q35/smm/CallLog.h).
enum class OutputForm : uint8_t { Hex,      // "size=0xe6", at least `digits` lower-case digits
                                  Digest,   // "data=fnv1a:0a809b49": the FNV-1a of the bytes
                                  Boolean,  // "InSmram=TRUE"
                                  Word,     // "AX=0000": four upper-case digits
                                  Bit };    // "CF=1"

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
  // One output word, "name=value" (OutputForm); digits for Hex only.
  TextSink &output (const char *name, OutputForm form, uint64_t value, int digits = 1);
  size_t length () const { return length_; }
  const char *text () const { return buffer_; }

 private:
  char *buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

inline constexpr size_t kGuidTextSize = 37;  // 36 characters and the terminator

}  // namespace format
