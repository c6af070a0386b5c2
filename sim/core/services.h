// The registry of services: every table entry and protocol member the simulator logs, by one id and
// one name. It is the single source for the call log, the fault plan, the scenario reader (a fault
// rule naming an unknown service is refused) and the table of services in README.md
// (`tarvelo-sim --services` prints it).
//
// The gBS, gRT and gSmst entries stand in table order, so that the tables' traps are filled from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

// clang-format off
// X (id, "log name", served): served = the simulator implements it; otherwise calling it traps
// (an UnimplementedService fault and EFI_UNSUPPORTED).
#define SIM_BOOT_SERVICES(X)                                                                                          \
  X (BsRaiseTpl, "gBS->RaiseTPL", true) X (BsRestoreTpl, "gBS->RestoreTPL", true)                                   \
  X (BsAllocatePages, "gBS->AllocatePages", false) X (BsFreePages, "gBS->FreePages", false)                         \
  X (BsGetMemoryMap, "gBS->GetMemoryMap", false) X (BsAllocatePool, "gBS->AllocatePool", true)                      \
  X (BsFreePool, "gBS->FreePool", true) X (BsCreateEvent, "gBS->CreateEvent", true)                                 \
  X (BsSetTimer, "gBS->SetTimer", false) X (BsWaitForEvent, "gBS->WaitForEvent", false)                             \
  X (BsSignalEvent, "gBS->SignalEvent", true) X (BsCloseEvent, "gBS->CloseEvent", true)                             \
  X (BsCheckEvent, "gBS->CheckEvent", false) X (BsInstallProtocolInterface, "gBS->InstallProtocolInterface", true)  \
  X (BsReinstallProtocolInterface, "gBS->ReinstallProtocolInterface", false)                                        \
  X (BsUninstallProtocolInterface, "gBS->UninstallProtocolInterface", true)                                         \
  X (BsHandleProtocol, "gBS->HandleProtocol", true) X (BsReserved, "gBS->Reserved", false)                          \
  X (BsRegisterProtocolNotify, "gBS->RegisterProtocolNotify", false) X (BsLocateHandle, "gBS->LocateHandle", false) \
  X (BsLocateDevicePath, "gBS->LocateDevicePath", false)                                                            \
  X (BsInstallConfigurationTable, "gBS->InstallConfigurationTable", true) X (BsLoadImage, "gBS->LoadImage", false)  \
  X (BsStartImage, "gBS->StartImage", false) X (BsExit, "gBS->Exit", false)                                         \
  X (BsUnloadImage, "gBS->UnloadImage", false) X (BsExitBootServices, "gBS->ExitBootServices", true)                \
  X (BsGetNextMonotonicCount, "gBS->GetNextMonotonicCount", false) X (BsStall, "gBS->Stall", true)                  \
  X (BsSetWatchdogTimer, "gBS->SetWatchdogTimer", false) X (BsConnectController, "gBS->ConnectController", false)    \
  X (BsDisconnectController, "gBS->DisconnectController", false) X (BsOpenProtocol, "gBS->OpenProtocol", false)     \
  X (BsCloseProtocol, "gBS->CloseProtocol", false)                                                                  \
  X (BsOpenProtocolInformation, "gBS->OpenProtocolInformation", false)                                              \
  X (BsProtocolsPerHandle, "gBS->ProtocolsPerHandle", false) X (BsLocateHandleBuffer, "gBS->LocateHandleBuffer", false) \
  X (BsLocateProtocol, "gBS->LocateProtocol", true)                                                                 \
  X (BsInstallMultipleProtocolInterfaces, "gBS->InstallMultipleProtocolInterfaces", false)                          \
  X (BsUninstallMultipleProtocolInterfaces, "gBS->UninstallMultipleProtocolInterfaces", false)                      \
  X (BsCalculateCrc32, "gBS->CalculateCrc32", false) X (BsCopyMem, "gBS->CopyMem", false)                           \
  X (BsSetMem, "gBS->SetMem", false) X (BsCreateEventEx, "gBS->CreateEventEx", true)

#define SIM_RUNTIME_SERVICES(X)                                                                                       \
  X (RtGetTime, "gRT->GetTime", false) X (RtSetTime, "gRT->SetTime", false)                                         \
  X (RtGetWakeupTime, "gRT->GetWakeupTime", false) X (RtSetWakeupTime, "gRT->SetWakeupTime", false)                 \
  X (RtSetVirtualAddressMap, "gRT->SetVirtualAddressMap", false) X (RtConvertPointer, "gRT->ConvertPointer", true)  \
  X (RtGetVariable, "gRT->GetVariable", true) X (RtGetNextVariableName, "gRT->GetNextVariableName", false)           \
  X (RtSetVariable, "gRT->SetVariable", false) X (RtGetNextHighMonotonicCount, "gRT->GetNextHighMonotonicCount", false) \
  X (RtResetSystem, "gRT->ResetSystem", false) X (RtUpdateCapsule, "gRT->UpdateCapsule", false)                     \
  X (RtQueryCapsuleCapabilities, "gRT->QueryCapsuleCapabilities", false)                                            \
  X (RtQueryVariableInfo, "gRT->QueryVariableInfo", false)

#define SIM_SMM_SERVICES(X)                                                                                           \
  X (SmstSmmInstallConfigurationTable, "gSmst->SmmInstallConfigurationTable", true)                                 \
  X (SmstSmmIoMemRead, "gSmst->SmmIo.Mem.Read", false) X (SmstSmmIoMemWrite, "gSmst->SmmIo.Mem.Write", false)       \
  X (SmstSmmIoIoRead, "gSmst->SmmIo.Io.Read", false) X (SmstSmmIoIoWrite, "gSmst->SmmIo.Io.Write", false)           \
  X (SmstSmmAllocatePool, "gSmst->SmmAllocatePool", true) X (SmstSmmFreePool, "gSmst->SmmFreePool", true)           \
  X (SmstSmmAllocatePages, "gSmst->SmmAllocatePages", false) X (SmstSmmFreePages, "gSmst->SmmFreePages", false)     \
  X (SmstSmmStartupThisAp, "gSmst->SmmStartupThisAp", false)                                                        \
  X (SmstSmmInstallProtocolInterface, "gSmst->SmmInstallProtocolInterface", true)                                   \
  X (SmstSmmUninstallProtocolInterface, "gSmst->SmmUninstallProtocolInterface", true)                               \
  X (SmstSmmHandleProtocol, "gSmst->SmmHandleProtocol", true)                                                       \
  X (SmstSmmRegisterProtocolNotify, "gSmst->SmmRegisterProtocolNotify", true)                                       \
  X (SmstSmmLocateHandle, "gSmst->SmmLocateHandle", false) X (SmstSmmLocateProtocol, "gSmst->SmmLocateProtocol", true) \
  X (SmstSmiManage, "gSmst->SmiManage", false) X (SmstSmiHandlerRegister, "gSmst->SmiHandlerRegister", false)       \
  X (SmstSmiHandlerUnRegister, "gSmst->SmiHandlerUnRegister", false)

// Protocol members: the core protocols, then those of the components (sim/diagnostics, config, legacy).
#define SIM_PROTOCOL_SERVICES(X)                                                                                      \
  X (SmmBase2InSmm, "SmmBase2->InSmm", true) X (SmmBase2GetSmstLocation, "SmmBase2->GetSmstLocation", true)         \
  X (SmmAccess2Open, "SmmAccess2->Open", false) X (SmmAccess2Close, "SmmAccess2->Close", false)                     \
  X (SmmAccess2Lock, "SmmAccess2->Lock", false) X (SmmAccess2GetCapabilities, "SmmAccess2->GetCapabilities", true)  \
  X (SwDispatch2Register, "SwDispatch2->Register", true) X (SwDispatch2UnRegister, "SwDispatch2->UnRegister", true) \
  X (SmmCpuReadSaveState, "SmmCpu->ReadSaveState", true) X (SmmCpuWriteSaveState, "SmmCpu->WriteSaveState", true)   \
  X (SmmStatusCodeReportStatusCode, "SmmStatusCode->ReportStatusCode", true)                                        \
  X (StatusCodeReportStatusCode, "StatusCode->ReportStatusCode", true)                                              \
  X (SmmVariableSmmGetVariable, "SmmVariable->SmmGetVariable", true)                                                \
  X (SmmVariableSmmGetNextVariableName, "SmmVariable->SmmGetNextVariableName", false)                               \
  X (SmmVariableSmmSetVariable, "SmmVariable->SmmSetVariable", false)                                               \
  X (SmmVariableSmmQueryVariableInfo, "SmmVariable->SmmQueryVariableInfo", false)                                   \
  X (PcdGet64, "Pcd->Get64", true) X (SmmPcdGet64, "SmmPcd->Get64", true)                                           \
  X (LegacyBiosInt86, "LegacyBios->Int86", true) X (LegacyBiosFarCall86, "LegacyBios->FarCall86", true)             \
  X (LegacyBiosCheckPciRom, "LegacyBios->CheckPciRom", false) X (LegacyBiosInstallPciRom, "LegacyBios->InstallPciRom", false) \
  X (LegacyBiosLegacyBoot, "LegacyBios->LegacyBoot", false)                                                         \
  X (LegacyBiosUpdateKeyboardLedStatus, "LegacyBios->UpdateKeyboardLedStatus", false)                               \
  X (LegacyBiosGetBbsInfo, "LegacyBios->GetBbsInfo", false)                                                         \
  X (LegacyBiosShadowAllLegacyOproms, "LegacyBios->ShadowAllLegacyOproms", false)                                   \
  X (LegacyBiosPrepareToBootEfi, "LegacyBios->PrepareToBootEfi", false)                                             \
  X (LegacyBiosGetLegacyRegion, "LegacyBios->GetLegacyRegion", false)                                               \
  X (LegacyBiosCopyLegacyRegion, "LegacyBios->CopyLegacyRegion", false)                                             \
  X (LegacyBiosBootUnconventionalDevice, "LegacyBios->BootUnconventionalDevice", false)                             \
  X (LegacyRegion2Decode, "LegacyRegion2->Decode", true) X (LegacyRegion2Lock, "LegacyRegion2->Lock", true)         \
  X (LegacyRegion2BootLock, "LegacyRegion2->BootLock", true) X (LegacyRegion2UnLock, "LegacyRegion2->UnLock", true) \
  X (LegacyRegion2GetInfo, "LegacyRegion2->GetInfo", false)                                                         \
  X (Fv2GetVolumeAttributes, "Fv2->GetVolumeAttributes", false)                                                    \
  X (Fv2SetVolumeAttributes, "Fv2->SetVolumeAttributes", false) X (Fv2ReadFile, "Fv2->ReadFile", true)              \
  X (Fv2ReadSection, "Fv2->ReadSection", false) X (Fv2WriteFile, "Fv2->WriteFile", false)                           \
  X (Fv2GetNextFile, "Fv2->GetNextFile", false) X (Fv2GetInfo, "Fv2->GetInfo", false) X (Fv2SetInfo, "Fv2->SetInfo", false)

#define SIM_SERVICES(X) SIM_BOOT_SERVICES (X) SIM_RUNTIME_SERVICES (X) SIM_SMM_SERVICES (X) SIM_PROTOCOL_SERVICES (X)
// clang-format on

#define SIM_COUNT_ONE(id, name, served) +1
constexpr size_t kBootServiceCount = 0 SIM_BOOT_SERVICES (SIM_COUNT_ONE);
constexpr size_t kRuntimeServiceCount = 0 SIM_RUNTIME_SERVICES (SIM_COUNT_ONE);
#undef SIM_COUNT_ONE

enum class Service : uint16_t {
#define SIM_SERVICE_ID(id, name, served) id,
  SIM_SERVICES (SIM_SERVICE_ID)
#undef SIM_SERVICE_ID
      Note,  // not a service: a marker line in the log
};

// Where a service's code lives: the SMM environment inside SMRAM, or the boot, runtime and legacy
// (CSM) worlds outside it. SMM code entering one of the last three during an SMI or after the SMM
// lock makes a callout, however it came by the pointer.
enum class ServiceEnvironment { Smm,
                                Boot,
                                Runtime,
                                Legacy };
const char *environmentName (ServiceEnvironment environment);  // "SMM", "boot", "runtime", "legacy"

struct ServiceInfo {
  Service id;
  const char *name;  // "gSmst->SmmAllocatePool"; lives for the program
  bool served;
  std::string_view table () const;   // "gSmst", "SmmCpu": the part before "->"
  std::string_view member () const;  // "SmmAllocatePool"
  ServiceEnvironment environment () const;
};

std::span<const ServiceInfo> allServices ();  // in registry order, Note excluded
const ServiceInfo &serviceInfo (Service id);
ServiceEnvironment serviceEnvironment (Service id);  // serviceInfo (id).environment (), looked up once per service
inline const char *
serviceName (Service id)
{
  return serviceInfo (id).name;
}
std::optional<Service> findService (std::string_view name);
// The registered name closest to a misspelt one (empty when none is close).
std::string closestService (std::string_view name);
// Like findService, but an unknown name is a programming error: throws std::invalid_argument
// ("unknown service 'X' (did you mean 'Y'?)").
Service serviceNamed (std::string_view name);

// The services of one table in table order (for filling traps): names, and how many.
std::span<const ServiceInfo> bootServiceEntries ();
std::span<const ServiceInfo> runtimeServiceEntries ();

// The Markdown table of README.md's section on services.
std::string serviceTableMarkdown ();

}  // namespace sim
