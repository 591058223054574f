// USART1 as the serial debug console: 115200 baud 8N1, TX on PA9, RX on
// PA10; every printf character goes out through fputc.
#pragma once

#include <stdio.h>

#include "stm32f10x.h"

#define USART1_APB2_ClockCmd RCC_APB2PeriphClockCmd
#define USART1_CLOCK RCC_APB2Periph_USART1
#define USART1_GPIO_CLOCK RCC_APB2Periph_GPIOA

#define USART1_TX_GPIO_PORT GPIOA
#define USART1_TX_GPIO_PIN GPIO_Pin_9
#define USART1_RX_GPIO_PORT GPIOA
#define USART1_RX_GPIO_PIN GPIO_Pin_10

#define DEBUG_USART1 USART1
#define USART1_BAUDRATE 115200
#define DEBUG_USART1_IRQN USART1_IRQn
#define DEBUG_USART1_IRQHANDLER USART1_IRQHandler

extern "C" {
void USART1_Config(void);
// NOLINTNEXTLINE(readability-redundant-declaration): the hook this module defines
int fputc(int ch, FILE* f);
}
