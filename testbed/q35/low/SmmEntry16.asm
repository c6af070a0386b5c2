; SMM entry of one CPU, copied to its SMBASE + 8000h (CS base = SMBASE, 16-bit, 4 GiB limits).
; Loads the SMM core's GDT, enters protected mode and jumps to the core's 32-bit entry with
; EBX = the CPU index. The fields after the jump are patched per CPU (SmmEntryPatch).
bits 16
org 0x8000

        jmp short go
        dw 0
cpu_index:      dd 0
entry32:        dd 0
code_selector:  dw 0x08
gdt_limit:      dw 0
gdt_base:       dd 0
go:
        mov ebx, [cs:cpu_index]
        o32 lgdt [cs:gdt_limit]
        mov eax, cr0
        or al, 1
        mov cr0, eax
        jmp dword far [cs:entry32]

%if $ - $$ > Q35_SMBASE_STRIDE / 2     ; Q35_SMM_ENTRY_ROOM (Machine.h)
%error "the entry does not fit below the save-state map that shares its tile"
%endif
