// Peripheral-library headers this firmware uses. Arguments are not
// checked at run time: every call site passes build-time constants.
#pragma once

#include "misc.h"
#include "stm32f10x_adc.h"
#include "stm32f10x_dac.h"
#include "stm32f10x_dma.h"
#include "stm32f10x_exti.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_usart.h"
