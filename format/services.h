// The contract of every service the driver may call, one row each, read by both platforms: the
// simulator's registry and thunks (sim/core/services.h), the q35 machine's SMM core and boot side
// (testbed/q35: Q35_CALL takes a row's id) and, through `tarvelo-sim --services --json`, the
// differential that sets their two call logs side by side (testbed/q35/differential.py).
// Header only, freestanding.
//
// X (id, "log name", environment, simulated, logged arguments, outputs):
//   environment  where the service's code lives: Smm inside SMRAM; Boot, Runtime and Legacy (CSM)
//                outside it, so that SMM code entering one during an SMI or after the lock is a callout
//   simulated    the simulator implements it; otherwise calling it traps there (EFI_UNSUPPORTED)
//   logged       logs (i, ...): the arguments that decide the answer, as positions in the service's
//                argument list (the simulator's thunk passes them in that order), which both call
//                logs write in that order; unlogged: the q35 machine does not provide the service
//   outputs      after which results the service writes the outputs its caller acts on
//                (" -> name=value ..."): None, OnSuccess, OnSuccessOrTooSmall (EFI_SUCCESS or
//                EFI_BUFFER_TOO_SMALL), Always (a real-mode call: TRUE and FALSE alike)
//
// The gBS, gRT and gSmst rows stand in table order, so that the tables' traps are filled from here.
#pragma once
#include "Base.h"

namespace format {

enum class ServiceEnvironment : UINT8 { Smm,
                                        Boot,
                                        Runtime,
                                        Legacy };

enum class ServiceOutputs : UINT8 { None,
                                    OnSuccess,
                                    OnSuccessOrTooSmall,
                                    Always };

// The logged arguments of a service: a bit per position.
struct ServiceArgs {
  UINT16 Positions;
  BOOLEAN Logged;
  constexpr UINTN count () const
  {
    UINTN N = 0;
    for (UINT16 P = Positions; P != 0; P &= (UINT16)(P - 1)) {
      N++;
    }
    return N;
  }
  constexpr BOOLEAN has (UINTN Position) const { return Position < 16 && (Positions >> Position & 1) != 0; }
};
constexpr ServiceArgs
logs (auto... Positions)
{
  return { (UINT16)(0u | ... | (1u << Positions)), TRUE };
}
inline constexpr ServiceArgs unlogged = { 0, FALSE };

// clang-format off
#define FORMAT_BOOT_SERVICES(X) \
  X (BsRaiseTpl, "gBS->RaiseTPL", Boot, true, unlogged, None) \
  X (BsRestoreTpl, "gBS->RestoreTPL", Boot, true, unlogged, None) \
  X (BsAllocatePages, "gBS->AllocatePages", Boot, false, unlogged, None) \
  X (BsFreePages, "gBS->FreePages", Boot, false, unlogged, None) \
  X (BsGetMemoryMap, "gBS->GetMemoryMap", Boot, false, unlogged, None) \
  X (BsAllocatePool, "gBS->AllocatePool", Boot, true, logs (0, 1), None) \
  X (BsFreePool, "gBS->FreePool", Boot, true, logs (), None) \
  X (BsCreateEvent, "gBS->CreateEvent", Boot, true, logs (0, 1), None) \
  X (BsSetTimer, "gBS->SetTimer", Boot, false, unlogged, None) \
  X (BsWaitForEvent, "gBS->WaitForEvent", Boot, false, unlogged, None) \
  X (BsSignalEvent, "gBS->SignalEvent", Boot, true, logs (), None) \
  X (BsCloseEvent, "gBS->CloseEvent", Boot, true, logs (), None) \
  X (BsCheckEvent, "gBS->CheckEvent", Boot, false, unlogged, None) \
  X (BsInstallProtocolInterface, "gBS->InstallProtocolInterface", Boot, true, logs (1, 2), None) \
  X (BsReinstallProtocolInterface, "gBS->ReinstallProtocolInterface", Boot, false, unlogged, None) \
  X (BsUninstallProtocolInterface, "gBS->UninstallProtocolInterface", Boot, true, logs (1), None) \
  X (BsHandleProtocol, "gBS->HandleProtocol", Boot, true, logs (1), None) \
  X (BsReserved, "gBS->Reserved", Boot, false, unlogged, None) \
  X (BsRegisterProtocolNotify, "gBS->RegisterProtocolNotify", Boot, false, unlogged, None) \
  X (BsLocateHandle, "gBS->LocateHandle", Boot, false, unlogged, None) \
  X (BsLocateDevicePath, "gBS->LocateDevicePath", Boot, false, unlogged, None) \
  X (BsInstallConfigurationTable, "gBS->InstallConfigurationTable", Boot, true, unlogged, None) \
  X (BsLoadImage, "gBS->LoadImage", Boot, false, unlogged, None) \
  X (BsStartImage, "gBS->StartImage", Boot, false, unlogged, None) \
  X (BsExit, "gBS->Exit", Boot, false, unlogged, None) \
  X (BsUnloadImage, "gBS->UnloadImage", Boot, false, unlogged, None) \
  X (BsExitBootServices, "gBS->ExitBootServices", Boot, true, unlogged, None) \
  X (BsGetNextMonotonicCount, "gBS->GetNextMonotonicCount", Boot, false, unlogged, None) \
  X (BsStall, "gBS->Stall", Boot, true, unlogged, None) \
  X (BsSetWatchdogTimer, "gBS->SetWatchdogTimer", Boot, false, unlogged, None) \
  X (BsConnectController, "gBS->ConnectController", Boot, false, unlogged, None) \
  X (BsDisconnectController, "gBS->DisconnectController", Boot, false, unlogged, None) \
  X (BsOpenProtocol, "gBS->OpenProtocol", Boot, false, unlogged, None) \
  X (BsCloseProtocol, "gBS->CloseProtocol", Boot, false, unlogged, None) \
  X (BsOpenProtocolInformation, "gBS->OpenProtocolInformation", Boot, false, unlogged, None) \
  X (BsProtocolsPerHandle, "gBS->ProtocolsPerHandle", Boot, false, unlogged, None) \
  X (BsLocateHandleBuffer, "gBS->LocateHandleBuffer", Boot, false, unlogged, None) \
  X (BsLocateProtocol, "gBS->LocateProtocol", Boot, true, logs (0), None) \
  X (BsInstallMultipleProtocolInterfaces, "gBS->InstallMultipleProtocolInterfaces", Boot, false, unlogged, None) \
  X (BsUninstallMultipleProtocolInterfaces, "gBS->UninstallMultipleProtocolInterfaces", Boot, false, unlogged, None) \
  X (BsCalculateCrc32, "gBS->CalculateCrc32", Boot, false, unlogged, None) \
  X (BsCopyMem, "gBS->CopyMem", Boot, false, unlogged, None) \
  X (BsSetMem, "gBS->SetMem", Boot, false, unlogged, None) \
  X (BsCreateEventEx, "gBS->CreateEventEx", Boot, true, logs (0, 1, 4), None)

#define FORMAT_RUNTIME_SERVICES(X) \
  X (RtGetTime, "gRT->GetTime", Runtime, false, unlogged, None) \
  X (RtSetTime, "gRT->SetTime", Runtime, false, unlogged, None) \
  X (RtGetWakeupTime, "gRT->GetWakeupTime", Runtime, false, unlogged, None) \
  X (RtSetWakeupTime, "gRT->SetWakeupTime", Runtime, false, unlogged, None) \
  X (RtSetVirtualAddressMap, "gRT->SetVirtualAddressMap", Runtime, false, unlogged, None) \
  X (RtConvertPointer, "gRT->ConvertPointer", Runtime, true, logs (0), None) \
  X (RtGetVariable, "gRT->GetVariable", Runtime, true, logs (0, 1), OnSuccessOrTooSmall) \
  X (RtGetNextVariableName, "gRT->GetNextVariableName", Runtime, false, unlogged, None) \
  X (RtSetVariable, "gRT->SetVariable", Runtime, false, unlogged, None) \
  X (RtGetNextHighMonotonicCount, "gRT->GetNextHighMonotonicCount", Runtime, false, unlogged, None) \
  X (RtResetSystem, "gRT->ResetSystem", Runtime, false, unlogged, None) \
  X (RtUpdateCapsule, "gRT->UpdateCapsule", Runtime, false, unlogged, None) \
  X (RtQueryCapsuleCapabilities, "gRT->QueryCapsuleCapabilities", Runtime, false, unlogged, None) \
  X (RtQueryVariableInfo, "gRT->QueryVariableInfo", Runtime, false, unlogged, None)

#define FORMAT_SMM_SERVICES(X) \
  X (SmstSmmInstallConfigurationTable, "gSmst->SmmInstallConfigurationTable", Smm, true, unlogged, None) \
  X (SmstSmmIoMemRead, "gSmst->SmmIo.Mem.Read", Smm, false, unlogged, None) \
  X (SmstSmmIoMemWrite, "gSmst->SmmIo.Mem.Write", Smm, false, unlogged, None) \
  X (SmstSmmIoIoRead, "gSmst->SmmIo.Io.Read", Smm, false, unlogged, None) \
  X (SmstSmmIoIoWrite, "gSmst->SmmIo.Io.Write", Smm, false, unlogged, None) \
  X (SmstSmmAllocatePool, "gSmst->SmmAllocatePool", Smm, true, logs (0, 1), None) \
  X (SmstSmmFreePool, "gSmst->SmmFreePool", Smm, true, logs (), None) \
  X (SmstSmmAllocatePages, "gSmst->SmmAllocatePages", Smm, false, unlogged, None) \
  X (SmstSmmFreePages, "gSmst->SmmFreePages", Smm, false, unlogged, None) \
  X (SmstSmmStartupThisAp, "gSmst->SmmStartupThisAp", Smm, false, unlogged, None) \
  X (SmstSmmInstallProtocolInterface, "gSmst->SmmInstallProtocolInterface", Smm, true, logs (1, 2), None) \
  X (SmstSmmUninstallProtocolInterface, "gSmst->SmmUninstallProtocolInterface", Smm, true, unlogged, None) \
  X (SmstSmmHandleProtocol, "gSmst->SmmHandleProtocol", Smm, true, logs (1), None) \
  X (SmstSmmRegisterProtocolNotify, "gSmst->SmmRegisterProtocolNotify", Smm, true, logs (0), None) \
  X (SmstSmmLocateHandle, "gSmst->SmmLocateHandle", Smm, false, unlogged, None) \
  X (SmstSmmLocateProtocol, "gSmst->SmmLocateProtocol", Smm, true, logs (0), None) \
  X (SmstSmiManage, "gSmst->SmiManage", Smm, false, unlogged, None) \
  X (SmstSmiHandlerRegister, "gSmst->SmiHandlerRegister", Smm, false, unlogged, None) \
  X (SmstSmiHandlerUnRegister, "gSmst->SmiHandlerUnRegister", Smm, false, unlogged, None)

#define FORMAT_PROTOCOL_SERVICES(X) \
  X (SmmBase2InSmm, "SmmBase2->InSmm", Boot, true, logs (), OnSuccess) \
  X (SmmBase2GetSmstLocation, "SmmBase2->GetSmstLocation", Boot, true, logs (), None) \
  X (SmmAccess2Open, "SmmAccess2->Open", Boot, false, unlogged, None) \
  X (SmmAccess2Close, "SmmAccess2->Close", Boot, false, unlogged, None) \
  X (SmmAccess2Lock, "SmmAccess2->Lock", Boot, false, unlogged, None) \
  X (SmmAccess2GetCapabilities, "SmmAccess2->GetCapabilities", Boot, true, logs (1), OnSuccessOrTooSmall) \
  X (SwDispatch2Register, "SwDispatch2->Register", Smm, true, logs (1), None) \
  X (SwDispatch2UnRegister, "SwDispatch2->UnRegister", Smm, true, logs (), None) \
  X (SmmCpuReadSaveState, "SmmCpu->ReadSaveState", Smm, true, logs (0, 1, 2), OnSuccess) \
  X (SmmCpuWriteSaveState, "SmmCpu->WriteSaveState", Smm, true, logs (0, 1, 2), None) \
  X (SmmStatusCodeReportStatusCode, "SmmStatusCode->ReportStatusCode", Smm, true, logs (1, 2, 3, 4), None) \
  X (StatusCodeReportStatusCode, "StatusCode->ReportStatusCode", Runtime, true, logs (0, 1, 2, 3), None) \
  X (SmmVariableSmmGetVariable, "SmmVariable->SmmGetVariable", Smm, true, logs (0, 1), OnSuccessOrTooSmall) \
  X (SmmVariableSmmGetNextVariableName, "SmmVariable->SmmGetNextVariableName", Smm, false, unlogged, None) \
  X (SmmVariableSmmSetVariable, "SmmVariable->SmmSetVariable", Smm, false, unlogged, None) \
  X (SmmVariableSmmQueryVariableInfo, "SmmVariable->SmmQueryVariableInfo", Smm, false, unlogged, None) \
  X (PcdGet64, "Pcd->Get64", Boot, true, unlogged, None) \
  X (SmmPcdGet64, "SmmPcd->Get64", Smm, true, unlogged, None) \
  X (LegacyBiosInt86, "LegacyBios->Int86", Legacy, true, logs (1), Always) \
  X (LegacyBiosFarCall86, "LegacyBios->FarCall86", Legacy, true, logs (1, 2), Always) \
  X (LegacyBiosCheckPciRom, "LegacyBios->CheckPciRom", Legacy, false, unlogged, None) \
  X (LegacyBiosInstallPciRom, "LegacyBios->InstallPciRom", Legacy, false, unlogged, None) \
  X (LegacyBiosLegacyBoot, "LegacyBios->LegacyBoot", Legacy, false, unlogged, None) \
  X (LegacyBiosUpdateKeyboardLedStatus, "LegacyBios->UpdateKeyboardLedStatus", Legacy, false, unlogged, None) \
  X (LegacyBiosGetBbsInfo, "LegacyBios->GetBbsInfo", Legacy, false, unlogged, None) \
  X (LegacyBiosShadowAllLegacyOproms, "LegacyBios->ShadowAllLegacyOproms", Legacy, false, unlogged, None) \
  X (LegacyBiosPrepareToBootEfi, "LegacyBios->PrepareToBootEfi", Legacy, false, unlogged, None) \
  X (LegacyBiosGetLegacyRegion, "LegacyBios->GetLegacyRegion", Legacy, false, unlogged, None) \
  X (LegacyBiosCopyLegacyRegion, "LegacyBios->CopyLegacyRegion", Legacy, false, unlogged, None) \
  X (LegacyBiosBootUnconventionalDevice, "LegacyBios->BootUnconventionalDevice", Legacy, false, unlogged, None) \
  X (LegacyRegion2Decode, "LegacyRegion2->Decode", Legacy, true, logs (1, 2), None) \
  X (LegacyRegion2Lock, "LegacyRegion2->Lock", Legacy, true, logs (1, 2), None) \
  X (LegacyRegion2BootLock, "LegacyRegion2->BootLock", Legacy, true, logs (1, 2), None) \
  X (LegacyRegion2UnLock, "LegacyRegion2->UnLock", Legacy, true, logs (1, 2), None) \
  X (LegacyRegion2GetInfo, "LegacyRegion2->GetInfo", Legacy, false, unlogged, None) \
  X (Fv2GetVolumeAttributes, "Fv2->GetVolumeAttributes", Boot, false, unlogged, None) \
  X (Fv2SetVolumeAttributes, "Fv2->SetVolumeAttributes", Boot, false, unlogged, None) \
  X (Fv2ReadFile, "Fv2->ReadFile", Boot, true, logs (1), OnSuccess) \
  X (Fv2ReadSection, "Fv2->ReadSection", Boot, false, logs (1, 2, 3), OnSuccess) \
  X (Fv2WriteFile, "Fv2->WriteFile", Boot, false, unlogged, None) \
  X (Fv2GetNextFile, "Fv2->GetNextFile", Boot, false, unlogged, None) \
  X (Fv2GetInfo, "Fv2->GetInfo", Boot, false, unlogged, None) \
  X (Fv2SetInfo, "Fv2->SetInfo", Boot, false, unlogged, None)

#define FORMAT_SERVICES(X) FORMAT_BOOT_SERVICES (X) FORMAT_RUNTIME_SERVICES (X) FORMAT_SMM_SERVICES (X) FORMAT_PROTOCOL_SERVICES (X)
// clang-format on

enum class Service : UINT16 {
#define FORMAT_SERVICE_ID(Id, Name, Environment, Simulated, Args, Outputs) Id,
  FORMAT_SERVICES (FORMAT_SERVICE_ID)
#undef FORMAT_SERVICE_ID
      Note,  // not a service: a marker line in a log ("# entry returned")
};

struct ServiceContract {
  Service Id;
  const CHAR8 *Name;  // "gSmst->SmmAllocatePool"
  ServiceEnvironment Environment;
  BOOLEAN Simulated;
  ServiceArgs Args;
  ServiceOutputs Outputs;
};

inline constexpr ServiceContract kServices[] = {
#define FORMAT_SERVICE_ROW(Id, Name, Environment, Simulated, Args, Outputs) \
  { Service::Id, Name, ServiceEnvironment::Environment, Simulated, Args, ServiceOutputs::Outputs },
  FORMAT_SERVICES (FORMAT_SERVICE_ROW)
#undef FORMAT_SERVICE_ROW
};
inline constexpr UINTN kServiceCount = sizeof (kServices) / sizeof (kServices[0]);
static_assert ((UINTN)Service::Note == kServiceCount);

#define FORMAT_COUNT_ONE(Id, Name, Environment, Simulated, Args, Outputs) +1
inline constexpr UINTN kBootServiceCount = 0 FORMAT_BOOT_SERVICES (FORMAT_COUNT_ONE);
inline constexpr UINTN kRuntimeServiceCount = 0 FORMAT_RUNTIME_SERVICES (FORMAT_COUNT_ONE);
#undef FORMAT_COUNT_ONE

// The row of a service (Note has none: null).
constexpr const ServiceContract *
serviceContract (Service Id)
{
  return (UINTN)Id < kServiceCount ? &kServices[(UINTN)Id] : nullptr;
}

constexpr const CHAR8 *
environmentName (ServiceEnvironment Environment)
{
  switch (Environment) {
    case ServiceEnvironment::Smm: return "SMM";
    case ServiceEnvironment::Boot: return "boot";
    case ServiceEnvironment::Runtime: return "runtime";
    case ServiceEnvironment::Legacy: return "legacy";
  }
  return "?";
}

}  // namespace format
