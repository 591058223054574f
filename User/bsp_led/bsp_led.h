// LED1 on PC2 and LED2 on PC3, lit while the pin is low.
#pragma once

#include "stm32f10x.h"

#define LED_GPIO_ClockCmd RCC_APB2PeriphClockCmd

#define LED1_GPIO_CLOCK RCC_APB2Periph_GPIOC
#define LED1_GPIO_PORT GPIOC
#define LED1_GPIO_PIN GPIO_Pin_2

#define LED2_GPIO_CLOCK RCC_APB2Periph_GPIOC
#define LED2_GPIO_PORT GPIOC
#define LED2_GPIO_PIN GPIO_Pin_3

// In-place pin operations. High and low are single stores to the set and
// reset registers; the toggle is one load and one store of ODR, so it is
// only safe between writers that cannot preempt one another.
#define DIGITAL_HIGH(p, i) ((p)->BSRR = (i))
#define DIGITAL_LOW(p, i) ((p)->BRR = (i))
#define DIGITAL_TOGGLE(p, i) ((p)->ODR = (p)->ODR ^ (i))

#define LED1_ON DIGITAL_LOW(LED1_GPIO_PORT, LED1_GPIO_PIN)
#define LED1_OFF DIGITAL_HIGH(LED1_GPIO_PORT, LED1_GPIO_PIN)
#define LED1_TOGGLE DIGITAL_TOGGLE(LED1_GPIO_PORT, LED1_GPIO_PIN)

#define LED2_ON DIGITAL_LOW(LED2_GPIO_PORT, LED2_GPIO_PIN)
#define LED2_OFF DIGITAL_HIGH(LED2_GPIO_PORT, LED2_GPIO_PIN)
#define LED2_TOGGLE DIGITAL_TOGGLE(LED2_GPIO_PORT, LED2_GPIO_PIN)

extern "C" void LED_GPIO_Config(void);
