// External interrupt lines: arming, status and acknowledge.
#pragma once

#include "stm32f10x.h"

enum EXTIMode_TypeDef : std::uint8_t {
  EXTI_Mode_Interrupt = 0x00,
  EXTI_Mode_Event = 0x04,
};

enum EXTITrigger_TypeDef : std::uint8_t {
  EXTI_Trigger_Rising = 0x08,
  EXTI_Trigger_Falling = 0x0C,
  EXTI_Trigger_Rising_Falling = 0x10,
};

struct EXTI_InitTypeDef {
  std::uint32_t EXTI_Line;  // one or more EXTI_LineN bits
  EXTIMode_TypeDef EXTI_Mode;
  EXTITrigger_TypeDef EXTI_Trigger;
  FunctionalState EXTI_LineCmd;
};

inline constexpr std::uint32_t EXTI_Line0 = 1u << 0;
inline constexpr std::uint32_t EXTI_Line1 = 1u << 1;
inline constexpr std::uint32_t EXTI_Line2 = 1u << 2;
inline constexpr std::uint32_t EXTI_Line3 = 1u << 3;
inline constexpr std::uint32_t EXTI_Line4 = 1u << 4;
inline constexpr std::uint32_t EXTI_Line5 = 1u << 5;
inline constexpr std::uint32_t EXTI_Line6 = 1u << 6;
inline constexpr std::uint32_t EXTI_Line7 = 1u << 7;
inline constexpr std::uint32_t EXTI_Line8 = 1u << 8;
inline constexpr std::uint32_t EXTI_Line9 = 1u << 9;
inline constexpr std::uint32_t EXTI_Line10 = 1u << 10;
inline constexpr std::uint32_t EXTI_Line11 = 1u << 11;
inline constexpr std::uint32_t EXTI_Line12 = 1u << 12;
inline constexpr std::uint32_t EXTI_Line13 = 1u << 13;
inline constexpr std::uint32_t EXTI_Line14 = 1u << 14;
inline constexpr std::uint32_t EXTI_Line15 = 1u << 15;
inline constexpr std::uint32_t EXTI_Line16 = 1u << 16;  // PVD
inline constexpr std::uint32_t EXTI_Line17 = 1u << 17;  // RTC alarm
inline constexpr std::uint32_t EXTI_Line18 = 1u << 18;  // USB wake-up

extern "C" {
// ENABLE: lines unmasked in one mode (interrupt or event) on the chosen edges; DISABLE: masked.
void EXTI_Init(EXTI_InitTypeDef* EXTI_InitStruct);
// SET when the line is pending and unmasked as an interrupt; expects one EXTI_LineN.
ITStatus EXTI_GetITStatus(std::uint32_t EXTI_Line);
// Clears the pending bit of each line given; other lines stay pending.
void EXTI_ClearITPendingBit(std::uint32_t EXTI_Line);
}
