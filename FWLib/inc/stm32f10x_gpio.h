// General-purpose I/O: pin configuration, output set, EXTI line routing.
#pragma once

#include "stm32f10x.h"

// The MODE value of an output pin.
enum GPIOSpeed_TypeDef : std::uint8_t {
  GPIO_Speed_10MHz = GPIO_CR_MODE_OUT_10MHZ,
  GPIO_Speed_2MHz = GPIO_CR_MODE_OUT_2MHZ,
  GPIO_Speed_50MHz = GPIO_CR_MODE_OUT_50MHZ,
};

// Low nibble: CNF bits as they sit in the 4-bit pin field (bits 3:2).
// 0x10: output mode (the speed goes into MODE, bits 1:0).
// 0x20 / 0x40: input with pull-down / pull-up (the ODR bit picks which).
enum GPIOMode_TypeDef : std::uint8_t {
  GPIO_Mode_AIN = GPIO_CR_CNF_IN_ANALOG,
  GPIO_Mode_IN_FLOATING = GPIO_CR_CNF_IN_FLOATING,
  GPIO_Mode_IPD = 0x20 | GPIO_CR_CNF_IN_PULL,
  GPIO_Mode_IPU = 0x40 | GPIO_CR_CNF_IN_PULL,
  GPIO_Mode_Out_OD = 0x10 | GPIO_CR_CNF_OUT_OD,
  GPIO_Mode_Out_PP = 0x10 | GPIO_CR_CNF_OUT_PP,
  GPIO_Mode_AF_OD = 0x10 | GPIO_CR_CNF_AF_OD,
  GPIO_Mode_AF_PP = 0x10 | GPIO_CR_CNF_AF_PP,
};
static_assert(GPIO_Mode_IPU == 0x48 && GPIO_Mode_AF_PP == 0x18);

struct GPIO_InitTypeDef {
  std::uint16_t GPIO_Pin;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOMode_TypeDef GPIO_Mode;
};

inline constexpr std::uint16_t GPIO_Pin_0 = 1u << 0;
inline constexpr std::uint16_t GPIO_Pin_1 = 1u << 1;
inline constexpr std::uint16_t GPIO_Pin_2 = 1u << 2;
inline constexpr std::uint16_t GPIO_Pin_3 = 1u << 3;
inline constexpr std::uint16_t GPIO_Pin_4 = 1u << 4;
inline constexpr std::uint16_t GPIO_Pin_5 = 1u << 5;
inline constexpr std::uint16_t GPIO_Pin_6 = 1u << 6;
inline constexpr std::uint16_t GPIO_Pin_7 = 1u << 7;
inline constexpr std::uint16_t GPIO_Pin_8 = 1u << 8;
inline constexpr std::uint16_t GPIO_Pin_9 = 1u << 9;
inline constexpr std::uint16_t GPIO_Pin_10 = 1u << 10;
inline constexpr std::uint16_t GPIO_Pin_11 = 1u << 11;
inline constexpr std::uint16_t GPIO_Pin_12 = 1u << 12;
inline constexpr std::uint16_t GPIO_Pin_13 = 1u << 13;
inline constexpr std::uint16_t GPIO_Pin_14 = 1u << 14;
inline constexpr std::uint16_t GPIO_Pin_15 = 1u << 15;
inline constexpr std::uint16_t GPIO_Pin_All = 0xFFFFu;

// EXTI line sources: port (AFIO_EXTICRx field value) and pin (line number).
inline constexpr std::uint8_t GPIO_PortSourceGPIOA = 0;
inline constexpr std::uint8_t GPIO_PortSourceGPIOB = 1;
inline constexpr std::uint8_t GPIO_PortSourceGPIOC = 2;
inline constexpr std::uint8_t GPIO_PortSourceGPIOD = 3;
inline constexpr std::uint8_t GPIO_PortSourceGPIOE = 4;
inline constexpr std::uint8_t GPIO_PortSourceGPIOF = 5;
inline constexpr std::uint8_t GPIO_PortSourceGPIOG = 6;

inline constexpr std::uint8_t GPIO_PinSource0 = 0;
inline constexpr std::uint8_t GPIO_PinSource1 = 1;
inline constexpr std::uint8_t GPIO_PinSource2 = 2;
inline constexpr std::uint8_t GPIO_PinSource3 = 3;
inline constexpr std::uint8_t GPIO_PinSource4 = 4;
inline constexpr std::uint8_t GPIO_PinSource5 = 5;
inline constexpr std::uint8_t GPIO_PinSource6 = 6;
inline constexpr std::uint8_t GPIO_PinSource7 = 7;
inline constexpr std::uint8_t GPIO_PinSource8 = 8;
inline constexpr std::uint8_t GPIO_PinSource9 = 9;
inline constexpr std::uint8_t GPIO_PinSource10 = 10;
inline constexpr std::uint8_t GPIO_PinSource11 = 11;
inline constexpr std::uint8_t GPIO_PinSource12 = 12;
inline constexpr std::uint8_t GPIO_PinSource13 = 13;
inline constexpr std::uint8_t GPIO_PinSource14 = 14;
inline constexpr std::uint8_t GPIO_PinSource15 = 15;

extern "C" {
// Each pin of the mask takes the mode (outputs also the speed); IPU/IPD first set/clear ODR.
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
// Drives the pins of the mask high in one write; the others keep their level.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin);
// Routes pin 0..15 of port GPIO_PortSource to the EXTI line of that number; expects AFIO clocked.
void GPIO_EXTILineConfig(std::uint8_t GPIO_PortSource, std::uint8_t GPIO_PinSource);
}
