// STM32F103 high-density device: interrupt numbers, peripheral register
// blocks, base addresses and the register bits the clock set-up uses.
// Written from the device reference manual.
#pragma once

#include <cstddef>
#include <cstdint>

// Interrupt and exception numbers: negative for the core's system
// exceptions, 0..59 for the device's interrupt lines.
enum IRQn_Type : int {
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,

  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTCAlarm_IRQn = 41,
  USBWakeUp_IRQn = 42,
  TIM8_BRK_IRQn = 43,
  TIM8_UP_IRQn = 44,
  TIM8_TRG_COM_IRQn = 45,
  TIM8_CC_IRQn = 46,
  ADC3_IRQn = 47,
  FSMC_IRQn = 48,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  TIM6_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Channel1_IRQn = 56,
  DMA2_Channel2_IRQn = 57,
  DMA2_Channel3_IRQn = 58,
  DMA2_Channel4_5_IRQn = 59,
};

// Four priority bits are implemented (bits 7:4 of each priority byte).
#define __NVIC_PRIO_BITS 4

#include "core_cm3.h"

enum FunctionalState : int { DISABLE = 0, ENABLE = 1 };
enum FlagStatus : int { RESET = 0, SET = 1 };
using ITStatus = FlagStatus;

// Board oscillators.
inline constexpr std::uint32_t HSE_VALUE = 8'000'000u;         // the board's crystal
inline constexpr std::uint32_t HSI_VALUE = 8'000'000u;         // internal RC
inline constexpr std::uint32_t HSE_STARTUP_TIMEOUT = 0x0500u;  // polls of HSERDY

// ------------------------------------------------------ memory map
inline constexpr std::uintptr_t FLASH_BASE = 0x08000000u;
inline constexpr std::uintptr_t SRAM_BASE = 0x20000000u;
inline constexpr std::uintptr_t PERIPH_BASE = 0x40000000u;
inline constexpr std::uintptr_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr std::uintptr_t APB2PERIPH_BASE = PERIPH_BASE + 0x10000u;
inline constexpr std::uintptr_t AHBPERIPH_BASE = PERIPH_BASE + 0x20000u;

inline constexpr std::uintptr_t DAC_BASE = APB1PERIPH_BASE + 0x7400u;
inline constexpr std::uintptr_t AFIO_BASE = APB2PERIPH_BASE + 0x0000u;
inline constexpr std::uintptr_t EXTI_BASE = APB2PERIPH_BASE + 0x0400u;
inline constexpr std::uintptr_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800u;
inline constexpr std::uintptr_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00u;
inline constexpr std::uintptr_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000u;
inline constexpr std::uintptr_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400u;
inline constexpr std::uintptr_t GPIOE_BASE = APB2PERIPH_BASE + 0x1800u;
inline constexpr std::uintptr_t GPIOF_BASE = APB2PERIPH_BASE + 0x1C00u;
inline constexpr std::uintptr_t GPIOG_BASE = APB2PERIPH_BASE + 0x2000u;
inline constexpr std::uintptr_t ADC1_BASE = APB2PERIPH_BASE + 0x2400u;
inline constexpr std::uintptr_t USART1_BASE = APB2PERIPH_BASE + 0x3800u;
inline constexpr std::uintptr_t DMA1_BASE = AHBPERIPH_BASE + 0x0000u;
inline constexpr std::uintptr_t DMA1_Channel1_BASE = DMA1_BASE + 0x0008u;
inline constexpr std::uintptr_t DMA1_Channel2_BASE = DMA1_BASE + 0x001Cu;
inline constexpr std::uintptr_t DMA1_Channel3_BASE = DMA1_BASE + 0x0030u;
inline constexpr std::uintptr_t DMA1_Channel4_BASE = DMA1_BASE + 0x0044u;
inline constexpr std::uintptr_t DMA1_Channel5_BASE = DMA1_BASE + 0x0058u;
inline constexpr std::uintptr_t DMA1_Channel6_BASE = DMA1_BASE + 0x006Cu;
inline constexpr std::uintptr_t DMA1_Channel7_BASE = DMA1_BASE + 0x0080u;
inline constexpr std::uintptr_t RCC_BASE = AHBPERIPH_BASE + 0x1000u;
inline constexpr std::uintptr_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000u;

// ------------------------------------------------ register blocks
struct RCC_TypeDef {
  volatile std::uint32_t CR;
  volatile std::uint32_t CFGR;
  volatile std::uint32_t CIR;
  volatile std::uint32_t APB2RSTR;
  volatile std::uint32_t APB1RSTR;
  volatile std::uint32_t AHBENR;
  volatile std::uint32_t APB2ENR;
  volatile std::uint32_t APB1ENR;
  volatile std::uint32_t BDCR;
  volatile std::uint32_t CSR;
};
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08);
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x20);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);

struct FLASH_TypeDef {
  volatile std::uint32_t ACR;
  volatile std::uint32_t KEYR;
  volatile std::uint32_t OPTKEYR;
  volatile std::uint32_t SR;
  volatile std::uint32_t CR;
  volatile std::uint32_t AR;
  std::uint32_t reserved;
  volatile const std::uint32_t OBR;
  volatile const std::uint32_t WRPR;
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x04);
static_assert(offsetof(FLASH_TypeDef, OPTKEYR) == 0x08);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, AR) == 0x14);
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1C);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

struct GPIO_TypeDef {
  volatile std::uint32_t CRL;  // mode/config of pins 0..7, 4 bits each
  volatile std::uint32_t CRH;  // pins 8..15
  volatile const std::uint32_t IDR;
  volatile std::uint32_t ODR;
  volatile std::uint32_t BSRR;  // low half sets, high half resets
  volatile std::uint32_t BRR;   // resets
  volatile std::uint32_t LCKR;
};
static_assert(offsetof(GPIO_TypeDef, CRL) == 0x00);
static_assert(offsetof(GPIO_TypeDef, CRH) == 0x04);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18);

struct AFIO_TypeDef {
  volatile std::uint32_t EVCR;
  volatile std::uint32_t MAPR;
  volatile std::uint32_t EXTICR[4];  // 4 bits of port per EXTI line
  std::uint32_t reserved;
  volatile std::uint32_t MAPR2;
};
static_assert(offsetof(AFIO_TypeDef, EVCR) == 0x00);
static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04);
static_assert(offsetof(AFIO_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C);

struct EXTI_TypeDef {
  volatile std::uint32_t IMR;
  volatile std::uint32_t EMR;
  volatile std::uint32_t RTSR;
  volatile std::uint32_t FTSR;
  volatile std::uint32_t SWIER;
  volatile std::uint32_t PR;  // write 1 to clear
};
static_assert(offsetof(EXTI_TypeDef, IMR) == 0x00);
static_assert(offsetof(EXTI_TypeDef, EMR) == 0x04);
static_assert(offsetof(EXTI_TypeDef, RTSR) == 0x08);
static_assert(offsetof(EXTI_TypeDef, FTSR) == 0x0C);
static_assert(offsetof(EXTI_TypeDef, SWIER) == 0x10);
static_assert(offsetof(EXTI_TypeDef, PR) == 0x14);

struct USART_TypeDef {
  volatile std::uint32_t SR;
  volatile std::uint32_t DR;
  volatile std::uint32_t BRR;
  volatile std::uint32_t CR1;
  volatile std::uint32_t CR2;
  volatile std::uint32_t CR3;
  volatile std::uint32_t GTPR;
};
static_assert(offsetof(USART_TypeDef, SR) == 0x00);
static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR2) == 0x10);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

struct ADC_TypeDef {
  volatile std::uint32_t SR;
  volatile std::uint32_t CR1;
  volatile std::uint32_t CR2;
  volatile std::uint32_t SMPR1;  // sample times of channels 10..17
  volatile std::uint32_t SMPR2;  // channels 0..9
  volatile std::uint32_t JOFR1;
  volatile std::uint32_t JOFR2;
  volatile std::uint32_t JOFR3;
  volatile std::uint32_t JOFR4;
  volatile std::uint32_t HTR;
  volatile std::uint32_t LTR;
  volatile std::uint32_t SQR1;  // sequence length, ranks 13..16
  volatile std::uint32_t SQR2;  // ranks 7..12
  volatile std::uint32_t SQR3;  // ranks 1..6
  volatile std::uint32_t JSQR;
  volatile const std::uint32_t JDR1;
  volatile const std::uint32_t JDR2;
  volatile const std::uint32_t JDR3;
  volatile const std::uint32_t JDR4;
  volatile const std::uint32_t DR;
};
static_assert(offsetof(ADC_TypeDef, SR) == 0x00);
static_assert(offsetof(ADC_TypeDef, CR1) == 0x04);
static_assert(offsetof(ADC_TypeDef, CR2) == 0x08);
static_assert(offsetof(ADC_TypeDef, SMPR1) == 0x0C);
static_assert(offsetof(ADC_TypeDef, SMPR2) == 0x10);
static_assert(offsetof(ADC_TypeDef, JOFR1) == 0x14);
static_assert(offsetof(ADC_TypeDef, JOFR2) == 0x18);
static_assert(offsetof(ADC_TypeDef, JOFR3) == 0x1C);
static_assert(offsetof(ADC_TypeDef, JOFR4) == 0x20);
static_assert(offsetof(ADC_TypeDef, HTR) == 0x24);
static_assert(offsetof(ADC_TypeDef, LTR) == 0x28);
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C);
static_assert(offsetof(ADC_TypeDef, SQR2) == 0x30);
static_assert(offsetof(ADC_TypeDef, SQR3) == 0x34);
static_assert(offsetof(ADC_TypeDef, JSQR) == 0x38);
static_assert(offsetof(ADC_TypeDef, JDR1) == 0x3C);
static_assert(offsetof(ADC_TypeDef, JDR2) == 0x40);
static_assert(offsetof(ADC_TypeDef, JDR3) == 0x44);
static_assert(offsetof(ADC_TypeDef, JDR4) == 0x48);
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C);

struct DMA_TypeDef {
  volatile const std::uint32_t ISR;
  volatile std::uint32_t IFCR;
};
static_assert(offsetof(DMA_TypeDef, ISR) == 0x0);
static_assert(offsetof(DMA_TypeDef, IFCR) == 0x4);

struct DMA_Channel_TypeDef {
  volatile std::uint32_t CCR;
  volatile std::uint32_t CNDTR;
  volatile std::uint32_t CPAR;
  volatile std::uint32_t CMAR;
};
static_assert(offsetof(DMA_Channel_TypeDef, CCR) == 0x0);
static_assert(offsetof(DMA_Channel_TypeDef, CNDTR) == 0x4);
static_assert(offsetof(DMA_Channel_TypeDef, CPAR) == 0x8);
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == 0xC);

struct DAC_TypeDef {
  volatile std::uint32_t CR;
  volatile std::uint32_t SWTRIGR;
  volatile std::uint32_t DHR12R1;
  volatile std::uint32_t DHR12L1;
  volatile std::uint32_t DHR8R1;
  volatile std::uint32_t DHR12R2;
  volatile std::uint32_t DHR12L2;
  volatile std::uint32_t DHR8R2;
  volatile std::uint32_t DHR12RD;
  volatile std::uint32_t DHR12LD;
  volatile std::uint32_t DHR8RD;
  volatile const std::uint32_t DOR1;
  volatile const std::uint32_t DOR2;
};
static_assert(offsetof(DAC_TypeDef, CR) == 0x00);
static_assert(offsetof(DAC_TypeDef, SWTRIGR) == 0x04);
static_assert(offsetof(DAC_TypeDef, DHR12R1) == 0x08);
static_assert(offsetof(DAC_TypeDef, DHR12L1) == 0x0C);
static_assert(offsetof(DAC_TypeDef, DHR8R1) == 0x10);
static_assert(offsetof(DAC_TypeDef, DHR12R2) == 0x14);
static_assert(offsetof(DAC_TypeDef, DHR12L2) == 0x18);
static_assert(offsetof(DAC_TypeDef, DHR8R2) == 0x1C);
static_assert(offsetof(DAC_TypeDef, DHR12RD) == 0x20);
static_assert(offsetof(DAC_TypeDef, DHR12LD) == 0x24);
static_assert(offsetof(DAC_TypeDef, DHR8RD) == 0x28);
static_assert(offsetof(DAC_TypeDef, DOR1) == 0x2C);
static_assert(offsetof(DAC_TypeDef, DOR2) == 0x30);

// ------------------------------------------------ peripheral access
#define RCC (::vb::block_at<RCC_TypeDef>(RCC_BASE))
#define FLASH (::vb::block_at<FLASH_TypeDef>(FLASH_R_BASE))
#define AFIO (::vb::block_at<AFIO_TypeDef>(AFIO_BASE))
#define EXTI (::vb::block_at<EXTI_TypeDef>(EXTI_BASE))
#define GPIOA (::vb::block_at<GPIO_TypeDef>(GPIOA_BASE))
#define GPIOB (::vb::block_at<GPIO_TypeDef>(GPIOB_BASE))
#define GPIOC (::vb::block_at<GPIO_TypeDef>(GPIOC_BASE))
#define GPIOD (::vb::block_at<GPIO_TypeDef>(GPIOD_BASE))
#define GPIOE (::vb::block_at<GPIO_TypeDef>(GPIOE_BASE))
#define GPIOF (::vb::block_at<GPIO_TypeDef>(GPIOF_BASE))
#define GPIOG (::vb::block_at<GPIO_TypeDef>(GPIOG_BASE))
#define ADC1 (::vb::block_at<ADC_TypeDef>(ADC1_BASE))
#define USART1 (::vb::block_at<USART_TypeDef>(USART1_BASE))
#define DMA1 (::vb::block_at<DMA_TypeDef>(DMA1_BASE))
#define DMA1_Channel1 (::vb::block_at<DMA_Channel_TypeDef>(DMA1_Channel1_BASE))
#define DMA1_Channel2 (::vb::block_at<DMA_Channel_TypeDef>(DMA1_Channel2_BASE))
#define DMA1_Channel3 (::vb::block_at<DMA_Channel_TypeDef>(DMA1_Channel3_BASE))
#define DMA1_Channel4 (::vb::block_at<DMA_Channel_TypeDef>(DMA1_Channel4_BASE))
#define DMA1_Channel5 (::vb::block_at<DMA_Channel_TypeDef>(DMA1_Channel5_BASE))
#define DMA1_Channel6 (::vb::block_at<DMA_Channel_TypeDef>(DMA1_Channel6_BASE))
#define DMA1_Channel7 (::vb::block_at<DMA_Channel_TypeDef>(DMA1_Channel7_BASE))
#define DAC (::vb::block_at<DAC_TypeDef>(DAC_BASE))

// ------------------------------------------------ RCC bits
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr std::uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr std::uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1u << 25;

inline constexpr std::uint32_t RCC_CFGR_SW = 3u << 0;  // system clock switch
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = 1u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 2u << 0;
inline constexpr std::uint32_t RCC_CFGR_SWS = 3u << 2;  // switch status
inline constexpr std::uint32_t RCC_CFGR_SWS_HSI = 0u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSE = 1u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL = 2u << 2;
inline constexpr std::uint32_t RCC_CFGR_HPRE = 0xFu << 4;  // AHB prescaler
inline constexpr std::uint32_t RCC_CFGR_HPRE_DIV1 = 0u << 4;
inline constexpr std::uint32_t RCC_CFGR_PPRE1 = 7u << 8;  // APB1 prescaler
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV1 = 0u << 8;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV2 = 4u << 8;
inline constexpr std::uint32_t RCC_CFGR_PPRE2 = 7u << 11;  // APB2 prescaler
inline constexpr std::uint32_t RCC_CFGR_PPRE2_DIV1 = 0u << 11;
inline constexpr std::uint32_t RCC_CFGR_ADCPRE = 3u << 14;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC = 1u << 16;  // 1 = HSE (via PLLXTPRE)
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSI_Div2 = 0u << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSE = 1u << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;  // 1 = HSE / 2
inline constexpr std::uint32_t RCC_CFGR_PLLMULL = 0xFu << 18;
inline constexpr std::uint32_t RCC_CFGR_PLLMULL9 = 7u << 18;  // field value n means ×(n+2)
inline constexpr std::uint32_t RCC_CFGR_USBPRE = 1u << 22;
inline constexpr std::uint32_t RCC_CFGR_MCO = 7u << 24;

// Clock interrupt register: ready-interrupt enables (bits 12:8) and the
// flag-clear bits (LSI, LSE, HSI, HSE, PLL ready; clock security).
inline constexpr std::uint32_t RCC_CIR_ENABLES = 0x1Fu << 8;
inline constexpr std::uint32_t RCC_CIR_CLEAR_ALL = (0x1Fu << 16) | (1u << 23);

// ------------------------------------------------ FLASH bits
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 7u << 0;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_0 = 0u;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_1 = 1u;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_2 = 2u;
inline constexpr std::uint32_t FLASH_ACR_HLFCYA = 1u << 3;
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1u << 4;

#ifdef USE_STDPERIPH_DRIVER
#include "stm32f10x_conf.h"
#endif
