#include "sim/core/call_outputs.h"

#include "format/digest.h"

namespace sim {

std::string
CallOutput::text () const
{
  char text[96];  // a literal name and at most 16 digits
  return format::TextSink (text, sizeof text).output (name, form, value, digits).text ();
}

CallOutputs::CallOutputs (const CallOutputs &other) : more_ (other.more_), size_ (other.size_)
{
  std::memcpy (inline_, other.inline_, sizeof inline_);
  if (other.words_) {
    words_ = std::make_unique<std::vector<std::string>> (*other.words_);
  }
}

CallOutputs &
CallOutputs::operator= (const CallOutputs &other)
{
  if (this != &other) {
    *this = CallOutputs (other);
  }
  return *this;
}

const std::vector<std::string> &
CallOutputs::words () const
{
  if (!words_) {
    words_ = std::make_unique<std::vector<std::string>> ();
    std::vector<std::string> &w = *words_;
    w.reserve (size_);
    for (size_t i = 0; i < size_; i++) {
      w.push_back (at (i).text ());
    }
  }
  return *words_;
}

bool
CallOutputs::operator== (const CallOutputs &other) const
{
  if (size_ != other.size_) {
    return false;
  }
  for (size_t i = 0; i < size_; i++) {
    if (!(at (i) == other.at (i))) {
      return false;
    }
  }
  return true;
}

CallOutput
outputDigest (const char *name, const void *data, size_t size)
{
  return { name, ::format::fnv1a32 (static_cast<const uint8_t *> (data), size), CallOutput::Form::Digest, 8 };
}

CallOutput
outputBoolean (const char *name, bool value)
{
  return { name, value ? 1u : 0u, CallOutput::Form::Boolean, 1 };
}

CallOutputs
registerOutputs (const EFI_IA32_REGISTER_SET &regs)
{
  const EFI_WORD_REGS &x = regs.X;
  CallOutputs out;
  const struct {
    const char *name;
    uint16_t value;
  } words[] = { { "AX", x.AX }, { "BX", x.BX }, { "CX", x.CX }, { "DX", x.DX }, { "SI", x.SI }, { "DI", x.DI }, { "BP", x.BP }, { "DS", x.DS }, { "ES", x.ES }, { "FS", x.FS }, { "GS", x.GS } };
  for (const auto &word : words) {
    out.push_back ({ word.name, word.value, CallOutput::Form::Word, 4 });
  }
  out.push_back ({ "CF", (x.Flags & EFI_FLAGS_CARRY) != 0 ? 1u : 0u, CallOutput::Form::Bit, 1 });
  return out;
}

CallOutputs
variableOutputs (EFI_STATUS status, const UINT32 *attributes, const UINTN *size, const void *data)
{
  if (status == EFI_BUFFER_TOO_SMALL) {
    return { outputValue ("size", *size) };
  }
  if (status != EFI_SUCCESS) {
    return {};
  }
  CallOutputs out = { outputValue ("size", *size), outputDigest ("data", data, *size) };
  if (attributes != nullptr) {
    out.push_back (outputValue ("attributes", *attributes));
  }
  return out;
}

}  // namespace sim
