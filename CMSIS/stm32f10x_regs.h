// STM32F103 high-density register map: interrupt numbers, base addresses,
// register block layouts and the bits of every register the firmware's
// peripheral layer programs. Written from the device reference manual.
// Declarations only, no access: host code (tests, tools) includes it as
// well as the firmware.
#pragma once

#include <cstddef>
#include <cstdint>

// Interrupt and exception numbers: negative for the core's system
// exceptions, 0..59 for the device's interrupt lines.
enum IRQn_Type : int {
  // Each negative value is the core exception number minus 16, so NMI, exception 2, is -14. For
  // the negatives, NVIC_SetPriority takes the low four bits of the value as an unsigned number and
  // subtracts 4 to index SCB->SHP.
  NonMaskableInt_IRQn = -14,
  // Exception 4. It is the first entry of SCB->SHP: 0xFFFFFFF4 & 0xF = 4, minus 4 gives SHP[0].
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  // Exception 11. Its priority byte is SHP[7]: 0xFFFFFFFB & 0xF = 11, minus 4 = 7.
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  // Exception 15, the last SHP entry: 0xFFFFFFFF & 0xF = 15, minus 4 = 11. SysTick_Config gives it
  // level (1 << 4) - 1 = 15, so 15 << 4 = 0xF0 lands in SHP[11].
  SysTick_IRQn = -1,

  // Device lines start at 0. A line n is enabled through NVIC->ISER[n >> 5], bit n & 31, and takes
  // its priority from NVIC->IP[n]. The order must match the device slots of __Vectors, where line
  // n is slot 15 + n.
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
  // Worked example: 37 >> 5 = 1 and 37 & 31 = 5, so enabling this line writes 1 << 5 to ISER[1],
  // and its priority byte is IP[37].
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
  // This is the highest line, and the vector table has 60 device slots to match. A line added
  // beyond it needs a slot there too.
  DMA2_Channel4_5_IRQn = 59,
};

// Four priority bits are implemented (bits 7:4 of each priority byte).
#define __NVIC_PRIO_BITS 4

// ------------------------------------------------------ memory map
inline constexpr std::uintptr_t FLASH_BASE = 0x08000000u;
inline constexpr std::uintptr_t SRAM_BASE = 0x20000000u;
// The three bus regions follow from here: APB1 at 0x40000000, APB2 at 0x40010000 and AHB at
// 0x40020000.
inline constexpr std::uintptr_t PERIPH_BASE = 0x40000000u;
inline constexpr std::uintptr_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr std::uintptr_t APB2PERIPH_BASE = PERIPH_BASE + 0x10000u;
inline constexpr std::uintptr_t AHBPERIPH_BASE = PERIPH_BASE + 0x20000u;

// This is 0x40007400 on APB1. Its clock enable is in APB1ENR, unlike the APB2 blocks below.
inline constexpr std::uintptr_t DAC_BASE = APB1PERIPH_BASE + 0x7400u;
// AFIO sits at the very start of APB2, at 0x40010000.
inline constexpr std::uintptr_t AFIO_BASE = APB2PERIPH_BASE + 0x0000u;
inline constexpr std::uintptr_t EXTI_BASE = APB2PERIPH_BASE + 0x0400u;
// Ports A..G lie 0x400 apart, so GPIOC is 0x40011000. They run in the same order as port numbers
// 0..6 in the EXTICR fields.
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
// Channel n (1..7) starts at 0x08 + 0x14 * (n - 1), so channel 7 is at 0x08 + 0x78 = 0x80. The
// 20-byte stride is one word longer than DMA_Channel_TypeDef.
inline constexpr std::uintptr_t DMA1_Channel1_BASE = DMA1_BASE + 0x0008u;
inline constexpr std::uintptr_t DMA1_Channel2_BASE = DMA1_BASE + 0x001Cu;
inline constexpr std::uintptr_t DMA1_Channel3_BASE = DMA1_BASE + 0x0030u;
inline constexpr std::uintptr_t DMA1_Channel4_BASE = DMA1_BASE + 0x0044u;
inline constexpr std::uintptr_t DMA1_Channel5_BASE = DMA1_BASE + 0x0058u;
inline constexpr std::uintptr_t DMA1_Channel6_BASE = DMA1_BASE + 0x006Cu;
inline constexpr std::uintptr_t DMA1_Channel7_BASE = DMA1_BASE + 0x0080u;
inline constexpr std::uintptr_t RCC_BASE = AHBPERIPH_BASE + 0x1000u;
// These are the flash interface registers at 0x40022000, not the flash memory at FLASH_BASE. The
// FLASH access macro uses this address.
inline constexpr std::uintptr_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000u;

// ------------------------------------------------ register blocks
struct RCC_TypeDef {
  // This register holds the on and ready bits of the clock sources (HSI, HSE, PLL) and the clock
  // security enable.
  volatile std::uint32_t CR;
  volatile std::uint32_t CFGR;
  // Ready-interrupt enables and flag clears. Writes to it use RCC_CIR_ENABLES and
  // RCC_CIR_CLEAR_ALL.
  volatile std::uint32_t CIR;
  // The reset registers hold a peripheral in reset while its bit is 1. They are separate from the
  // clock enables below.
  volatile std::uint32_t APB2RSTR;
  volatile std::uint32_t APB1RSTR;
  volatile std::uint32_t AHBENR;
  // A peripheral's clock bit here or in AHBENR/APB1ENR is set before its block is programmed. This
  // one covers AFIO, the GPIO ports, ADC1 and USART1.
  volatile std::uint32_t APB2ENR;
  volatile std::uint32_t APB1ENR;
  volatile std::uint32_t BDCR;
  volatile std::uint32_t CSR;
};
// Every block in this file has its offsets checked like this. A field dropped or reordered fails
// the build instead of silently addressing the wrong register.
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
  // Flash wait states, half-cycle access and prefetch. The latency has to be raised before the
  // system clock is switched to a faster source.
  volatile std::uint32_t ACR;
  volatile std::uint32_t KEYR;
  volatile std::uint32_t OPTKEYR;
  volatile std::uint32_t SR;
  volatile std::uint32_t CR;
  volatile std::uint32_t AR;
  // This word only keeps OBR at 0x1C.
  std::uint32_t reserved;
  // The option-byte and write-protection registers are read-only here.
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
  // A single write changes chosen ODR bits without reading ODR back, so an interrupt cannot slip
  // in between. For example, 1 << 5 sets pin 5 and 1 << 21 resets it. If both halves name a pin,
  // the set wins.
  volatile std::uint32_t BSRR;  // low half sets, high half resets
  volatile std::uint32_t BRR;   // resets
  // Once the lock sequence has been applied, the pin configuration stays fixed until reset.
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
  // The register for line n is EXTICR[n / 4], and the shift within it is afio_exticr_shift(n).
  volatile std::uint32_t EXTICR[4];  // 4 bits of port per EXTI line
  // This keeps MAPR2 at 0x1C.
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
  // Write only the bits to clear. Reading PR and writing the value back would also clear every
  // other pending line.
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
  // Reading DR clears RXNE and writing it clears TXE. Only the low 9 bits carry data.
  volatile std::uint32_t DR;
  // Worked example at 72 MHz and 115200 baud: 72e6 / (16 * 115200) = 39.0625. That gives mantissa
  // 39 and fraction 0.0625 * 16 = 1, so BRR = (39 << 4) | 1 = 0x271.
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
  // Channel c has its field at (c - 10) * 3 here. Channel 12, for example, uses bits 8:6.
  volatile std::uint32_t SMPR1;  // sample times of channels 10..17
  // Channel c has its field at c * 3 here, so channel 3 uses bits 11:9.
  volatile std::uint32_t SMPR2;  // channels 0..9
  volatile std::uint32_t JOFR1;
  volatile std::uint32_t JOFR2;
  volatile std::uint32_t JOFR3;
  volatile std::uint32_t JOFR4;
  volatile std::uint32_t HTR;
  volatile std::uint32_t LTR;
  // SQR1 also holds the conversion count L in bits 23:20.
  volatile std::uint32_t SQR1;  // sequence length, ranks 13..16
  volatile std::uint32_t SQR2;  // ranks 7..12
  volatile std::uint32_t SQR3;  // ranks 1..6
  volatile std::uint32_t JSQR;
  volatile const std::uint32_t JDR1;
  volatile const std::uint32_t JDR2;
  volatile const std::uint32_t JDR3;
  volatile const std::uint32_t JDR4;
  // This holds the latest regular result. A DMA channel whose CPAR points here collects the
  // results of a scan.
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

// Only the shared flag registers are in this block. Each channel's own registers are a separate
// DMA_Channel_TypeDef at its own base.
struct DMA_TypeDef {
  // The flags here are read-only. They are cleared by writing the same bit positions to IFCR.
  volatile const std::uint32_t ISR;
  volatile std::uint32_t IFCR;
};
static_assert(offsetof(DMA_TypeDef, ISR) == 0x0);
static_assert(offsetof(DMA_TypeDef, IFCR) == 0x4);

struct DMA_Channel_TypeDef {
  // The channel runs while EN is set. Count and addresses are written with EN clear, then EN is
  // set last.
  volatile std::uint32_t CCR;
  // The count of transfers left counts down to 0. In circular mode it reloads its start value.
  volatile std::uint32_t CNDTR;
  // The peripheral address, for example the address of ADC1->DR. CMAR holds the memory address.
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
  // 12-bit data right-aligned. DHR12L1 takes the same value left-aligned, and DHR8R1 takes 8 bits.
  volatile std::uint32_t DHR12R1;
  volatile std::uint32_t DHR12L1;
  volatile std::uint32_t DHR8R1;
  volatile std::uint32_t DHR12R2;
  volatile std::uint32_t DHR12L2;
  volatile std::uint32_t DHR8R2;
  // Dual registers load both channels in one write: channel 1 in the low half and channel 2 in the
  // high half.
  volatile std::uint32_t DHR12RD;
  volatile std::uint32_t DHR12LD;
  volatile std::uint32_t DHR8RD;
  // DOR is the value the channel is converting now. It is read-only and is filled from DHR on a
  // trigger.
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

// ------------------------------------------------ RCC bits
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
// This bit selects an external clock signal instead of a crystal. It is only changed while HSE is
// off.
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr std::uint32_t RCC_CR_CSSON = 1u << 19;
// The PLL fields of CFGR are written while PLLON is clear. PLLRDY then shows when the PLL output
// can be selected.
inline constexpr std::uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1u << 25;

// SW requests a clock source and SWS reports the one in use. The switch is complete when SWS
// equals SW << 2, for example SW_PLL (2) and SWS_PLL (8).
inline constexpr std::uint32_t RCC_CFGR_SW = 3u << 0;  // system clock switch
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = 1u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 2u << 0;
inline constexpr std::uint32_t RCC_CFGR_SWS_Pos = 2u;
inline constexpr std::uint32_t RCC_CFGR_SWS = 3u << 2;  // switch status
inline constexpr std::uint32_t RCC_CFGR_SWS_HSI = 0u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSE = 1u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL = 2u << 2;
inline constexpr std::uint32_t RCC_CFGR_HPRE_Pos = 4u;
inline constexpr std::uint32_t RCC_CFGR_HPRE = 0xFu << 4;  // AHB prescaler
inline constexpr std::uint32_t RCC_CFGR_HPRE_DIV1 = 0u << 4;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_Pos = 8u;
inline constexpr std::uint32_t RCC_CFGR_PPRE1 = 7u << 8;  // APB1 prescaler
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV1 = 0u << 8;
// 4 << 8 divides by 2. With a 72 MHz system clock, APB1 then runs at 36 MHz, the highest it
// allows.
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV2 = 4u << 8;
inline constexpr std::uint32_t RCC_CFGR_PPRE2_Pos = 11u;
inline constexpr std::uint32_t RCC_CFGR_PPRE2 = 7u << 11;  // APB2 prescaler
inline constexpr std::uint32_t RCC_CFGR_PPRE2_DIV1 = 0u << 11;
inline constexpr std::uint32_t RCC_CFGR_ADCPRE_Pos = 14u;
inline constexpr std::uint32_t RCC_CFGR_ADCPRE = 3u << 14;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC = 1u << 16;  // 1 = HSE (via PLLXTPRE)
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSI_Div2 = 0u << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSE = 1u << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;  // 1 = HSE / 2
inline constexpr std::uint32_t RCC_CFGR_PLLMULL_Pos = 18u;
inline constexpr std::uint32_t RCC_CFGR_PLLMULL = 0xFu << 18;
// Field value 7 multiplies by 9. The board's 8 MHz HSE through the PLL gives 8 MHz × 9 = 72 MHz.
inline constexpr std::uint32_t RCC_CFGR_PLLMULL9 = 7u << 18;  // field value n means ×(n+2)
inline constexpr std::uint32_t RCC_CFGR_USBPRE = 1u << 22;
inline constexpr std::uint32_t RCC_CFGR_MCO = 7u << 24;

// Clock interrupt register: ready-interrupt enables (bits 12:8) and the
// flag-clear bits (LSI, LSE, HSI, HSE, PLL ready; clock security).
inline constexpr std::uint32_t RCC_CIR_ENABLES = 0x1Fu << 8;
inline constexpr std::uint32_t RCC_CIR_CLEAR_ALL = (0x1Fu << 16) | (1u << 23);

// Clock enables of the peripherals this board uses.
inline constexpr std::uint32_t RCC_AHBENR_DMA1EN = 1u << 0;
inline constexpr std::uint32_t RCC_AHBENR_DMA2EN = 1u << 1;
inline constexpr std::uint32_t RCC_APB2ENR_AFIOEN = 1u << 0;
// Port p (A = 0 .. G = 6) has its enable at bit 2 + p, so port C, p = 2, is bit 4.
inline constexpr std::uint32_t RCC_APB2ENR_IOPAEN = 1u << 2;
inline constexpr std::uint32_t RCC_APB2ENR_IOPBEN = 1u << 3;
inline constexpr std::uint32_t RCC_APB2ENR_IOPCEN = 1u << 4;
inline constexpr std::uint32_t RCC_APB2ENR_IOPDEN = 1u << 5;
inline constexpr std::uint32_t RCC_APB2ENR_IOPEEN = 1u << 6;
inline constexpr std::uint32_t RCC_APB2ENR_IOPFEN = 1u << 7;
inline constexpr std::uint32_t RCC_APB2ENR_IOPGEN = 1u << 8;
inline constexpr std::uint32_t RCC_APB2ENR_ADC1EN = 1u << 9;
inline constexpr std::uint32_t RCC_APB2ENR_ADC2EN = 1u << 10;
inline constexpr std::uint32_t RCC_APB2ENR_TIM1EN = 1u << 11;
inline constexpr std::uint32_t RCC_APB2ENR_SPI1EN = 1u << 12;
inline constexpr std::uint32_t RCC_APB2ENR_TIM8EN = 1u << 13;
inline constexpr std::uint32_t RCC_APB2ENR_USART1EN = 1u << 14;
inline constexpr std::uint32_t RCC_APB2ENR_ADC3EN = 1u << 15;
// The DAC is clocked from APB1, so its enable is in APB1ENR.
inline constexpr std::uint32_t RCC_APB1ENR_DACEN = 1u << 29;

// ------------------------------------------------ FLASH bits
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 7u << 0;
// These are wait-state counts written into the LATENCY field: 0 up to 24 MHz, 1 up to 48 MHz and 2
// up to 72 MHz.
inline constexpr std::uint32_t FLASH_ACR_LATENCY_0 = 0u;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_1 = 1u;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_2 = 2u;
inline constexpr std::uint32_t FLASH_ACR_HLFCYA = 1u << 3;
// Prefetch buffer enable. It only takes effect while the system clock comes from an 8 MHz source
// or slower, so it is set early in clock setup.
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1u << 4;

// ------------------------------------------------ GPIO bits
// CRL holds pins 0..7 and CRH pins 8..15, four bits a pin: MODE (bits 1:0
// of the nibble) and CNF (bits 3:2).
inline constexpr std::uint32_t GPIO_CR_PINS = 8u;  // pins per register
inline constexpr std::uint32_t GPIO_CR_PIN_WIDTH = 4u;
inline constexpr std::uint32_t GPIO_CR_PIN_Msk = 0xFu;
inline constexpr std::uint32_t GPIO_CR_MODE = 3u << 0;
inline constexpr std::uint32_t GPIO_CR_MODE_INPUT = 0u << 0;
// Any nonzero MODE makes the pin an output. The value is its maximum switching speed.
inline constexpr std::uint32_t GPIO_CR_MODE_OUT_10MHZ = 1u << 0;
inline constexpr std::uint32_t GPIO_CR_MODE_OUT_2MHZ = 2u << 0;
inline constexpr std::uint32_t GPIO_CR_MODE_OUT_50MHZ = 3u << 0;
inline constexpr std::uint32_t GPIO_CR_CNF = 3u << 2;
// CNF as an input (MODE 00)
inline constexpr std::uint32_t GPIO_CR_CNF_IN_ANALOG = 0u << 2;
inline constexpr std::uint32_t GPIO_CR_CNF_IN_FLOATING = 1u << 2;
// With this CNF, an ODR bit of 1 pulls the pin up and 0 pulls it down.
inline constexpr std::uint32_t GPIO_CR_CNF_IN_PULL = 2u << 2;  // ODR picks up or down
// CNF as an output (MODE 01..11)
inline constexpr std::uint32_t GPIO_CR_CNF_OUT_PP = 0u << 2;
inline constexpr std::uint32_t GPIO_CR_CNF_OUT_OD = 1u << 2;
// Alternate function push-pull, where the peripheral drives the pin, for example a USART transmit
// line.
inline constexpr std::uint32_t GPIO_CR_CNF_AF_PP = 2u << 2;
inline constexpr std::uint32_t GPIO_CR_CNF_AF_OD = 3u << 2;
// Reset state of every pin: floating input.
inline constexpr std::uint32_t GPIO_CR_RESET = 0x44444444u;
// BSRR: bits 15:0 set ODR bits, bits 31:16 reset them.
inline constexpr std::uint32_t GPIO_BSRR_RESET_Pos = 16u;

// Bit position of pin `pin`'s nibble in its configuration register.
constexpr std::uint32_t gpio_cr_shift(std::uint32_t pin) {
  // Worked example: pin 10 gives (10 % 8) * 4 = 8, which is bits 11:8 of CRH. The caller picks CRL
  // or CRH itself.
  return (pin % GPIO_CR_PINS) * GPIO_CR_PIN_WIDTH;
}

// ------------------------------------------------ AFIO bits
// EXTICR1..4 route EXTI lines 0..15, four lines a register, four bits a
// line holding the port number (0 = A .. 6 = G).
inline constexpr std::uint32_t AFIO_EXTICR_LINES = 4u;  // lines per register
inline constexpr std::uint32_t AFIO_EXTICR_WIDTH = 4u;
inline constexpr std::uint32_t AFIO_EXTICR_PORT_Msk = 0xFu;

constexpr std::uint32_t afio_exticr_shift(std::uint32_t line) {
  return (line % AFIO_EXTICR_LINES) * AFIO_EXTICR_WIDTH;
}

// ------------------------------------------------ EXTI bits
// Every EXTI register has one bit per line: 0..15 the GPIO lines, 16 PVD,
// 17 RTC alarm, 18 USB wake-up. PR is write-1-to-clear.
inline constexpr std::uint32_t EXTI_LINES = 19u;
inline constexpr std::uint32_t EXTI_LINES_Msk = (1u << EXTI_LINES) - 1u;

// ------------------------------------------------ USART bits
inline constexpr std::uint32_t USART_SR_PE = 1u << 0;
inline constexpr std::uint32_t USART_SR_FE = 1u << 1;
inline constexpr std::uint32_t USART_SR_NE = 1u << 2;
// The error flags are cleared by reading SR and then DR, in that order.
inline constexpr std::uint32_t USART_SR_ORE = 1u << 3;
inline constexpr std::uint32_t USART_SR_IDLE = 1u << 4;
inline constexpr std::uint32_t USART_SR_RXNE = 1u << 5;  // cleared by reading DR
inline constexpr std::uint32_t USART_SR_TC = 1u << 6;    // cleared by writing 0
// TXE is set while DR can take the next byte. TC is set once the last frame has fully left the
// shift register.
inline constexpr std::uint32_t USART_SR_TXE = 1u << 7;
inline constexpr std::uint32_t USART_SR_LBD = 1u << 8;
inline constexpr std::uint32_t USART_SR_CTS = 1u << 9;

inline constexpr std::uint32_t USART_DR_DR = 0x1FFu;  // 9 data bits

// BRR divides the clock by 16 × (mantissa + fraction / 16).
inline constexpr std::uint32_t USART_BRR_DIV_Fraction = 0xFu << 0;  // sixteenths
inline constexpr std::uint32_t USART_BRR_DIV_Mantissa = 0xFFFu << 4;

inline constexpr std::uint32_t USART_CR1_SBK = 1u << 0;
inline constexpr std::uint32_t USART_CR1_RWU = 1u << 1;
inline constexpr std::uint32_t USART_CR1_RE = 1u << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1u << 3;
inline constexpr std::uint32_t USART_CR1_IDLEIE = 1u << 4;
inline constexpr std::uint32_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr std::uint32_t USART_CR1_TCIE = 1u << 6;
inline constexpr std::uint32_t USART_CR1_TXEIE = 1u << 7;
inline constexpr std::uint32_t USART_CR1_PEIE = 1u << 8;
// Parity uses the top data bit. Eight data bits plus parity therefore need M set.
inline constexpr std::uint32_t USART_CR1_PS = 1u << 9;  // 1 = odd parity
inline constexpr std::uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr std::uint32_t USART_CR1_WAKE = 1u << 11;
inline constexpr std::uint32_t USART_CR1_M = 1u << 12;  // 1 = 9 data bits
// The USART runs only while UE is set. Baud rate and frame format are set before it.
inline constexpr std::uint32_t USART_CR1_UE = 1u << 13;

inline constexpr std::uint32_t USART_CR2_ADD = 0xFu << 0;
inline constexpr std::uint32_t USART_CR2_LBDL = 1u << 5;
inline constexpr std::uint32_t USART_CR2_LBDIE = 1u << 6;
inline constexpr std::uint32_t USART_CR2_LBCL = 1u << 8;
inline constexpr std::uint32_t USART_CR2_CPHA = 1u << 9;
inline constexpr std::uint32_t USART_CR2_CPOL = 1u << 10;
inline constexpr std::uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr std::uint32_t USART_CR2_STOP = 3u << 12;  // 00: 1, 01: 0.5, 10: 2, 11: 1.5
inline constexpr std::uint32_t USART_CR2_LINEN = 1u << 14;

inline constexpr std::uint32_t USART_CR3_EIE = 1u << 0;
inline constexpr std::uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr std::uint32_t USART_CR3_IRLP = 1u << 2;
inline constexpr std::uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr std::uint32_t USART_CR3_NACK = 1u << 4;
inline constexpr std::uint32_t USART_CR3_SCEN = 1u << 5;
// Each of these makes the USART request DMA transfers, on RXNE (DMAR) and on TXE (DMAT).
inline constexpr std::uint32_t USART_CR3_DMAR = 1u << 6;
inline constexpr std::uint32_t USART_CR3_DMAT = 1u << 7;
inline constexpr std::uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr std::uint32_t USART_CR3_CTSIE = 1u << 10;

// ------------------------------------------------ ADC bits
inline constexpr std::uint32_t ADC_SR_AWD = 1u << 0;
// End of a regular conversion. Reading DR clears it.
inline constexpr std::uint32_t ADC_SR_EOC = 1u << 1;
inline constexpr std::uint32_t ADC_SR_JEOC = 1u << 2;
inline constexpr std::uint32_t ADC_SR_JSTRT = 1u << 3;
inline constexpr std::uint32_t ADC_SR_STRT = 1u << 4;

inline constexpr std::uint32_t ADC_CR1_AWDCH = 0x1Fu << 0;
inline constexpr std::uint32_t ADC_CR1_EOCIE = 1u << 5;
inline constexpr std::uint32_t ADC_CR1_AWDIE = 1u << 6;
inline constexpr std::uint32_t ADC_CR1_JEOCIE = 1u << 7;
inline constexpr std::uint32_t ADC_CR1_SCAN = 1u << 8;
// Shift positions are given so a flag can be placed from a 0 or 1 value, for example enable <<
// ADC_CR1_SCAN_Pos.
inline constexpr std::uint32_t ADC_CR1_SCAN_Pos = 8u;
inline constexpr std::uint32_t ADC_CR1_AWDSGL = 1u << 9;
inline constexpr std::uint32_t ADC_CR1_JAUTO = 1u << 10;
inline constexpr std::uint32_t ADC_CR1_DISCEN = 1u << 11;
inline constexpr std::uint32_t ADC_CR1_JDISCEN = 1u << 12;
inline constexpr std::uint32_t ADC_CR1_DISCNUM = 7u << 13;
inline constexpr std::uint32_t ADC_CR1_DUALMOD = 0xFu << 16;  // 0000: independent
inline constexpr std::uint32_t ADC_CR1_JAWDEN = 1u << 22;
inline constexpr std::uint32_t ADC_CR1_AWDEN = 1u << 23;

// Setting ADON powers the converter up. Writing 1 to it again while it is already set starts a
// conversion.
inline constexpr std::uint32_t ADC_CR2_ADON = 1u << 0;
inline constexpr std::uint32_t ADC_CR2_CONT = 1u << 1;
inline constexpr std::uint32_t ADC_CR2_CONT_Pos = 1u;
// Calibration runs with ADON set. Code sets RSTCAL and waits for it to read 0, then does the same
// with CAL.
inline constexpr std::uint32_t ADC_CR2_CAL = 1u << 2;     // set by software, cleared when done
inline constexpr std::uint32_t ADC_CR2_RSTCAL = 1u << 3;  // the same for the reset step
inline constexpr std::uint32_t ADC_CR2_DMA = 1u << 8;
inline constexpr std::uint32_t ADC_CR2_ALIGN = 1u << 11;  // 1 = left aligned
inline constexpr std::uint32_t ADC_CR2_JEXTSEL = 7u << 12;
inline constexpr std::uint32_t ADC_CR2_JEXTTRIG = 1u << 15;
inline constexpr std::uint32_t ADC_CR2_EXTSEL = 7u << 17;
// All three EXTSEL bits select SWSTART as the trigger. EXTTRIG must also be set for SWSTART to
// start regular conversions.
inline constexpr std::uint32_t ADC_CR2_EXTSEL_SWSTART = 7u << 17;
inline constexpr std::uint32_t ADC_CR2_EXTTRIG = 1u << 20;
inline constexpr std::uint32_t ADC_CR2_JSWSTART = 1u << 21;
inline constexpr std::uint32_t ADC_CR2_SWSTART = 1u << 22;
// This bit connects the temperature sensor (channel 16) and the internal reference (channel 17).
inline constexpr std::uint32_t ADC_CR2_TSVREFE = 1u << 23;

// Sample times: three bits a channel, channels 0..9 in SMPR2 and 10..17
// in SMPR1.
inline constexpr std::uint32_t ADC_SMPR_WIDTH = 3u;
inline constexpr std::uint32_t ADC_SMPR_Msk = 7u;
// Channels below this count are in SMPR2, the rest in SMPR1. A 3-bit code c for channel 5 goes at
// bits 17:15 of SMPR2.
inline constexpr std::uint32_t ADC_SMPR2_CHANNELS = 10u;

// Regular sequence: five bits a rank, ranks 1..6 in SQR3, 7..12 in SQR2,
// 13..16 in SQR1 below its length field L (number of conversions - 1).
inline constexpr std::uint32_t ADC_SQR_WIDTH = 5u;
inline constexpr std::uint32_t ADC_SQR_Msk = 0x1Fu;
// Rank r uses register SQR3, SQR2 or SQR1 for (r - 1) / 6 = 0, 1 or 2, at shift ((r - 1) % 6) * 5.
// Rank 8 lands in SQR2 bits 9:5.
inline constexpr std::uint32_t ADC_SQR_RANKS = 6u;  // ranks per register
inline constexpr std::uint32_t ADC_SQR1_L = 0xFu << 20;
// Worked example: three conversions give L = 2, written as 2 << 20.
inline constexpr std::uint32_t ADC_SQR1_L_Pos = 20u;

inline constexpr std::uint32_t ADC_DR_DATA = 0xFFFFu;

// ------------------------------------------------ DMA bits
// ISR and IFCR: four flags a channel, channel n (1..7) from bit 4 * (n - 1).
inline constexpr std::uint32_t DMA_ISR_GIF1 = 1u << 0;
inline constexpr std::uint32_t DMA_ISR_TCIF1 = 1u << 1;
inline constexpr std::uint32_t DMA_ISR_HTIF1 = 1u << 2;
inline constexpr std::uint32_t DMA_ISR_TEIF1 = 1u << 3;
inline constexpr std::uint32_t DMA_ISR_CHANNEL_WIDTH = 4u;

inline constexpr std::uint32_t DMA_CCR_EN = 1u << 0;
inline constexpr std::uint32_t DMA_CCR_TCIE = 1u << 1;
inline constexpr std::uint32_t DMA_CCR_HTIE = 1u << 2;
inline constexpr std::uint32_t DMA_CCR_TEIE = 1u << 3;
// With DIR clear the channel reads from the peripheral at CPAR and writes to memory at CMAR.
inline constexpr std::uint32_t DMA_CCR_DIR = 1u << 4;  // 1 = read from memory
inline constexpr std::uint32_t DMA_CCR_CIRC = 1u << 5;
inline constexpr std::uint32_t DMA_CCR_PINC = 1u << 6;
inline constexpr std::uint32_t DMA_CCR_MINC = 1u << 7;
// The size codes go here. The same codes in MSIZE give the memory side's width.
inline constexpr std::uint32_t DMA_CCR_PSIZE = 3u << 8;  // 00: 8, 01: 16, 10: 32 bits
inline constexpr std::uint32_t DMA_CCR_MSIZE = 3u << 10;
inline constexpr std::uint32_t DMA_CCR_PL = 3u << 12;  // priority, 11 = very high
inline constexpr std::uint32_t DMA_CCR_MEM2MEM = 1u << 14;

// This is a 16-bit field, so one run moves at most 65535 items.
inline constexpr std::uint32_t DMA_CNDTR_NDT = 0xFFFFu;

// ------------------------------------------------ DAC bits
// Channel 1's control fields; channel 2's are the same 16 bits higher.
inline constexpr std::uint32_t DAC_CR_CH2_Pos = 16u;
inline constexpr std::uint32_t DAC_CR_EN1 = 1u << 0;
inline constexpr std::uint32_t DAC_CR_BOFF1 = 1u << 1;  // 1 = output buffer off
inline constexpr std::uint32_t DAC_CR_TEN1 = 1u << 2;
// The select field is used only while TEN1 is set. With 111 the conversion starts on a write to
// SWTRIGR.
inline constexpr std::uint32_t DAC_CR_TSEL1 = 7u << 3;  // 111: software trigger
inline constexpr std::uint32_t DAC_CR_WAVE1 = 3u << 6;
inline constexpr std::uint32_t DAC_CR_WAVE1_NOISE = 1u << 6;
inline constexpr std::uint32_t DAC_CR_WAVE1_TRIANGLE = 2u << 6;
// For noise or triangle waves, this field sets the mask or amplitude.
inline constexpr std::uint32_t DAC_CR_MAMP1 = 0xFu << 8;
inline constexpr std::uint32_t DAC_CR_DMAEN1 = 1u << 12;
inline constexpr std::uint32_t DAC_CR_EN2 = DAC_CR_EN1 << DAC_CR_CH2_Pos;

// Hardware clears each bit once it has moved the holding register into the output register.
inline constexpr std::uint32_t DAC_SWTRIGR_SWTRIG1 = 1u << 0;
inline constexpr std::uint32_t DAC_SWTRIGR_SWTRIG2 = 1u << 1;

// Holding registers keep only their data bits.
inline constexpr std::uint32_t DAC_DHR12R_DATA = 0xFFFu << 0;
// Left-aligned 12-bit data sits in bits 15:4, so a value 0xABC is written as 0xABC0.
inline constexpr std::uint32_t DAC_DHR12L_DATA = 0xFFFu << 4;
inline constexpr std::uint32_t DAC_DHR8R_DATA = 0xFFu << 0;
// Only the low 12 bits of the output registers carry the converted value.
inline constexpr std::uint32_t DAC_DOR_DATA = 0xFFFu;
