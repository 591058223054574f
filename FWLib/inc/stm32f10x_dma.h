// DMA channel programming.
#pragma once

#include "stm32f10x.h"

// Each field from DMA_DIR to DMA_M2M takes one of the CCR values below; the choices named
// _Disable, _Normal, _Low, _Byte and PeripheralSRC are all 0, so a zeroed field selects them.
struct DMA_InitTypeDef {
  // A register address held as a 32-bit integer, so a pointer needs a cast.
  std::uint32_t DMA_PeripheralBaseAddr;
  std::uint32_t DMA_MemoryBaseAddr;
  std::uint32_t DMA_DIR;
  // Number of transfers, counted in data items rather than bytes.
  std::uint32_t DMA_BufferSize;
  std::uint32_t DMA_PeripheralInc;
  std::uint32_t DMA_MemoryInc;
  std::uint32_t DMA_PeripheralDataSize;
  std::uint32_t DMA_MemoryDataSize;
  std::uint32_t DMA_Mode;
  std::uint32_t DMA_Priority;
  std::uint32_t DMA_M2M;
};

// CCR field values.
inline constexpr std::uint32_t DMA_DIR_PeripheralSRC = 0u;
// A set DIR bit makes memory the source and the peripheral the destination.
inline constexpr std::uint32_t DMA_DIR_PeripheralDST = DMA_CCR_DIR;
inline constexpr std::uint32_t DMA_Mode_Normal = 0u;
inline constexpr std::uint32_t DMA_Mode_Circular = DMA_CCR_CIRC;
inline constexpr std::uint32_t DMA_PeripheralInc_Disable = 0u;
inline constexpr std::uint32_t DMA_PeripheralInc_Enable = DMA_CCR_PINC;
inline constexpr std::uint32_t DMA_MemoryInc_Disable = 0u;
inline constexpr std::uint32_t DMA_MemoryInc_Enable = DMA_CCR_MINC;
// Two-bit size fields: peripheral at bits 9:8, memory at bits 11:10; half-word is 1 << 8 = 0x100
// here and 1 << 10 = 0x400 below.
inline constexpr std::uint32_t DMA_PeripheralDataSize_Byte = 0u << 8;
inline constexpr std::uint32_t DMA_PeripheralDataSize_HalfWord = 1u << 8;
inline constexpr std::uint32_t DMA_PeripheralDataSize_Word = 2u << 8;
inline constexpr std::uint32_t DMA_MemoryDataSize_Byte = 0u << 10;
inline constexpr std::uint32_t DMA_MemoryDataSize_HalfWord = 1u << 10;
inline constexpr std::uint32_t DMA_MemoryDataSize_Word = 2u << 10;
// Two-bit priority field at bits 13:12, e.g. VeryHigh is 3 << 12 = 0x3000.
inline constexpr std::uint32_t DMA_Priority_Low = 0u << 12;
inline constexpr std::uint32_t DMA_Priority_Medium = 1u << 12;
inline constexpr std::uint32_t DMA_Priority_High = 2u << 12;
inline constexpr std::uint32_t DMA_Priority_VeryHigh = 3u << 12;
inline constexpr std::uint32_t DMA_M2M_Disable = 0u;
inline constexpr std::uint32_t DMA_M2M_Enable = DMA_CCR_MEM2MEM;

extern "C" {
// Programs a disabled channel: settings, transfer count and both addresses; leaves it disabled.
void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct);
// Enables (ENABLE) or disables the channel; expects it programmed first.
void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState);
}
