// STM32F103 high-density device: the register map (stm32f10x_regs.h) as
// peripheral objects, the core access layer, the board's oscillators and
// the peripheral library's state types.
#pragma once

#include <cstdint>

#include "stm32f10x_regs.h"
// After the map: the core layer needs the device's priority width.
#include "core_cm3.h"

enum FunctionalState : int { DISABLE = 0, ENABLE = 1 };
enum FlagStatus : int { RESET = 0, SET = 1 };
using ITStatus = FlagStatus;

// Board oscillators.
inline constexpr std::uint32_t HSE_VALUE = 8'000'000u;         // the board's crystal
inline constexpr std::uint32_t HSI_VALUE = 8'000'000u;         // internal RC
inline constexpr std::uint32_t HSE_STARTUP_TIMEOUT = 0x0500u;  // polls of HSERDY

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

#ifdef USE_STDPERIPH_DRIVER
#include "stm32f10x_conf.h"
#endif
