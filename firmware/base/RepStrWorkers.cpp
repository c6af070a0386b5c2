// Copy, zero and compare workers on the processor's repeated string instructions. They test nothing:
// the wrappers have checked the arguments and always pass a count of at least 1.
#include "base/BaseLib.h"

void *EFIAPI
InternalCopyBytes (void *Destination, const void *Source, UINTN Count)
{
  UINTN DestinationAddress = (UINTN)Destination;
  UINTN SourceAddress = (UINTN)Source;

  if (SourceAddress < DestinationAddress && SourceAddress + Count - 1 >= DestinationAddress) {
    // The destination overlaps the source from above: copy from the last byte down, so every source
    // byte is read before the copy overwrites it. The direction flag goes back to forward at once.
    void *LastDestination = (UINT8 *)Destination + Count - 1;
    const void *LastSource = (const UINT8 *)Source + Count - 1;
    __asm__ volatile(
        "std\n\t"
        "rep movsb\n\t"
        "cld"
        : "+D"(LastDestination), "+S"(LastSource), "+c"(Count)
        :
        : "memory", "cc");
    return Destination;
  }

  void *Cursor = Destination;
  UINTN Words = Count >> 3;
  UINTN Rest = Count & 7;
  __asm__ volatile("rep movsq"
                   : "+D"(Cursor), "+S"(Source), "+c"(Words)
                   :
                   : "memory");
  // A rep with a zero count still pays the instruction's start-up; most copies here are whole words.
  if (Rest != 0) {
    __asm__ volatile("rep movsb"
                     : "+D"(Cursor), "+S"(Source), "+c"(Rest)
                     :
                     : "memory");
  }
  return Destination;
}

void *EFIAPI
InternalZeroBytes (void *Buffer, UINTN Count)
{
  void *Cursor = Buffer;
  UINTN Words = Count >> 3;
  UINTN Rest = Count & 7;
  __asm__ volatile("rep stosq"
                   : "+D"(Cursor), "+c"(Words)
                   : "a"(0ULL)
                   : "memory");
  if (Rest != 0) {
    __asm__ volatile("rep stosb"
                     : "+D"(Cursor), "+c"(Rest)
                     : "a"(0ULL)
                     : "memory");
  }
  return Buffer;
}

INTN EFIAPI
InternalCompareBytes (const void *Destination, const void *Source, UINTN Count)
{
  // repe cmpsb stops after the first differing pair (or after Count equal pairs); both pointers then
  // sit one past the last pair compared.
  const UINT8 *DestinationCursor = (const UINT8 *)Destination;
  const UINT8 *SourceCursor = (const UINT8 *)Source;
  __asm__ volatile("repe cmpsb"
                   : "+D"(DestinationCursor), "+S"(SourceCursor), "+c"(Count)
                   :
                   : "memory", "cc");
  return (INTN)DestinationCursor[-1] - (INTN)SourceCursor[-1];
}
