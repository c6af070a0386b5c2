#include "format/text.h"

namespace format {

TextSink::TextSink (char *buffer, size_t capacity) : buffer_ (buffer), capacity_ (capacity)
{
  if (capacity_ != 0) {
    buffer_[0] = 0;
  }
}

TextSink &
TextSink::put (char c)
{
  if (length_ + 1 < capacity_) {
    buffer_[length_++] = c;
    buffer_[length_] = 0;
  }
  return *this;
}

TextSink &
TextSink::put (const char *text)
{
  while (*text != 0) {
    put (*text++);
  }
  return *this;
}

TextSink &
TextSink::hex (uint64_t value, int digits, bool lower)
{
  int count = 1;
  while (count < 16 && (value >> (4 * count)) != 0) {
    count++;
  }
  for (int i = count < digits ? digits : count; i > 0; i--) {
    put ((lower ? "0123456789abcdef" : "0123456789ABCDEF")[i > 16 ? 0 : (value >> (4 * (i - 1))) & 0xF]);
  }
  return *this;
}

TextSink &
TextSink::decimal (uint64_t value)
{
  char digits[20];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    put (digits[--count]);
  }
  return *this;
}

TextSink &
TextSink::output (const char *name, OutputForm form, uint64_t value, int digits)
{
  put (name).put ('=');
  switch (form) {
    case OutputForm::Hex: return put ("0x").hex (value, digits, true);
    case OutputForm::Digest: return put ("fnv1a:").hex (value, 8, true);
    case OutputForm::Boolean: return put (value != 0 ? "TRUE" : "FALSE");
    case OutputForm::Word: return hex (value, 4);
    case OutputForm::Bit: return put (value != 0 ? '1' : '0');
  }
  return *this;
}

TextSink &
TextSink::guid (const EFI_GUID &g)
{
  hex (g.Data1, 8).put ('-').hex (g.Data2, 4).put ('-').hex (g.Data3, 4).put ('-');
  for (int i = 0; i < 8; i++) {
    hex (g.Data4[i], 2);
    if (i == 1) {
      put ('-');
    }
  }
  return *this;
}

}  // namespace format
