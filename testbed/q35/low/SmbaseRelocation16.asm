; The first SMI of every CPU lands here, at the default SMBASE 30000h + 8000h. It writes the CPU's
; new SMBASE into the save-state map (taken at RSM): TSEG base + APIC ID * Q35_SMBASE_STRIDE.
bits 16
org 0x8000

        jmp short relocate
count:  dw 0                            ; 38002h: CPUs relocated
relocate:
        mov eax, 1
        cpuid
        shr ebx, 24                     ; initial APIC ID
        cmp ebx, Q35_MAX_CPUS
        jae .done                       ; no room in TSEG: stays, and normal mode sees it missing
        imul eax, ebx, Q35_SMBASE_STRIDE
        add eax, Q35_TSEG_BASE
        mov [cs:0xFF00], eax
        lock inc word [cs:count]
.done:
        rsm
