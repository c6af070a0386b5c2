; The machine's flat ROM, Q35_ROM_SIZE bytes at Q35_ROM_BASE (QEMU's -bios). Offsets below are ROM
; offsets. Reset enters protected mode, builds identity page tables for 4 GiB, enters long mode and
; starts the boot program copied to Q35_BOOT_BASE.
bits 16
org 0

%strcat BOOT_BIN    Q35_BUILD, '/boot.bin'
%strcat SMM_BIN     Q35_BUILD, '/smm.bin'
%strcat THUNK_BIN   Q35_BUILD, '/Thunk16.bin'
%strcat AP_BIN      Q35_BUILD, '/ApStartup16.bin'
%strcat RELOC_BIN   Q35_BUILD, '/SmbaseRelocation16.bin'
%strcat ENTRY_BIN   Q35_BUILD, '/SmmEntry16.bin'

rom_boot:   incbin BOOT_BIN
rom_boot_end:
        times Q35_ROM_SMM - ($ - $$) db 0xFF
rom_smm:    incbin SMM_BIN
rom_smm_end:
        times Q35_ROM_FV - ($ - $$) db 0xFF
rom_fv:     incbin Q35_VOLUME
rom_fv_end:
        times Q35_ROM_LOW - ($ - $$) db 0xFF
rom_thunk:  incbin THUNK_BIN
rom_thunk_end:
        times Q35_ROM_LOW + 0x1000 - ($ - $$) db 0xFF
rom_ap:     incbin AP_BIN
rom_ap_end:
        times Q35_ROM_LOW + 0x2000 - ($ - $$) db 0xFF
rom_reloc:  incbin RELOC_BIN
rom_reloc_end:
        times Q35_ROM_LOW + 0x3000 - ($ - $$) db 0xFF
rom_entry:  incbin ENTRY_BIN
rom_entry_end:
        times Q35_ROM_CSM16 - ($ - $$) db 0xFF
rom_csm16:  incbin Q35_CSM16
rom_csm16_end:

        times Q35_ROM_DIRECTORY - ($ - $$) db 0xFF
directory:                              ; RomDirectory
        dd 0x4D4F5251
        dd rom_boot_end - rom_boot
        dd rom_smm_end - rom_smm
        dd rom_fv_end - rom_fv
        dd rom_csm16_end - rom_csm16
        dd rom_thunk_end - rom_thunk
        dd rom_ap_end - rom_ap
        dd rom_reloc_end - rom_reloc
        dd rom_entry_end - rom_entry

        times Q35_ROM_RESET - ($ - $$) db 0xFF
; The last 64 KiB: at reset CS base is FFFF0000h, so 16-bit offsets are ROM offset - Q35_ROM_RESET.
reset16:
        cli
        cld
        o32 lgdt [cs:gdtr - Q35_ROM_RESET]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword 0x08:(Q35_ROM_BASE + pm32)

bits 32
pm32:
        mov ax, 0x10
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov fs, ax
        mov gs, ax
        mov edi, Q35_BOOT_TABLES        ; PML4, PDPT, 4 PDs of 2 MiB pages
        xor eax, eax
        mov ecx, 6 * 4096 / 4
        rep stosd
        mov dword [Q35_BOOT_TABLES], Q35_BOOT_TABLES + 0x1003
        mov edi, Q35_BOOT_TABLES + 0x1000
        mov eax, Q35_BOOT_TABLES + 0x2003
        mov ecx, 4
.pdpt:  mov [edi], eax
        add eax, 0x1000
        add edi, 8
        loop .pdpt
        mov edi, Q35_BOOT_TABLES + 0x2000
        mov eax, 0x83
        mov ecx, 2048
.pd:    mov [edi], eax
        add eax, 0x200000
        add edi, 8
        loop .pd
        mov eax, 0x620                  ; PAE, OSFXSR, OSXMMEXCPT
        mov cr4, eax
        mov eax, Q35_BOOT_TABLES
        mov cr3, eax
        mov ecx, 0xC0000080
        rdmsr
        or eax, 0x100
        wrmsr
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax
        jmp 0x18:(Q35_ROM_BASE + lm64)

bits 64
lm64:
        mov esi, Q35_ROM_BASE + Q35_ROM_BOOT
        mov edi, Q35_BOOT_BASE
        mov eax, Q35_ROM_BASE + directory
        mov ecx, [rax + 4]
        rep movsb
        mov esp, Q35_BOOT_STACK_TOP
        mov eax, Q35_BOOT_BASE
        call rax
.halt:  cli
        hlt
        jmp .halt

align 16
gdt:    dq 0
        dq 0x00CF9B000000FFFF           ; 0x08 32-bit code (accessed set: the ROM is not written)
        dq 0x00CF93000000FFFF           ; 0x10 data
        dq 0x00AF9B000000FFFF           ; 0x18 64-bit code
gdt_end:
gdtr:   dw gdt_end - gdt - 1
        dd Q35_ROM_BASE + gdt

        times Q35_ROM_SIZE - 16 - ($ - $$) db 0xFF
bits 16
reset_vector:                           ; FFFFFFF0h
        jmp reset16
        times Q35_ROM_SIZE - ($ - $$) db 0xFF
