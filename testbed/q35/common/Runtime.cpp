// The routines the compiler may call for struct copies and initialisations.
#include "Base.h"

// Copies, fills and compares memory byte by byte; the copy runs forward with one repeated string
// instruction, which advances its registers, so D moves while Destination stays for the return
// value.
extern "C" void *
memcpy (void *Destination, const void *Source, UINTN Size)
{
  void *D = Destination;
  __asm__ volatile("rep movsb"
                   : "+D"(D), "+S"(Source), "+c"(Size)
                   :
                   : "memory");
  return Destination;
}

extern "C" void *
memset (void *Destination, int Value, UINTN Size)
{
  void *D = Destination;
  __asm__ volatile("rep stosb"
                   : "+D"(D), "+c"(Size)
                   : "a"(Value)
                   : "memory");
  return Destination;
}

extern "C" int
memcmp (const void *A, const void *B, UINTN Size)
{
  // Unsigned bytes make 0x80 sort above 0x7F.
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  for (UINTN I = 0; I < Size; I++) {
    if (X[I] != Y[I]) {
      return X[I] < Y[I] ? -1 : 1;
    }
  }
  return 0;
}
