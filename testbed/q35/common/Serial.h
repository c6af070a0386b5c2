// COM1 output and a small printf (%s %c %d %u %x %X %p %%, flags '0' '-', width, 'l').
#pragma once
#include "Base.h"

void SerialInit ();
void SerialWrite (const CHAR8 *Text, UINTN Length);
void Print (const CHAR8 *Format, ...) __attribute__ ((format (printf, 1, 2)));

// Formats into Buffer (always terminated); returns the length written.
UINTN FormatString (CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, __builtin_va_list Args);
UINTN SPrint (CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) __attribute__ ((format (printf, 3, 4)));
