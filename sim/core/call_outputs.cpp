/*
 * Turns what a finished call handed back into the words its record keeps. The small formatters
 * each build one word, and variableOutputs joins them according to the status. registerOutputs
 * formats its own, since registers print in bare upper-case hex.
 */
#include "sim/core/call_outputs.h"

#include "format/digest.h"
#include "sim/core/text.h"

namespace sim {

std::string
outputValue (std::string_view name, uint64_t value, int digits)
{
  // The precision bounds the name, as a string_view need not end in a null. digits is a minimum
  // width: 0xc1 with 8 gives 0x000000c1, with 1 gives 0xc1.
  return format ("%.*s=0x%0*llx", (int)name.size (), name.data (), digits, (unsigned long long)value);
}

std::string
outputDigest (std::string_view name, const void *data, size_t size)
{
  return format ("%.*s=fnv1a:%08x", (int)name.size (), name.data (), ::format::fnv1a32 (static_cast<const uint8_t *> (data), size));
}

std::string
outputBoolean (std::string_view name, bool value)
{
  return std::string (name) + (value ? "=TRUE" : "=FALSE");
}

std::vector<std::string>
registerOutputs (const EFI_IA32_REGISTER_SET &regs)
{
  const EFI_WORD_REGS &x = regs.X;
  std::vector<std::string> out;
  const struct {
    const char *name;
    uint16_t value;
  } words[] = { { "AX", x.AX }, { "BX", x.BX }, { "CX", x.CX }, { "DX", x.DX }, { "SI", x.SI }, { "DI", x.DI }, { "BP", x.BP }, { "DS", x.DS }, { "ES", x.ES }, { "FS", x.FS }, { "GS", x.GS } };
  for (const auto &word : words) {
    out.push_back (format ("%s=%04X", word.name, word.value));
  }
  out.push_back ((x.Flags & EFI_FLAGS_CARRY) != 0 ? "CF=1" : "CF=0");
  return out;
}

std::vector<std::string>
variableOutputs (EFI_STATUS status, const UINT32 *attributes, const UINTN *size, const void *data)
{
  // Here only *size is read, never data. size must not be null on this path or on success.
  if (status == EFI_BUFFER_TOO_SMALL) {
    return { outputValue ("size", *size) };
  }
  if (status != EFI_SUCCESS) {
    return {};
  }
  std::vector<std::string> out = { outputValue ("size", *size), outputDigest ("data", data, *size) };
  if (attributes != nullptr) {
    out.push_back (outputValue ("attributes", *attributes));
  }
  return out;
}

}  // namespace sim
