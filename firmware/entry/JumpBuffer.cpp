// Checks shared by SetJump and LongJump; the register work is in JumpBuffer.x64.asm.
#include "entry/DriverEntry.h"
#include "diagnostics/Debug.h"

// Guards both directions of a jump: LongJump repeats these buffer checks, then tests its value
// before the registers are replaced.
extern "C" void EFIAPI
ValidateJumpBuffer (JUMP_BUFFER *JumpBuffer)
{
#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseLib/SetJump"
  ASSERT_TEXT (JumpBuffer != nullptr, "JumpBuffer != ((void *) 0)");
  // The low three address bits must be clear: 0x1008 passes, 0x100C leaves 4 and fails.
  ASSERT_TEXT (((UINTN)JumpBuffer & (8 - 1)) == 0, "((UINTN)JumpBuffer & (8 - 1)) == 0");
#undef DEBUG_SOURCE_PATH
}

extern "C" void EFIAPI
LongJump (JUMP_BUFFER *JumpBuffer, UINTN Value)
{
#define DEBUG_SOURCE_PATH "MdePkg/Library/BaseLib/LongJump"
  ValidateJumpBuffer (JumpBuffer);
  ASSERT_TEXT (Value != 0, "Value != 0");
  RestoreJumpContext (JumpBuffer, Value);
#undef DEBUG_SOURCE_PATH
}
