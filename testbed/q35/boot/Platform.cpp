#include "boot/Platform.h"
#include "common/FwCfg.h"
#include "common/Io.h"
#include "common/Serial.h"

namespace {

constexpr UINT16 kFwCfgDma = 0x514;
constexpr UINT16 kFwCfgNbCpus = 0x05;

UINT32
Swap32 (UINT32 V)
{
  return __builtin_bswap32 (V);
}


// fw_cfg writes go through the DMA interface only.
struct __attribute__ ((packed)) FW_CFG_DMA {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};
alignas (16) FW_CFG_DMA mDma;

// The descriptor fields and its address are big-endian, hence the swaps. The device uses the
// addresses as physical ones, so Buffer and mDma must be identity-mapped. It clears Control when
// the transfer is done and leaves bit 0 set on an error; the volatile read makes the compiler
// fetch it again on every pass.
BOOLEAN
FwCfgWrite (UINT16 Key, const void *Buffer, UINT32 Size)
{
  mDma.Control = Swap32 (((UINT32)Key << 16) | 0x08 | 0x10);  // select, write
  mDma.Length = Swap32 (Size);
  mDma.Address = __builtin_bswap64 ((UINT64)(UINTN)Buffer);
  UINT64 Address = (UINT64)(UINTN)&mDma;
  OutDword (kFwCfgDma, Swap32 ((UINT32)(Address >> 32)));
  // Writing the low half starts the transfer, so the high half has to be in place first.
  OutDword (kFwCfgDma + 4, Swap32 ((UINT32)Address));
  for (UINT32 Spin = 0; Spin < 1000000; Spin++) {
    UINT32 Control = Swap32 (*(volatile UINT32 *)&mDma.Control);
    if ((Control & ~0x01U) == 0) {
      return (Control & 0x01U) == 0;
    }
  }
  return FALSE;
}

volatile UINT32 *
Lapic (UINT32 Offset)
{
  return (volatile UINT32 *)(UINTN)(0xFEE00000ULL + Offset);
}

// Writing the low command register at 0x300 sends the IPI, so the destination at 0x310 goes first.
// Bit 12 stays set while delivery is pending.
void
SendIpi (UINT32 Low)
{
  *Lapic (0x310) = 0;
  *Lapic (0x300) = Low;
  for (UINT32 Spin = 0; Spin < 100000 && (*Lapic (0x300) & 0x1000) != 0; Spin++) {
    CpuPause ();
  }
}

}  // namespace

volatile UINT32 *
StartDeadline (UINT32 Milliseconds)
{
  *Lapic (0x3E0) = 0xA;      // divide by 128: one count each 128 ns
  *Lapic (0x320) = 0x10000;  // the timer masked, one-shot
  *Lapic (0x380) = Milliseconds * 7812U;
  return Lapic (0x390);
}

UINT32
FwCfgCpuCount ()
{
  UINT16 Cpus = 0;
  FwCfgRead (kFwCfgNbCpus, &Cpus, 2);
  return Cpus;
}


BOOLEAN
NegotiateSmiBroadcast ()
{
  UINT16 SupportedKey, RequestedKey, OkKey;
  UINT32 Size;
  if (!FwCfgFindFile ("etc/smi/supported-features", &SupportedKey, &Size) || Size != 8 ||
      !FwCfgFindFile ("etc/smi/requested-features", &RequestedKey, &Size) || Size != 8 ||
      !FwCfgFindFile ("etc/smi/features-ok", &OkKey, &Size) || Size != 1) {
    return FALSE;
  }
  UINT64 Supported;
  FwCfgRead (SupportedKey, &Supported, 8);
  static UINT64 Requested;
  Requested = Supported & 1;  // broadcast only
  if (Requested == 0 || !FwCfgWrite (RequestedKey, &Requested, 8)) {
    return FALSE;
  }
  UINT8 Ok = 0;
  // Selecting features-ok makes QEMU validate the requested bits, so this read must follow the
  // write.
  FwCfgRead (OkKey, &Ok, 1);
  return Ok == 1;
}

void
EnableSmiDelivery ()
{
  // The PM_SMI_EN port, 0x630, answers only once the base is programmed and ACPI decoding is on,
  // so the SMI enable bits come last.
  PciWrite32 (LPC_DEVICE, 0, LPC_PMBASE, PMBASE | 1);
  PciWrite8 (LPC_DEVICE, 0, LPC_ACPI_CNTL, PciRead8 (LPC_DEVICE, 0, LPC_ACPI_CNTL) | LPC_ACPI_EN);
  OutDword (PM_SMI_EN, InDword (PM_SMI_EN) | SMI_EN_GBL | SMI_EN_APMC);
}

void
EnableTseg ()
{
  PciWrite8 (MCH_DEVICE, 0, MCH_ESMRAMC, PciRead8 (MCH_DEVICE, 0, MCH_ESMRAMC) | ESMRAMC_T_EN);
  // A plain write, not an OR: it leaves SMRAM_D_OPEN and SMRAM_D_LCK clear.
  PciWrite8 (MCH_DEVICE, 0, MCH_SMRAM, SMRAM_G_SMRAME | SMRAM_C_BASE_SEG);
}

UINT32
StartApplicationProcessors (UINT32 Expected)
{
  volatile ApMailbox *Mailbox = (volatile ApMailbox *)(UINTN)(Q35_AP_BASE + Q35_AP_MAILBOX_OFFSET);
  SendIpi (0x000C4500);                        // INIT, all but self
  SendIpi (0x000C4600 | (Q35_AP_BASE >> 12));  // SIPI
  SendIpi (0x000C4600 | (Q35_AP_BASE >> 12));
  volatile UINT32 *Left = StartDeadline (kWaitMilliseconds);
  while (Mailbox->Relocated < Expected && *Left != 0) {
    CpuPause ();
  }
  return Mailbox->Relocated;
}

void
RaiseSmi (UINT8 Value)
{
  // The SMI is taken at the end of the translated block: the jump ends it right after the out.
  __asm__ volatile("outb %%al, $0xB2\n\tjmp 1f\n1:"
                   :
                   : "a"((UINT64)Value)
                   : "memory");
}
