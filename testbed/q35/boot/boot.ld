/* The normal-mode boot program, run from Q35_BOOT_BASE. .bss is kept in the binary (zeros): the ROM
   copies the file and nothing clears memory after it. */
ENTRY(BootStart)
SECTIONS
{
  . = Q35_BOOT_BASE;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) BYTE(0) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
ASSERT(. <= Q35_BOOT_BASE + 0x10000, "boot program larger than its ROM slot")
