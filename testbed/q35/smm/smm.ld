/* The SMM core, linked at its place in TSEG; the header (SmmEntry.asm) comes first. .bss is not in
   the file: the boot program clears it up to SmmCoreEnd when it copies the core into TSEG. */
ENTRY(SmmEntry32)
SECTIONS
{
  . = Q35_SMM_CORE_BASE;
  .text : { *(.text.header) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
  SmmCoreEnd = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
ASSERT(SmmCoreEnd <= Q35_SMM_POOL_BASE, "SMM core overlaps the SMM pool")
ASSERT(SIZEOF(.text) + SIZEOF(.rodata) + SIZEOF(.data) <= 0x20000, "SMM core larger than its ROM slot")
