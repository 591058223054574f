// System clock set-up, run from the reset handler before any variable is
// initialised.
#pragma once

extern "C" void SystemInit(void);
