// Reset entry and vector table of the STM32F103 high-density line.
//
// Every slot names its handler; a program function of that exact name takes
// the slot, otherwise the weak alias leaves it on Default_Handler.
#include <cstdint>

#include "system_stm32f10x.h"

extern "C" {

// Provided by the linker script.
extern char __initial_sp[];

void Default_Handler(void) {
  for (;;) {
    asm volatile("");
  }
}

#define VB_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))

VB_WEAK_HANDLER(NMI_Handler);
VB_WEAK_HANDLER(HardFault_Handler);
VB_WEAK_HANDLER(MemManage_Handler);
VB_WEAK_HANDLER(BusFault_Handler);
VB_WEAK_HANDLER(UsageFault_Handler);
VB_WEAK_HANDLER(SVC_Handler);
VB_WEAK_HANDLER(DebugMon_Handler);
VB_WEAK_HANDLER(PendSV_Handler);
VB_WEAK_HANDLER(SysTick_Handler);

VB_WEAK_HANDLER(WWDG_IRQHandler);
VB_WEAK_HANDLER(PVD_IRQHandler);
VB_WEAK_HANDLER(TAMPER_IRQHandler);
VB_WEAK_HANDLER(RTC_IRQHandler);
VB_WEAK_HANDLER(FLASH_IRQHandler);
VB_WEAK_HANDLER(RCC_IRQHandler);
VB_WEAK_HANDLER(EXTI0_IRQHandler);
VB_WEAK_HANDLER(EXTI1_IRQHandler);
VB_WEAK_HANDLER(EXTI2_IRQHandler);
VB_WEAK_HANDLER(EXTI3_IRQHandler);
VB_WEAK_HANDLER(EXTI4_IRQHandler);
VB_WEAK_HANDLER(DMA1_Channel1_IRQHandler);
VB_WEAK_HANDLER(DMA1_Channel2_IRQHandler);
VB_WEAK_HANDLER(DMA1_Channel3_IRQHandler);
VB_WEAK_HANDLER(DMA1_Channel4_IRQHandler);
VB_WEAK_HANDLER(DMA1_Channel5_IRQHandler);
VB_WEAK_HANDLER(DMA1_Channel6_IRQHandler);
VB_WEAK_HANDLER(DMA1_Channel7_IRQHandler);
VB_WEAK_HANDLER(ADC1_2_IRQHandler);
VB_WEAK_HANDLER(USB_HP_CAN1_TX_IRQHandler);
VB_WEAK_HANDLER(USB_LP_CAN1_RX0_IRQHandler);
VB_WEAK_HANDLER(CAN1_RX1_IRQHandler);
VB_WEAK_HANDLER(CAN1_SCE_IRQHandler);
VB_WEAK_HANDLER(EXTI9_5_IRQHandler);
VB_WEAK_HANDLER(TIM1_BRK_IRQHandler);
VB_WEAK_HANDLER(TIM1_UP_IRQHandler);
VB_WEAK_HANDLER(TIM1_TRG_COM_IRQHandler);
VB_WEAK_HANDLER(TIM1_CC_IRQHandler);
VB_WEAK_HANDLER(TIM2_IRQHandler);
VB_WEAK_HANDLER(TIM3_IRQHandler);
VB_WEAK_HANDLER(TIM4_IRQHandler);
VB_WEAK_HANDLER(I2C1_EV_IRQHandler);
VB_WEAK_HANDLER(I2C1_ER_IRQHandler);
VB_WEAK_HANDLER(I2C2_EV_IRQHandler);
VB_WEAK_HANDLER(I2C2_ER_IRQHandler);
VB_WEAK_HANDLER(SPI1_IRQHandler);
VB_WEAK_HANDLER(SPI2_IRQHandler);
VB_WEAK_HANDLER(USART1_IRQHandler);
VB_WEAK_HANDLER(USART2_IRQHandler);
VB_WEAK_HANDLER(USART3_IRQHandler);
VB_WEAK_HANDLER(EXTI15_10_IRQHandler);
VB_WEAK_HANDLER(RTCAlarm_IRQHandler);
VB_WEAK_HANDLER(USBWakeUp_IRQHandler);
VB_WEAK_HANDLER(TIM8_BRK_IRQHandler);
VB_WEAK_HANDLER(TIM8_UP_IRQHandler);
VB_WEAK_HANDLER(TIM8_TRG_COM_IRQHandler);
VB_WEAK_HANDLER(TIM8_CC_IRQHandler);
VB_WEAK_HANDLER(ADC3_IRQHandler);
VB_WEAK_HANDLER(FSMC_IRQHandler);
VB_WEAK_HANDLER(SDIO_IRQHandler);
VB_WEAK_HANDLER(TIM5_IRQHandler);
VB_WEAK_HANDLER(SPI3_IRQHandler);
VB_WEAK_HANDLER(UART4_IRQHandler);
VB_WEAK_HANDLER(UART5_IRQHandler);
VB_WEAK_HANDLER(TIM6_IRQHandler);
VB_WEAK_HANDLER(TIM7_IRQHandler);
VB_WEAK_HANDLER(DMA2_Channel1_IRQHandler);
VB_WEAK_HANDLER(DMA2_Channel2_IRQHandler);
VB_WEAK_HANDLER(DMA2_Channel3_IRQHandler);
VB_WEAK_HANDLER(DMA2_Channel4_5_IRQHandler);

#undef VB_WEAK_HANDLER

// Reset: clock first, then the data area and the stack, then main.
//
// The copy and the zero-fill run here, in code that keeps nothing on the
// stack: the fill covers the whole stack area, including whatever
// SystemInit left below the initial stack pointer, so nothing pushed
// before it may be needed afterwards. Both go a word at a time; the
// linker script keeps the data area and the stack word-aligned and
// word-sized.
[[gnu::naked, noreturn]] void Reset_Handler(void) {
  asm("  bl    SystemInit\n"
      "  ldr   r0, =__data_load\n"
      "  ldr   r1, =__data_start\n"
      "  ldr   r2, =__data_end\n"
      "1:\n"
      "  cmp   r1, r2\n"
      "  bhs   2f\n"
      "  ldr   r3, [r0], #4\n"
      "  str   r3, [r1], #4\n"
      "  b     1b\n"
      "2:\n"  // r1 = __data_end = __stack_bottom (the linker script checks)
      "  ldr   r2, =__stack_top\n"
      "  movs  r3, #0\n"
      "3:\n"
      "  cmp   r1, r2\n"
      "  bhs   4f\n"
      "  str   r3, [r1], #4\n"
      "  b     3b\n"
      "4:\n"
      "  bl    main\n"
      "5:\n"
      "  b     5b\n"
      "  .ltorg\n");
}

}  // extern "C"

namespace vb {

using Handler = void (*)(void);

// Word 0 is the initial stack pointer, then 15 system and 60 device slots.
struct VectorTable {
  const void* initial_sp;
  Handler slot[75];
};
static_assert(sizeof(VectorTable) == 76 * 4);

}  // namespace vb

extern "C" [[gnu::section(".isr_vector"), gnu::used]] constinit const vb::VectorTable __Vectors = {
    __initial_sp,
    {
        // system exceptions 1..15
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
        // device interrupts 0..59
        WWDG_IRQHandler,
        PVD_IRQHandler,
        TAMPER_IRQHandler,
        RTC_IRQHandler,
        FLASH_IRQHandler,
        RCC_IRQHandler,
        EXTI0_IRQHandler,
        EXTI1_IRQHandler,
        EXTI2_IRQHandler,
        EXTI3_IRQHandler,
        EXTI4_IRQHandler,
        DMA1_Channel1_IRQHandler,
        DMA1_Channel2_IRQHandler,
        DMA1_Channel3_IRQHandler,
        DMA1_Channel4_IRQHandler,
        DMA1_Channel5_IRQHandler,
        DMA1_Channel6_IRQHandler,
        DMA1_Channel7_IRQHandler,
        ADC1_2_IRQHandler,
        USB_HP_CAN1_TX_IRQHandler,
        USB_LP_CAN1_RX0_IRQHandler,
        CAN1_RX1_IRQHandler,
        CAN1_SCE_IRQHandler,
        EXTI9_5_IRQHandler,
        TIM1_BRK_IRQHandler,
        TIM1_UP_IRQHandler,
        TIM1_TRG_COM_IRQHandler,
        TIM1_CC_IRQHandler,
        TIM2_IRQHandler,
        TIM3_IRQHandler,
        TIM4_IRQHandler,
        I2C1_EV_IRQHandler,
        I2C1_ER_IRQHandler,
        I2C2_EV_IRQHandler,
        I2C2_ER_IRQHandler,
        SPI1_IRQHandler,
        SPI2_IRQHandler,
        USART1_IRQHandler,
        USART2_IRQHandler,
        USART3_IRQHandler,
        EXTI15_10_IRQHandler,
        RTCAlarm_IRQHandler,
        USBWakeUp_IRQHandler,
        TIM8_BRK_IRQHandler,
        TIM8_UP_IRQHandler,
        TIM8_TRG_COM_IRQHandler,
        TIM8_CC_IRQHandler,
        ADC3_IRQHandler,
        FSMC_IRQHandler,
        SDIO_IRQHandler,
        TIM5_IRQHandler,
        SPI3_IRQHandler,
        UART4_IRQHandler,
        UART5_IRQHandler,
        TIM6_IRQHandler,
        TIM7_IRQHandler,
        DMA2_Channel1_IRQHandler,
        DMA2_Channel2_IRQHandler,
        DMA2_Channel3_IRQHandler,
        DMA2_Channel4_5_IRQHandler,
    },
};
