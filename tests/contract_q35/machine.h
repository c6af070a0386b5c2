// The host stand-in for the q35 machine below the SMM services (machine.cpp).
#pragma once
#include "Base.h"

namespace q35host {

// Maps the SMM pool (in TSEG) and the boot-services pool at their physical addresses; false when an
// address is taken.
bool MapPools ();
// Writes 8 bytes of a CPU's save-state map, at an offset from its SMBASE.
void SetSavedRegister (UINTN Cpu, UINT16 Offset, UINT64 Value);

}  // namespace q35host
