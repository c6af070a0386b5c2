// The cost of a driver's SMI handler in real SMM, single-stepped (StepCount.cpp).
#pragma once
#include "Base.h"

extern BOOLEAN gCountSteps;  // asked for at boot
// Reads the plan once the driver is in place (its image is what "driver instructions" means).
void ReadStepPlan (UINT64 DriverBase, UINT64 DriverSize);
struct STEP_COUNT {
  UINT32 Driver;  // instructions in the driver's image
  UINT32 All;     // every instruction between the two calls, the SMM core's services included
};
void StartStepCount ();
STEP_COUNT StopStepCount ();
