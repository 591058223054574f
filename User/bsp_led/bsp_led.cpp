#include "bsp_led.h"

extern "C" void LED_GPIO_Config(void) {
  GPIO_InitTypeDef GPIO_InitStruct;

  // NOLINTNEXTLINE(misc-redundant-expression): each LED's clock by name, one port today
  LED_GPIO_ClockCmd(LED1_GPIO_CLOCK | LED2_GPIO_CLOCK, ENABLE);

  GPIO_InitStruct.GPIO_Pin = LED1_GPIO_PIN | LED2_GPIO_PIN;
  GPIO_InitStruct.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_InitStruct.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(LED1_GPIO_PORT, &GPIO_InitStruct);
  GPIO_Init(LED2_GPIO_PORT, &GPIO_InitStruct);

  // Both dark, whatever the console's "A"/"B" toggled before this point.
  GPIO_SetBits(LED1_GPIO_PORT, LED1_GPIO_PIN);
  GPIO_SetBits(LED2_GPIO_PORT, LED2_GPIO_PIN);
}
