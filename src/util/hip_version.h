/*
 * Defines the version and revision strings as macros for string literals.
 */
#pragma once

#define HIP_VERSION "4.0.2"
#define HIP_REVISION "2025_02_20_r4.0.1-18-g6545e33c5"
