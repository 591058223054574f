// The one register map of the tests, for host tests and test images alike:
// the firmware's own device and core maps (layouts, base addresses and bit
// names, written from the manuals) and here each register's absolute
// address under its manual name. The simulator's models keep descriptions of
// their own, so a wrong address in the firmware's map shows up against them.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's terminal header defines CR1..CR3 as macros; here they are
// register names.
#pragma push_macro("CR1")
#pragma push_macro("CR2")
#pragma push_macro("CR3")
#undef CR1
#undef CR2
#undef CR3

// By path, so a group needs no include folder of its own to use the map.
#include "../../CMSIS/core_cm3_regs.h"
#include "../../CMSIS/stm32f10x_regs.h"

namespace vbreg {

// Address of member `reg` of a register block of type `type` at `base`.
#define VBREG_AT(base, type, reg) static_cast<std::uint32_t>((base) + offsetof(type, reg))

inline constexpr std::uint32_t FLASH_BASE_ADDR = static_cast<std::uint32_t>(FLASH_BASE);
inline constexpr std::uint32_t SRAM_BASE_ADDR = static_cast<std::uint32_t>(SRAM_BASE);

// ---------------------------------------------------------------- core
inline constexpr std::uint32_t SYSTICK_CTRL = VBREG_AT(SysTick_BASE, SysTick_Type, CTRL);
inline constexpr std::uint32_t SYSTICK_LOAD = VBREG_AT(SysTick_BASE, SysTick_Type, LOAD);
inline constexpr std::uint32_t SYSTICK_VAL = VBREG_AT(SysTick_BASE, SysTick_Type, VAL);
// First word of each NVIC bank (interrupt n: word n / 32, bit n % 32) and
// the priority bytes (one per interrupt).
inline constexpr std::uint32_t NVIC_ISER = VBREG_AT(NVIC_BASE, NVIC_Type, ISER);
inline constexpr std::uint32_t NVIC_ICER = VBREG_AT(NVIC_BASE, NVIC_Type, ICER);
inline constexpr std::uint32_t NVIC_ISPR = VBREG_AT(NVIC_BASE, NVIC_Type, ISPR);
inline constexpr std::uint32_t NVIC_ICPR = VBREG_AT(NVIC_BASE, NVIC_Type, ICPR);
inline constexpr std::uint32_t NVIC_IABR = VBREG_AT(NVIC_BASE, NVIC_Type, IABR);
inline constexpr std::uint32_t NVIC_IPR = VBREG_AT(NVIC_BASE, NVIC_Type, IP);
inline constexpr std::uint32_t SCB_ICSR = VBREG_AT(SCB_BASE, SCB_Type, ICSR);
inline constexpr std::uint32_t SCB_VTOR = VBREG_AT(SCB_BASE, SCB_Type, VTOR);
inline constexpr std::uint32_t SCB_AIRCR = VBREG_AT(SCB_BASE, SCB_Type, AIRCR);
inline constexpr std::uint32_t SCB_CCR = VBREG_AT(SCB_BASE, SCB_Type, CCR);
// Priority bytes of system exceptions 4..15 (SHPR1..3).
inline constexpr std::uint32_t SCB_SHPR = VBREG_AT(SCB_BASE, SCB_Type, SHP);
inline constexpr std::uint32_t SCB_SHCSR = VBREG_AT(SCB_BASE, SCB_Type, SHCSR);
inline constexpr std::uint32_t SCB_CFSR = VBREG_AT(SCB_BASE, SCB_Type, CFSR);
inline constexpr std::uint32_t SCB_HFSR = VBREG_AT(SCB_BASE, SCB_Type, HFSR);
inline constexpr std::uint32_t SCB_BFAR = VBREG_AT(SCB_BASE, SCB_Type, BFAR);

// -------------------------------------------------------------- device
inline constexpr std::uint32_t RCC_CR = VBREG_AT(RCC_BASE, RCC_TypeDef, CR);
inline constexpr std::uint32_t RCC_CFGR = VBREG_AT(RCC_BASE, RCC_TypeDef, CFGR);
inline constexpr std::uint32_t RCC_CIR = VBREG_AT(RCC_BASE, RCC_TypeDef, CIR);
inline constexpr std::uint32_t RCC_APB2RSTR = VBREG_AT(RCC_BASE, RCC_TypeDef, APB2RSTR);
inline constexpr std::uint32_t RCC_APB1RSTR = VBREG_AT(RCC_BASE, RCC_TypeDef, APB1RSTR);
inline constexpr std::uint32_t RCC_AHBENR = VBREG_AT(RCC_BASE, RCC_TypeDef, AHBENR);
inline constexpr std::uint32_t RCC_APB2ENR = VBREG_AT(RCC_BASE, RCC_TypeDef, APB2ENR);
inline constexpr std::uint32_t RCC_APB1ENR = VBREG_AT(RCC_BASE, RCC_TypeDef, APB1ENR);

inline constexpr std::uint32_t FLASH_ACR = VBREG_AT(FLASH_R_BASE, FLASH_TypeDef, ACR);

// GPIO ports and, for any port, the offsets of its registers.
inline constexpr std::uint32_t GPIOA = static_cast<std::uint32_t>(GPIOA_BASE);
inline constexpr std::uint32_t GPIOC = static_cast<std::uint32_t>(GPIOC_BASE);
inline constexpr std::uint32_t GPIO_CRL = offsetof(GPIO_TypeDef, CRL);
inline constexpr std::uint32_t GPIO_CRH = offsetof(GPIO_TypeDef, CRH);
inline constexpr std::uint32_t GPIO_IDR = offsetof(GPIO_TypeDef, IDR);
inline constexpr std::uint32_t GPIO_ODR = offsetof(GPIO_TypeDef, ODR);
inline constexpr std::uint32_t GPIO_BSRR = offsetof(GPIO_TypeDef, BSRR);
inline constexpr std::uint32_t GPIO_BRR = offsetof(GPIO_TypeDef, BRR);

inline constexpr std::uint32_t AFIO_EXTICR1 = VBREG_AT(AFIO_BASE, AFIO_TypeDef, EXTICR[0]);
inline constexpr std::uint32_t AFIO_EXTICR4 = VBREG_AT(AFIO_BASE, AFIO_TypeDef, EXTICR[3]);

inline constexpr std::uint32_t EXTI_IMR = VBREG_AT(EXTI_BASE, EXTI_TypeDef, IMR);
inline constexpr std::uint32_t EXTI_EMR = VBREG_AT(EXTI_BASE, EXTI_TypeDef, EMR);
inline constexpr std::uint32_t EXTI_RTSR = VBREG_AT(EXTI_BASE, EXTI_TypeDef, RTSR);
inline constexpr std::uint32_t EXTI_FTSR = VBREG_AT(EXTI_BASE, EXTI_TypeDef, FTSR);
inline constexpr std::uint32_t EXTI_SWIER = VBREG_AT(EXTI_BASE, EXTI_TypeDef, SWIER);
inline constexpr std::uint32_t EXTI_PR = VBREG_AT(EXTI_BASE, EXTI_TypeDef, PR);

inline constexpr std::uint32_t USART1_SR = VBREG_AT(USART1_BASE, USART_TypeDef, SR);
inline constexpr std::uint32_t USART1_DR = VBREG_AT(USART1_BASE, USART_TypeDef, DR);
inline constexpr std::uint32_t USART1_BRR = VBREG_AT(USART1_BASE, USART_TypeDef, BRR);
inline constexpr std::uint32_t USART1_CR1 = VBREG_AT(USART1_BASE, USART_TypeDef, CR1);
inline constexpr std::uint32_t USART1_CR2 = VBREG_AT(USART1_BASE, USART_TypeDef, CR2);
inline constexpr std::uint32_t USART1_CR3 = VBREG_AT(USART1_BASE, USART_TypeDef, CR3);

inline constexpr std::uint32_t ADC1_SR = VBREG_AT(ADC1_BASE, ADC_TypeDef, SR);
inline constexpr std::uint32_t ADC1_CR1 = VBREG_AT(ADC1_BASE, ADC_TypeDef, CR1);
inline constexpr std::uint32_t ADC1_CR2 = VBREG_AT(ADC1_BASE, ADC_TypeDef, CR2);
inline constexpr std::uint32_t ADC1_SMPR1 = VBREG_AT(ADC1_BASE, ADC_TypeDef, SMPR1);
inline constexpr std::uint32_t ADC1_SMPR2 = VBREG_AT(ADC1_BASE, ADC_TypeDef, SMPR2);
inline constexpr std::uint32_t ADC1_SQR1 = VBREG_AT(ADC1_BASE, ADC_TypeDef, SQR1);
inline constexpr std::uint32_t ADC1_SQR3 = VBREG_AT(ADC1_BASE, ADC_TypeDef, SQR3);
inline constexpr std::uint32_t ADC1_DR = VBREG_AT(ADC1_BASE, ADC_TypeDef, DR);

inline constexpr std::uint32_t DMA1_ISR = VBREG_AT(DMA1_BASE, DMA_TypeDef, ISR);
inline constexpr std::uint32_t DMA1_IFCR = VBREG_AT(DMA1_BASE, DMA_TypeDef, IFCR);
inline constexpr std::uint32_t DMA1_CCR1 = VBREG_AT(DMA1_Channel1_BASE, DMA_Channel_TypeDef, CCR);
inline constexpr std::uint32_t DMA1_CNDTR1 = VBREG_AT(DMA1_Channel1_BASE, DMA_Channel_TypeDef, CNDTR);
inline constexpr std::uint32_t DMA1_CPAR1 = VBREG_AT(DMA1_Channel1_BASE, DMA_Channel_TypeDef, CPAR);
inline constexpr std::uint32_t DMA1_CMAR1 = VBREG_AT(DMA1_Channel1_BASE, DMA_Channel_TypeDef, CMAR);

inline constexpr std::uint32_t DAC_CR = VBREG_AT(DAC_BASE, DAC_TypeDef, CR);
inline constexpr std::uint32_t DAC_SWTRIGR = VBREG_AT(DAC_BASE, DAC_TypeDef, SWTRIGR);
inline constexpr std::uint32_t DAC_DHR12R1 = VBREG_AT(DAC_BASE, DAC_TypeDef, DHR12R1);
inline constexpr std::uint32_t DAC_DHR12L1 = VBREG_AT(DAC_BASE, DAC_TypeDef, DHR12L1);
inline constexpr std::uint32_t DAC_DHR8R1 = VBREG_AT(DAC_BASE, DAC_TypeDef, DHR8R1);
inline constexpr std::uint32_t DAC_DHR12RD = VBREG_AT(DAC_BASE, DAC_TypeDef, DHR12RD);
inline constexpr std::uint32_t DAC_DOR1 = VBREG_AT(DAC_BASE, DAC_TypeDef, DOR1);

#undef VBREG_AT

}  // namespace vbreg

#pragma pop_macro("CR3")
#pragma pop_macro("CR2")
#pragma pop_macro("CR1")
