// Settings fixed when the image is built. The values are the platform's: the build writes
// TarveloSettings.h from its settings file (defaults: settings/build_settings.cpp); the bit
// meanings below are fixed.
#pragma once
#include "Base.h"
#include "TarveloSettings.h"

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED      0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED       0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED        0x04
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED   0x20

#define REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED 0x01
#define REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED    0x02
#define REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED    0x04
