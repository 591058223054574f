// Interrupt controller set-up: priority grouping and per-channel init.
#pragma once

#include "stm32f10x.h"

struct NVIC_InitTypeDef {
  std::uint8_t NVIC_IRQChannel;                    // IRQn_Type value 0..59
  std::uint8_t NVIC_IRQChannelPreemptionPriority;  // within the grouping's range
  std::uint8_t NVIC_IRQChannelSubPriority;         // within the grouping's range
  FunctionalState NVIC_IRQChannelCmd;              // ENABLE: enable the channel
};

// Values for AIRCR.PRIGROUP (bits 10:8): group n gives n preemption bits.
inline constexpr std::uint32_t NVIC_PriorityGroup_0 = 0x700u;  // 0 preemption, 4 sub
inline constexpr std::uint32_t NVIC_PriorityGroup_1 = 0x600u;  // 1 preemption, 3 sub
inline constexpr std::uint32_t NVIC_PriorityGroup_2 = 0x500u;  // 2 preemption, 2 sub
inline constexpr std::uint32_t NVIC_PriorityGroup_3 = 0x400u;  // 3 preemption, 1 sub
inline constexpr std::uint32_t NVIC_PriorityGroup_4 = 0x300u;  // 4 preemption, 0 sub

extern "C" {
// Sets AIRCR.PRIGROUP to an NVIC_PriorityGroup_n; priority bytes already written stay as they are.
void NVIC_PriorityGroupConfig(std::uint32_t NVIC_PriorityGroup);
// ENABLE: priority byte under the grouping in force, then channel enabled; DISABLE: disabled only.
void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct);
}
