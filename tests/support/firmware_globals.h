// Every module global of the native firmware library back to its load-time zero, as a freshly loaded
// image has them. Fixtures call this first, then set what their tests assume.
#pragma once

#include "config/FlashDeviceMap.h"
#include "config/Variable.h"
#include "diagnostics/DebugLevel.h"
#include "diagnostics/ReportStatusCode.h"
#include "entry/DriverEntry.h"
#include "hook/Int15Hook.h"
#include "services/CheckpointList.h"
#include "services/HobLib.h"
#include "services/MemoryAllocation.h"
#include "services/PcdAccess.h"
#include "services/ServiceTables.h"

inline void ResetFirmwareGlobals ()
{
  // Service tables and pool memory.
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gSmst = nullptr;
  mSmramRanges = nullptr;
  mSmramRangeCount = 0;
  // Image entry.
  mEntryExitStatus = 0;
  // Diagnostics and HOB lookup.
  mSmmReportStatusCode = nullptr;
  mSmmStatusCodeProtocol = nullptr;
  mStatusCodeReportDepth = 0;
  mDebugLevel = 0;
  mDebugLevelReady = FALSE;
  mDebugLevelDetermining = FALSE;
  mHobList = nullptr;
  // Configuration data.
  mPcdProtocol = nullptr;
  mPiPcdProtocol = nullptr;
  mSmmPiPcdProtocol = nullptr;
  mPcdInfoProtocol = nullptr;
  mPiPcdInfoProtocol = nullptr;
  mPcdSmst = nullptr;
  mPcdAddressChangeEvent = nullptr;
  mFlashMapAtRuntime = 0;
  mFlashMapExitBootServicesEvent = nullptr;
  mVariableSmst = nullptr;
  mSmmVariable = nullptr;
  mSmmVariableRegistration = nullptr;
  mVariableRuntimeServices = nullptr;
  mVariableExitBootServicesEvent = nullptr;
  mVariableAtRuntime = 0;
  mMapRegionAddress = 0;
  mMapRegionSize = 0;
  mMapVolumeDataAddress = 0;
  mCpList = nullptr;
  // The module's own logic.
  mHookParameter7 = 0;
  mHookParameter8 = 0;
  mSmmCpu = nullptr;
}
