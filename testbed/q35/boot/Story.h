// The run's checks: each one printed when it fails, the first failure kept for the verdict line.
#pragma once
#include "Base.h"

BOOLEAN Check (BOOLEAN Held, const CHAR8 *Format, ...) __attribute__ ((format (printf, 2, 3)));
[[noreturn]] void Verdict ();
