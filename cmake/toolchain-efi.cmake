# Cross toolchain for the PE32+ firmware image: clang for the Windows x64 object format, lld-link as linker.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_LINKER lld-link)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_EXECUTABLE_SUFFIX .efi)

set(TARVELO_EFI_COMPILE_FLAGS
  --target=x86_64-unknown-windows -ffreestanding -fno-stack-protector -mno-red-zone -mgeneral-regs-only -fshort-wchar
  -fno-exceptions -fno-rtti -fno-builtin -fno-threadsafe-statics -mno-stack-arg-probe
  -fno-asynchronous-unwind-tables -fno-unwind-tables -gdwarf-4 -mllvm -dwarf-linkage-names=Abstract)

# lld-link is driven directly; an undefined symbol (memcpy, memset, __chkstk, ...) fails the link.
# The objects carry DWARF, which /debug:none leaves out of the image; the debug copy keeps it.
set(TARVELO_EFI_LINK_FLAGS /nologo /subsystem:efi_boot_service_driver /entry:ModuleEntryPoint /nodefaultlib /timestamp:0 /opt:ref
  /merge:.pdata=.rdata /merge:.xdata=.rdata)
string(JOIN " " efi_link_flags ${TARVELO_EFI_LINK_FLAGS})
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> ${efi_link_flags} /debug:none <LINK_FLAGS> /out:<TARGET> <OBJECTS>")
