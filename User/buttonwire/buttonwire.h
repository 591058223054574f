// KEY1 (PA0, set-point up) and KEY2 (PC13, set-point down), each on a
// falling-edge external interrupt.
#pragma once

#include "stm32f10x.h"

#define KEY_GPIO_ClockCmd RCC_APB2PeriphClockCmd

#define KEY1_GPIO_CLOCK RCC_APB2Periph_GPIOA
#define KEY1_GPIO_PORT GPIOA
#define KEY1_GPIO_PIN GPIO_Pin_0
#define KEY1_EXTI_PORTSOURCE GPIO_PortSourceGPIOA
#define KEY1_EXTI_PINSOURCE GPIO_PinSource0
#define KEY1_EXTI_LINE EXTI_Line0
#define KEY1_EXTI_NVIC_IRQChannel EXTI0_IRQn
#define KEY1_EXTI_IRQHandler EXTI0_IRQHandler

#define KEY2_GPIO_CLOCK RCC_APB2Periph_GPIOC
#define KEY2_GPIO_PORT GPIOC
#define KEY2_GPIO_PIN GPIO_Pin_13
#define KEY2_EXTI_PORTSOURCE GPIO_PortSourceGPIOC
#define KEY2_EXTI_PINSOURCE GPIO_PinSource13
#define KEY2_EXTI_LINE EXTI_Line13
#define KEY2_EXTI_NVIC_IRQChannel EXTI15_10_IRQn
#define KEY2_EXTI_IRQHandler EXTI15_10_IRQHandler

// Pin level of a pressed / released key.
#define KEY_ON 1
#define KEY_OFF 0

extern "C" void EXTI_GPIO_KEY_Config(void);
