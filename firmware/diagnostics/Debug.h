// Debug messages and assertion reports, and the call-site tests that guard them.
// A failed test evaluates nothing of the call: the macros test first, then build the arguments.
#pragma once
#include "Base.h"

#define DEBUG_INFO  0x00000040U
#define DEBUG_ERROR 0x80000000U

BOOLEAN EFIAPI IsAssertEnabled ();
BOOLEAN EFIAPI IsPrintEnabled ();
BOOLEAN EFIAPI IsPrintLevelAllowed (UINTN ErrorLevel);
void EFIAPI DebugPrint (UINTN ErrorLevel, const CHAR8 *Format, ...);
void EFIAPI DebugAssert (const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
void EFIAPI ReportDebugMessage (UINTN ErrorLevel, const CHAR8 *Format, VA_LIST VaListMarker, void *BaseListMarker);
void EFIAPI RaiseBreakpoint ();
void EFIAPI DeadLoop ();

// The debug message record, the extended data of a debug status code. The pointers are valid only
// during the report: the listener formats the message before the report returns.
struct DEBUG_MESSAGE_RECORD {
  UINT32 ErrorLevel;
  UINT32 Reserved;
  const CHAR8 *Format;
  VA_LIST VaListMarker;  // the first argument after the format; the rest follow in 8-byte slots
  void *BaseListMarker;  // always null
};
static_assert (sizeof (DEBUG_MESSAGE_RECORD) == 32, "debug message record layout");

// The assertion record, the extended data of an error status code: line number at offset 20, then
// from offset 40 the module name in brackets, the file name and the expression text.
#define DEBUG_ASSERT_RECORD_SIZE 200U
#define DEBUG_ASSERT_LINE_OFFSET 20U
#define DEBUG_ASSERT_TEXT_OFFSET 40U

// Every source that asserts defines DEBUG_SOURCE_PATH, the path its reports name.

// Assertion with the exact expression text the report carries (a null pointer spelt "((void *) 0)").
#define ASSERT_TEXT(Condition, Text)                   \
  do {                                                 \
    if (IsAssertEnabled () && !(Condition)) {          \
      DebugAssert (DEBUG_SOURCE_PATH, __LINE__, Text); \
    }                                                  \
  } while (0)

#define ASSERT(Condition) ASSERT_TEXT (Condition, #Condition)

// The same assertion for a condition already computed without side effects: testing it first makes
// the same reports at the same moments, and calls IsAssertEnabled only when there is one to make.
#define ASSERT_HOLDS(Holds, Text)                      \
  do {                                                 \
    if (!(Holds) && IsAssertEnabled ()) {              \
      DebugAssert (DEBUG_SOURCE_PATH, __LINE__, Text); \
    }                                                  \
  } while (0)

// Status assertion: the message, then the report.
#define ASSERT_EFI_ERROR(StatusParameter)                                                \
  do {                                                                                   \
    if (IsAssertEnabled ()) {                                                            \
      EFI_STATUS AssertStatus_ = (StatusParameter);                                      \
      if (EFI_ERROR (AssertStatus_)) {                                                   \
        if (IsPrintEnabled () && IsPrintLevelAllowed (DEBUG_ERROR)) {                    \
          DebugPrint (DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", AssertStatus_); \
        }                                                                                \
        DebugAssert (DEBUG_SOURCE_PATH, __LINE__, "!EFI_ERROR (Status)");                \
      }                                                                                  \
    }                                                                                    \
  } while (0)

// Debug message: DEBUG ((Level, "format", args...)).
#define DEBUG_PRINT_GUARDED(Level, ...)                     \
  do {                                                      \
    if (IsPrintEnabled () && IsPrintLevelAllowed (Level)) { \
      DebugPrint (Level, __VA_ARGS__);                      \
    }                                                       \
  } while (0)
#define DEBUG(Expression) DEBUG_PRINT_GUARDED Expression
