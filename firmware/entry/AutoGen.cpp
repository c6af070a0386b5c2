// The module's generated start-up: the constructor and destructor tables, the entry runner and its exit.
#include "entry/DriverEntry.h"
#include "diagnostics/Debug.h"

// Drives the module's start-up and shut-down by walking two fixed tables and by running the module
// entry so that it can be left from any call depth. RunModuleEntryPoints saves its context with
// SetJump and passes the entry's result to ExitDriver, which records it and jumps back. The status
// travels in a global, so it survives the jump. Constructors have to run first, because the entry
// uses the service tables.
#define DEBUG_SOURCE_PATH "Tarvelo/Tarvelo/DEBUG/AutoGen"

// Library constructors and destructors, each defined by its own library.
EFI_STATUS EFIAPI BindSmmServicesTable (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI BindBootServicesTables (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI LoadSmramRanges (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI BindRuntimeServicesTable (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI PcdAccessConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI HobListConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI DebugLevelConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI PublishCheckpointList (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI FlashMapLibConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI VariableLibConstructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI VariableLibDestructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI FlashMapLibDestructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI PcdAccessDestructor (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI FreeSmramRanges (EFI_HANDLE, EFI_SYSTEM_TABLE *);
EFI_STATUS EFIAPI HookModuleEntryPoint (EFI_HANDLE, EFI_SYSTEM_TABLE *);

// Run from first to last, so an entry may rely only on those above it; moving one changes what is
// ready when it runs.
const LIBRARY_CONSTRUCTOR gLibraryConstructors[] = {
  BindSmmServicesTable,
  BindBootServicesTables,
  LoadSmramRanges,
  BindRuntimeServicesTable,
  PcdAccessConstructor,
  HobListConstructor,
  DebugLevelConstructor,
  PublishCheckpointList,
  FlashMapLibConstructor,
  VariableLibConstructor,
};
const UINTN gLibraryConstructorCount = sizeof (gLibraryConstructors) / sizeof (gLibraryConstructors[0]);

// Also run from first to last: the order is the reverse of the matching constructors, so a library
// is torn down before those set up ahead of it.
const LIBRARY_CONSTRUCTOR gLibraryDestructors[] = {
  VariableLibDestructor,
  FlashMapLibDestructor,
  PcdAccessDestructor,
  FreeSmramRanges,
};
const UINTN gLibraryDestructorCount = sizeof (gLibraryDestructors) / sizeof (gLibraryDestructors[0]);

EFI_STATUS mEntryExitStatus;
// Valid only while the RunModuleEntryPoints call that filled it is still active; a jump after that
// would land in a dead stack frame.
JUMP_BUFFER mEntryJumpBuffer;

void EFIAPI
RunLibraryConstructors (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  for (UINTN Index = 0; Index < gLibraryConstructorCount; Index++) {
    EFI_STATUS Status = gLibraryConstructors[Index](ImageHandle, SystemTable);
    // The status goes no further than this check: the function returns nothing, so callers can't
    // learn that a constructor failed.
    ASSERT_EFI_ERROR (Status);
  }
}

void EFIAPI
RunLibraryDestructors (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  for (UINTN Index = 0; Index < gLibraryDestructorCount; Index++) {
    EFI_STATUS Status = gLibraryDestructors[Index](ImageHandle, SystemTable);
    ASSERT_EFI_ERROR (Status);
  }
}

EFI_STATUS EFIAPI
RunModuleEntryPoints (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  // Starting from an error lets ExitDriver record whatever comes first, success or failure.
  mEntryExitStatus = EFI_LOAD_ERROR;
  if (SetJump (&mEntryJumpBuffer) == 0) {
    // Doesn't come back here: ExitDriver makes SetJump return a second time with a nonzero value,
    // which skips this branch.
    ExitDriver (HookModuleEntryPoint (ImageHandle, SystemTable));
  }
  return mEntryExitStatus;
}

void EFIAPI
ExitDriver (EFI_STATUS Status)
{
  // A success once recorded is never replaced by an error.
  if (!EFI_ERROR (Status) || EFI_ERROR (mEntryExitStatus)) {
    mEntryExitStatus = Status;
  }
  // The value must not be 0, or RunModuleEntryPoints would take the second return for the first
  // and enter the module again.
  LongJump (&mEntryJumpBuffer, (UINTN)-1);
}
