#include "stm32f10x_dma.h"

namespace {

constexpr std::uint32_t CCR_EN = 1u << 0;
constexpr std::uint32_t CCR_SETTINGS = 0x7FF0u;  // DIR .. MEM2MEM (bits 14:4)

}  // namespace

extern "C" {

void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct) {
  const std::uint32_t settings =
      DMA_InitStruct->DMA_DIR | DMA_InitStruct->DMA_Mode | DMA_InitStruct->DMA_PeripheralInc |
      DMA_InitStruct->DMA_MemoryInc | DMA_InitStruct->DMA_PeripheralDataSize |
      DMA_InitStruct->DMA_MemoryDataSize | DMA_InitStruct->DMA_Priority | DMA_InitStruct->DMA_M2M;
  DMAy_Channelx->CCR = (DMAy_Channelx->CCR & ~CCR_SETTINGS) | settings;
  DMAy_Channelx->CNDTR = DMA_InitStruct->DMA_BufferSize;
  DMAy_Channelx->CPAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
  DMAy_Channelx->CMAR = DMA_InitStruct->DMA_MemoryBaseAddr;
}

void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState) {
  DMAy_Channelx->CCR =
      (NewState != DISABLE) ? (DMAy_Channelx->CCR | CCR_EN) : (DMAy_Channelx->CCR & ~CCR_EN);
}

}  // extern "C"
