// DMA channel programming.
#pragma once

#include "stm32f10x.h"

struct DMA_InitTypeDef {
  std::uint32_t DMA_PeripheralBaseAddr;
  std::uint32_t DMA_MemoryBaseAddr;
  std::uint32_t DMA_DIR;
  std::uint32_t DMA_BufferSize;
  std::uint32_t DMA_PeripheralInc;
  std::uint32_t DMA_MemoryInc;
  std::uint32_t DMA_PeripheralDataSize;
  std::uint32_t DMA_MemoryDataSize;
  std::uint32_t DMA_Mode;
  std::uint32_t DMA_Priority;
  std::uint32_t DMA_M2M;
};

// CCR fields.
inline constexpr std::uint32_t DMA_DIR_PeripheralSRC = 0u;
inline constexpr std::uint32_t DMA_DIR_PeripheralDST = 1u << 4;
inline constexpr std::uint32_t DMA_Mode_Normal = 0u;
inline constexpr std::uint32_t DMA_Mode_Circular = 1u << 5;
inline constexpr std::uint32_t DMA_PeripheralInc_Disable = 0u;
inline constexpr std::uint32_t DMA_PeripheralInc_Enable = 1u << 6;
inline constexpr std::uint32_t DMA_MemoryInc_Disable = 0u;
inline constexpr std::uint32_t DMA_MemoryInc_Enable = 1u << 7;
inline constexpr std::uint32_t DMA_PeripheralDataSize_Byte = 0u << 8;
inline constexpr std::uint32_t DMA_PeripheralDataSize_HalfWord = 1u << 8;
inline constexpr std::uint32_t DMA_PeripheralDataSize_Word = 2u << 8;
inline constexpr std::uint32_t DMA_MemoryDataSize_Byte = 0u << 10;
inline constexpr std::uint32_t DMA_MemoryDataSize_HalfWord = 1u << 10;
inline constexpr std::uint32_t DMA_MemoryDataSize_Word = 2u << 10;
inline constexpr std::uint32_t DMA_Priority_Low = 0u << 12;
inline constexpr std::uint32_t DMA_Priority_Medium = 1u << 12;
inline constexpr std::uint32_t DMA_Priority_High = 2u << 12;
inline constexpr std::uint32_t DMA_Priority_VeryHigh = 3u << 12;
inline constexpr std::uint32_t DMA_M2M_Disable = 0u;
inline constexpr std::uint32_t DMA_M2M_Enable = 1u << 14;

extern "C" {
void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct);
void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState);
}
