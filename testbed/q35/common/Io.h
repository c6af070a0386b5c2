// Port I/O, PCI configuration access through 0xCF8/0xCFC, and the few CPU instructions the machine uses.
#pragma once
#include "Base.h"

// The port helpers let the compiler encode a constant port up to 0xFF in the instruction; other
// ports go through DX.
inline void
OutByte (UINT16 Port, UINT8 Value)
{
  __asm__ volatile("outb %0, %1"
                   :
                   : "a"(Value), "Nd"(Port));
}
inline void
OutWord (UINT16 Port, UINT16 Value)
{
  __asm__ volatile("outw %0, %1"
                   :
                   : "a"(Value), "Nd"(Port));
}
inline void
OutDword (UINT16 Port, UINT32 Value)
{
  __asm__ volatile("outl %0, %1"
                   :
                   : "a"(Value), "Nd"(Port));
}
inline UINT8
InByte (UINT16 Port)
{
  UINT8 V;
  __asm__ volatile("inb %1, %0"
                   : "=a"(V)
                   : "Nd"(Port));
  return V;
}
inline UINT16
InWord (UINT16 Port)
{
  UINT16 V;
  __asm__ volatile("inw %1, %0"
                   : "=a"(V)
                   : "Nd"(Port));
  return V;
}
inline UINT32
InDword (UINT16 Port)
{
  UINT32 V;
  __asm__ volatile("inl %1, %0"
                   : "=a"(V)
                   : "Nd"(Port));
  return V;
}

// Bit 31 enables the configuration cycle, and the low two register bits are dropped because 0xCF8
// selects a whole dword. Device 0x1F, register 0x44 gives 0x8000F844.
inline UINT32
PciAddress (UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register)
{
  return 0x80000000U | ((UINT32)Bus << 16) | ((UINT32)Device << 11) | ((UINT32)Function << 8) | (Register & 0xFCU);
}
// The low register bits pick the byte within the data port: register 0x9D selects dword 0x9C and
// reads port 0xCFD. The address and data accesses form a pair, so no other configuration access
// may come between them.
inline UINT8
PciRead8 (UINT8 Device, UINT8 Function, UINT8 Register)
{
  OutDword (0xCF8, PciAddress (0, Device, Function, Register));
  return InByte ((UINT16)(0xCFC + (Register & 3)));
}
inline void
PciWrite8 (UINT8 Device, UINT8 Function, UINT8 Register, UINT8 Value)
{
  OutDword (0xCF8, PciAddress (0, Device, Function, Register));
  OutByte ((UINT16)(0xCFC + (Register & 3)), Value);
}
// Register must be a multiple of 4, as its low two bits are ignored here.
inline UINT32
PciRead32 (UINT8 Device, UINT8 Function, UINT8 Register)
{
  OutDword (0xCF8, PciAddress (0, Device, Function, Register));
  return InDword (0xCFC);
}
inline void
PciWrite32 (UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Value)
{
  OutDword (0xCF8, PciAddress (0, Device, Function, Register));
  OutDword (0xCFC, Value);
}

// The q35 chipset registers the machine touches.
#define MCH_DEVICE       0     // 00:00.0
#define MCH_PAM0         0x90  // PAM0 (F0000-FFFFF in bits 5:4) .. PAM6 (EC000-EFFFF in bits 5:4)
#define MCH_SMRAM        0x9D
#define MCH_ESMRAMC      0x9E
#define SMRAM_D_OPEN     0x40
#define SMRAM_D_LCK      0x10
#define SMRAM_G_SMRAME   0x08
#define SMRAM_C_BASE_SEG 0x02
#define ESMRAMC_T_EN     0x01
#define LPC_DEVICE       0x1F  // 00:1f.0
#define LPC_PMBASE       0x40
#define LPC_ACPI_CNTL    0x44
#define LPC_ACPI_EN      0x80
#define PMBASE           0x600
#define PM_SMI_EN        (PMBASE + 0x30)
#define SMI_EN_GBL       0x01
#define SMI_EN_APMC      0x20
#define APM_CNT          0xB2
#define APM_STS          0xB3
#define DEBUG_EXIT_PORT  0xF4

inline UINT64
ReadCr2 ()
{
  UINT64 V;
  __asm__ volatile("mov %%cr2, %0"
                   : "=r"(V));
  return V;
}
inline UINT64
ReadCr3 ()
{
  UINT64 V;
  __asm__ volatile("mov %%cr3, %0"
                   : "=r"(V));
  return V;
}
inline void
WriteCr3 (UINT64 V)
{
  __asm__ volatile("mov %0, %%cr3"
                   :
                   : "r"(V)
                   : "memory");
}
// The time-stamp counter: under TCG it runs with the host's, so that a bound in ticks is one in time.
inline UINT64
ReadTsc ()
{
  UINT32 Low, High;
  __asm__ volatile("rdtsc"
                   : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
inline void
CpuPause ()
{
  __asm__ volatile("pause" ::
                       : "memory");
}

// With QEMU's debug-exit device the port write ends the emulator, and a Value of 1 becomes exit
// status 3. Without it the CPU halts with interrupts off, and the loop halts it again if an NMI
// wakes it.
[[noreturn]] inline void
ExitMachine (UINT8 Value)
{
  OutByte (DEBUG_EXIT_PORT, Value);
  for (;;) {
    __asm__ volatile("cli; hlt");
  }
}
