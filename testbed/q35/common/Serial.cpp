// COM1 at 0x3F8, polled.
#include "common/Serial.h"
#include "common/Io.h"

// Sends text to a serial port by polling and formats printf-style text into a bounded buffer.
// Formatting walks the format string once and hands each character to a Sink, which stores what
// fits and counts the rest too; numbers go through PutNumber for sign and padding. SerialInit has
// to run before the first Print, which cuts its line at 255 characters.
#define COM1 0x3F8

void
SerialInit ()
{
  OutByte (COM1 + 1, 0x00);  // no interrupts
  OutByte (COM1 + 3, 0x80);  // divisor latch
  OutByte (COM1 + 0, 0x01);  // 115200 baud
  OutByte (COM1 + 1, 0x00);
  // Also clears the latch bit, so that offset 0 is the data port again and no longer the divisor.
  OutByte (COM1 + 3, 0x03);  // 8N1
  OutByte (COM1 + 2, 0xC7);
}

void
SerialWrite (const CHAR8 *Text, UINTN Length)
{
  for (UINTN I = 0; I < Length; I++) {
    // Bit 5 of the line status says the transmitter can take a byte; writing earlier would lose
    // one.
    while ((InByte (COM1 + 5) & 0x20) == 0) {
    }
    OutByte (COM1, (UINT8)Text[I]);
  }
}

namespace {

struct Sink {
  CHAR8 *Buffer;
  UINTN Size;
  UINTN Length;
  void Put (CHAR8 C)
  {
    // One byte stays free for the terminator: with Size 8, indexes 0 to 6 are stored.
    if (Length + 1 < Size) {
      Buffer[Length] = C;
    }
    Length++;
  }
};

void
PutNumber (Sink &Out, UINT64 Value, unsigned Base, bool Upper, bool Negative, unsigned Width, bool Zero, bool Left)
{
  // The largest 64-bit value needs 20 decimal digits; they are collected lowest first and put out
  // backwards.
  CHAR8 Digits[24];
  unsigned N = 0;
  do {
    unsigned D = (unsigned)(Value % Base);
    Digits[N++] = (CHAR8)(D < 10 ? '0' + D : (Upper ? 'A' : 'a') + D - 10);
    Value /= Base;
  } while (Value != 0);
  unsigned Length = N + (Negative ? 1 : 0);
  // The sign goes before zeros but after spaces: -42 in width 5 gives "-0042" or "  -42".
  if (Negative && Zero) {
    Out.Put ('-');
  }
  for (; !Left && Width > Length; Width--) {
    Out.Put (Zero ? '0' : ' ');
  }
  if (Negative && !Zero) {
    Out.Put ('-');
  }
  while (N > 0) {
    Out.Put (Digits[--N]);
  }
  for (; Left && Width > Length; Width--) {
    Out.Put (' ');
  }
}

}  // namespace

UINTN
FormatString (CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, __builtin_va_list Args)
{
  Sink Out{ Buffer, Size, 0 };
  for (const CHAR8 *P = Format; *P != 0; P++) {
    if (*P != '%') {
      Out.Put (*P);
      continue;
    }
    P++;
    bool Zero = false, Left = false;
    for (; *P == '0' || *P == '-'; P++) {
      Zero |= *P == '0';
      Left |= *P == '-';
    }
    unsigned Width = 0;
    for (; *P >= '0' && *P <= '9'; P++) {
      Width = Width * 10 + (unsigned)(*P - '0');
    }
    bool Long = false;
    for (; *P == 'l'; P++) {
      Long = true;
    }
    switch (*P) {
      case 's': {
        const CHAR8 *S = __builtin_va_arg(Args, const CHAR8 *);
        UINTN L = 0;
        for (; S[L] != 0; L++) {
        }
        for (; !Left && Width > L; Width--) Out.Put (' ');
        for (UINTN I = 0; I < L; I++) Out.Put (S[I]);
        for (; Left && Width > L; Width--) Out.Put (' ');
        break;
      }
      case 'c':
        Out.Put ((CHAR8) __builtin_va_arg(Args, int));
        break;
      case 'd': {
        INT64 V = Long ? __builtin_va_arg(Args, INT64) : __builtin_va_arg(Args, int);
        PutNumber (Out, V < 0 ? (UINT64)-V : (UINT64)V, 10, false, V < 0, Width, Zero, Left);
        break;
      }
      case 'u':
        PutNumber (Out, Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, unsigned), 10, false, false, Width, Zero, Left);
        break;
      case 'x':
      case 'X':
        PutNumber (Out, Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, unsigned), 16, *P == 'X', false, Width, Zero, Left);
        break;
      case 'p':
        // The prefix is not counted in Width, which pads the digits alone.
        Out.Put ('0');
        Out.Put ('x');
        PutNumber (Out, (UINT64) __builtin_va_arg(Args, void *), 16, false, false, Width, Zero, Left);
        break;
      case 0:
        // The format ended inside a conversion: step back so that the loop's increment lands on
        // the terminator, not past it.
        P--;
        break;
      default:
        Out.Put (*P);
        break;
    }
  }
  if (Size != 0) {
    Buffer[Out.Length < Size ? Out.Length : Size - 1] = 0;
  }
  return Out.Length < Size ? Out.Length : (Size == 0 ? 0 : Size - 1);
}

UINTN
SPrint (CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...)
{
  __builtin_va_list Args;
  __builtin_va_start (Args, Format);
  UINTN Length = FormatString (Buffer, Size, Format, Args);
  __builtin_va_end (Args);
  return Length;
}

void
Print (const CHAR8 *Format, ...)
{
  CHAR8 Line[256];
  __builtin_va_list Args;
  __builtin_va_start (Args, Format);
  UINTN Length = FormatString (Line, sizeof (Line), Format, Args);
  __builtin_va_end (Args);
  SerialWrite (Line, Length);
}
