// Minimal start-up for the simulator's test images: the full 76-word vector
// table, a weak handler for every slot (so an image defines only what it
// needs), and a reset that sets up data and bss before main.
#include <cstdint>

extern "C" {
extern std::uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
extern std::uint32_t __stack_top[];
int main();
[[noreturn]] void Reset_Handler();
[[noreturn, gnu::noinline]] void Default_Handler();
}

#define VB_WEAK_HANDLER(name) extern "C" void name() __attribute__((weak, alias("Default_Handler")));
// Handler lists laid out by hand: clang-format would re-wrap them differently
// on every run.
// clang-format off
#define VB_SYSTEM_HANDLERS(X)                                                                        \
  X(NMI_Handler) X(HardFault_Handler) X(MemManage_Handler) X(BusFault_Handler) X(UsageFault_Handler) \
  X(SVC_Handler) X(DebugMon_Handler) X(PendSV_Handler) X(SysTick_Handler)
// Device interrupts 0..59 of the high-density line, in vector order.
#define VB_DEVICE_HANDLERS(X)                                                                                   \
  X(WWDG_IRQHandler) X(PVD_IRQHandler) X(TAMPER_IRQHandler) X(RTC_IRQHandler) X(FLASH_IRQHandler)              \
  X(RCC_IRQHandler) X(EXTI0_IRQHandler) X(EXTI1_IRQHandler) X(EXTI2_IRQHandler) X(EXTI3_IRQHandler)             \
  X(EXTI4_IRQHandler) X(DMA1_Channel1_IRQHandler) X(DMA1_Channel2_IRQHandler) X(DMA1_Channel3_IRQHandler)       \
  X(DMA1_Channel4_IRQHandler) X(DMA1_Channel5_IRQHandler) X(DMA1_Channel6_IRQHandler)                          \
  X(DMA1_Channel7_IRQHandler) X(ADC1_2_IRQHandler) X(USB_HP_CAN1_TX_IRQHandler) X(USB_LP_CAN1_RX0_IRQHandler)   \
  X(CAN1_RX1_IRQHandler) X(CAN1_SCE_IRQHandler) X(EXTI9_5_IRQHandler) X(TIM1_BRK_IRQHandler)                   \
  X(TIM1_UP_IRQHandler) X(TIM1_TRG_COM_IRQHandler) X(TIM1_CC_IRQHandler) X(TIM2_IRQHandler) X(TIM3_IRQHandler)  \
  X(TIM4_IRQHandler) X(I2C1_EV_IRQHandler) X(I2C1_ER_IRQHandler) X(I2C2_EV_IRQHandler) X(I2C2_ER_IRQHandler)   \
  X(SPI1_IRQHandler) X(SPI2_IRQHandler) X(USART1_IRQHandler) X(USART2_IRQHandler) X(USART3_IRQHandler)         \
  X(EXTI15_10_IRQHandler) X(RTCAlarm_IRQHandler) X(USBWakeUp_IRQHandler) X(TIM8_BRK_IRQHandler)                \
  X(TIM8_UP_IRQHandler) X(TIM8_TRG_COM_IRQHandler) X(TIM8_CC_IRQHandler) X(ADC3_IRQHandler) X(FSMC_IRQHandler) \
  X(SDIO_IRQHandler) X(TIM5_IRQHandler) X(SPI3_IRQHandler) X(UART4_IRQHandler) X(UART5_IRQHandler)             \
  X(TIM6_IRQHandler) X(TIM7_IRQHandler) X(DMA2_Channel1_IRQHandler) X(DMA2_Channel2_IRQHandler)                \
  X(DMA2_Channel3_IRQHandler) X(DMA2_Channel4_5_IRQHandler)
// clang-format on

VB_SYSTEM_HANDLERS(VB_WEAK_HANDLER)
VB_DEVICE_HANDLERS(VB_WEAK_HANDLER)

namespace {

using Handler = void (*)();

struct VectorTable {
  std::uint32_t* initial_sp;
  Handler system[15];  // exceptions 1..15; 0 in the reserved slots
  Handler device[60];
};
static_assert(sizeof(VectorTable) == 76 * 4);

#define VB_ENTRY(name) name,

[[gnu::used, gnu::section(".isr_vector")]] const VectorTable vectors = {
    __stack_top,
    {Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler, nullptr,
     nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler, nullptr, PendSV_Handler, SysTick_Handler},
    {VB_DEVICE_HANDLERS(VB_ENTRY)},
};

}  // namespace

void Reset_Handler() {
  for (std::uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) *dst++ = *src++;
  for (std::uint32_t* dst = __bss_start; dst < __bss_end;) *dst++ = 0;
  main();
  for (;;) {
  }
}

void Default_Handler() {
  for (;;) {
  }
}
