// The boot side's own copy of the format layer's volume walker, for the firmware volume protocol: the
// same sources compiled into the .boot sections under the namespace bootformat, so that boot-side
// code never calls into TSEG (the SMM core's copy there serves the SMM core).
#include "Guids.h"
#include "PiFirmwareVolume.h"

#pragma clang section bss = ".boot.bss" data = ".boot.data" rodata = ".boot.rodata" text = ".boot.text"

#define format bootformat
#include "format/text.cpp"
#include "format/volume.cpp"
