// Private to sim/legacy: the Unicorn engine behind a legacy world and the constants its pieces share.
#pragma once

#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "sim/legacy/legacy_bios.h"

namespace sim {

inline constexpr uint32_t kPages = kLegacyRegionSize / kLegacyPageSize;
inline constexpr uint8_t kHlt = 0xF4;
inline constexpr uint32_t kCr0ProtectionEnable = 0x1;

struct LegacyWorld::Engine {
  LegacyWorld &world;
  uc_engine *uc = nullptr;
  std::string error;  // set by a callback that stopped the run
  std::vector<LegacySmi> *runSmis = nullptr;
  std::vector<PortAccess> *runPorts = nullptr;

  explicit Engine (LegacyWorld &w) : world (w) {}
  ~Engine ()
  {
    if (uc != nullptr) {
      uc_close (uc);
    }
  }

  uint32_t reg (int id) const
  {
    uint32_t value = 0;
    uc_reg_read (uc, id, &value);
    return value;
  }
  void setReg (int id, uint32_t value) { uc_reg_write (uc, id, &value); }

  EFI_IA32_REGISTER_SET registers () const;
  void push16 (uint16_t value);
  void softwareSmi (uint8_t value);
  void record (const PortAccess &access);

  // The hooks, with the engine as their user data.
  static void onInterrupt (uc_engine *uc, uint32_t number, void *user);
  static uint32_t onIn (uc_engine *, uint32_t port, int size, void *user);
  static void onOut (uc_engine *, uint32_t port, int size, uint32_t value, void *user);
  static bool onBadAccess (uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t, void *user);
};

}  // namespace sim
