/* The SMM core, linked at its place in TSEG; the header (SmmEntry.asm) comes first. .bss is not in
   the file: the boot program clears it up to SmmCoreEnd when it copies the core into TSEG. The boot
   side (dxe/, sections .boot.*) is linked at Q35_BOOT_SIDE_BASE in normal RAM and carried in the
   file after .data; the core copies it there at the boot SMI (InstallBootSide). */
ENTRY(SmmEntry32)
SECTIONS
{
  . = Q35_SMM_CORE_BASE;
  .text : { *(.text.header) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  BootSideLoad = .;
  .boot Q35_BOOT_SIDE_BASE : AT (BootSideLoad) {
    BootSideStart = .;
    *(.boot.text) *(.boot.rodata) *(.boot.data)
    BootSideDataEnd = .;
  }
  .boot.bss (NOLOAD) : { *(.boot.bss) BootSideEnd = .; }
  .bss ALIGN (BootSideLoad + SIZEOF (.boot), 4096) (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
  SmmCoreEnd = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
ASSERT(SmmCoreEnd <= Q35_SMM_POOL_BASE, "SMM core overlaps the SMM pool")
ASSERT(SIZEOF(.text) + SIZEOF(.rodata) + SIZEOF(.data) + SIZEOF(.boot) <= 0x20000, "SMM core larger than its ROM slot")
ASSERT(BootSideEnd <= Q35_BS_POOL_BASE, "boot side overlaps the boot-services pool")
