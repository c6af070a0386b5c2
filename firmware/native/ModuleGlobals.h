// Forced into every source of the native firmware library (never into the image): all writable module
// globals go into two sections whose bounds the linker publishes (__start_/__stop_), so tests and
// fuzzers put the whole module state back to its load-time values in one step, including globals added
// later. A global that escapes these sections is caught by tests/firmware/module_state_test.cpp.
#pragma once
#pragma clang section bss = "tarvelo_module_bss" data = "tarvelo_module_data"
