// Assertion texts of any length, with or without text at all, are packed into the 200-byte record by
// the fitting rules: never a byte written or read past the texts or the record.
#include "fuzz_env.h"

#include <string>

#include "diagnostics/Debug.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::reset ();
  fuzz::Input in (data, size);
  uint8_t flags = in.u8 ();
  uint64_t line = in.u64 ();
  uint16_t fileLength = in.u16 () & 0x3FF;
  uint16_t textLength = in.u16 () & 0x3FF;
  auto fileBytes = in.bytes (fileLength);
  auto textBytes = in.bytes (textLength);
  // Zero-terminated texts in blocks of their exact size; an embedded zero ends a text early.
  fileBytes.push_back (0);
  textBytes.push_back (0);
  fuzz::Exact file (fileBytes), text (textBytes);
  const char *filePtr = (flags & 1) ? nullptr : (const char *)file.data ();
  const char *textPtr = (flags & 2) ? nullptr : (const char *)text.data ();

  DebugAssert (filePtr, line, textPtr);

  // The fitting rules, worked out independently: F and D count the closing zero, M is "[Tarvelo] ".
  std::string f = filePtr ? filePtr : "", d = textPtr ? textPtr : "";
  size_t M = 10, F = f.size () + 1, D = d.size () + 1;
  if (40 + M + F + D > 200) {
    M = 0;
    if (40 + F + D > 200) {
      if (40 + F < 200) {
        D = 160 - F;
      } else {
        F = 159;
        D = 1;
      }
    }
  }
  auto &reports = fuzz::env ().reports;
  FUZZ_CHECK (reports.size () == 1, "%zu reports for one assertion", reports.size ());
  const auto &r = reports[0];
  FUZZ_CHECK (r.type == 0x90000002U && r.value == 0x03050007U, "assertion reported as type 0x%x value 0x%x", r.type, r.value);
  FUZZ_CHECK (r.headerSize == 20 && r.size == 40 + M + F + D, "record size %u, expected %zu", r.size, 40 + M + F + D);
  uint32_t recordLine;
  std::memcpy (&recordLine, &r.data[20], 4);
  FUZZ_CHECK (recordLine == (uint32_t)line, "line %u in the record", recordLine);
  std::string expected = (M ? std::string ("[Tarvelo] ") : std::string ()) + f.substr (0, F - 1) + std::string (1, '\0') + d.substr (0, D - 1) + std::string (1, '\0');
  FUZZ_CHECK (std::memcmp (&r.data[40], expected.data (), expected.size ()) == 0, "the texts in the record are not the fitted texts");
  fuzz::checkClean ();
  return 0;
}
