// The cost of a driver's SMI handler in real SMM. With counting asked for (fw_cfg
// opt/tarvelo/count-steps, run.sh --count-steps) each handler runs with TF set: a #DB trap follows
// every instruction, and StepTrap (StepCount.asm) counts them, and those in the driver's image. The
// instructions of the counting itself (from setting TF to clearing it with nothing between) are
// measured once and taken off the total.
#include "smm/StepCount.h"

#include "common/Exceptions.h"
#include "common/FwCfg.h"

extern "C" void StepTrap ();
extern "C" UINT64 gStepDriverBase, gStepDriverSize, gStepLastRip, gStepAll, gStepDriver;

BOOLEAN gCountSteps;

namespace {

UINT64 mOverhead;

void
StartTrace ()
{
  SetExceptionHandler (1, StepTrap);
  gStepLastRip = 0;
  gStepAll = 0;
  gStepDriver = 0;
  __asm__ volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq"
                   :
                   :
                   : "memory", "cc");
}

void
StopTrace ()
{
  __asm__ volatile("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq"
                   :
                   :
                   : "memory", "cc");
  SetExceptionHandler (1, nullptr);
}

}  // namespace

void
ReadStepPlan (UINT64 DriverBase, UINT64 DriverSize)
{
  CHAR8 Text[4] = {};
  gCountSteps = FwCfgReadFile ("opt/tarvelo/count-steps", Text, sizeof (Text) - 1) != 0 && Text[0] == '1';
  gStepDriverBase = DriverBase;
  gStepDriverSize = DriverSize;
  if (gCountSteps) {
    StartTrace ();
    StopTrace ();
    mOverhead = gStepAll;
  }
}

void
StartStepCount ()
{
  StartTrace ();
}

STEP_COUNT
StopStepCount ()
{
  StopTrace ();
  UINT64 All = gStepAll > mOverhead ? gStepAll - mOverhead : 0;
  return { (UINT32)gStepDriver, (UINT32)All };
}
