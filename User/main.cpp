// Foreground: bring the board up in order, announcing each step, then
// once a pass set the output from the set-point and report.
#include <stdio.h>

#include "bsp_led.h"
#include "bsp_usart1_debug.h"
#include "buttonwire.h"
#include "delaycore.h"
#include "exact_fp.h"
#include "levelout.h"
#include "sensepump.h"
#include "stm32f10x.h"
#include "stm32f10x_it.h"

// "配置完成" (configuration complete) in GB2312, as the console expects it.
#define CONFIG_DONE "\xC5\xE4\xD6\xC3\xCD\xEA\xB3\xC9"

extern "C" {
// Measured voltage of the latest pass, in volts.
float ADC_ConvertedValueLocal = 0.0f;
}

int main(void) {
  USART1_Config();
  printf("USART1_Config" CONFIG_DONE "\r\n");
  LED_GPIO_Config();
  printf("LED_GPIO_Config" CONFIG_DONE "\r\n");
  EXTI_GPIO_KEY_Config();
  printf("EXTI_GPIO_KEY_Config" CONFIG_DONE "\r\n");
  ADC1_DMA_Config();
  printf("ADC1_Config" CONFIG_DONE "\r\n");
  DAC_OUT1_Config();
  printf("DAC_OUT1_Config" CONFIG_DONE "\r\n");

  for (;;) {
    DAC_OUT1_Set_Vol(vol);
    printf("The current vol = %04d \r\n", vol);

    // Sample to float, divided by 4096.0f, widened: all exact. Then × 3.3
    // in double precision and narrowed to float, the two steps that round.
    const float fraction = vb::exact::div_pow2(vb::exact::to_float(ADC_ConvertedValue), 12);
    ADC_ConvertedValueLocal = static_cast<float>(vb::exact::widen(fraction) * 3.3);
    printf("The current AD value = 0x%04X \r\n", ADC_ConvertedValue);
    printf("The current AD value = %f V \r\n", vb::exact::widen(ADC_ConvertedValueLocal));

    SysTick_Delay_ms_INT(1000);
  }
}
