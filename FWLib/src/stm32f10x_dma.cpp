/*
 * Programs a DMA channel. DMA_Init merges the struct's mode fields into CCR under one mask,
 * leaving the enable bit and the other bits as they are, then loads the count and both addresses.
 * DMA_Cmd sets or clears only EN.
 */
#include "stm32f10x_dma.h"

#include "fwlib_reg.h"

namespace {

// Everything DMA_Init sets: direction through memory-to-memory.
constexpr std::uint32_t kSettings = DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_PINC | DMA_CCR_MINC |
                                    DMA_CCR_PSIZE | DMA_CCR_MSIZE | DMA_CCR_PL | DMA_CCR_MEM2MEM;

}  // namespace

extern "C" {

void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, DMA_InitTypeDef* DMA_InitStruct) {
  const std::uint32_t settings =
      DMA_InitStruct->DMA_DIR | DMA_InitStruct->DMA_Mode | DMA_InitStruct->DMA_PeripheralInc |
      DMA_InitStruct->DMA_MemoryInc | DMA_InitStruct->DMA_PeripheralDataSize |
      DMA_InitStruct->DMA_MemoryDataSize | DMA_InitStruct->DMA_Priority | DMA_InitStruct->DMA_M2M;
  DMAy_Channelx->CCR = fwlib::with_field(DMAy_Channelx->CCR, kSettings, settings);
  // Count and addresses are stored whole, replacing whatever the channel held.
  DMAy_Channelx->CNDTR = DMA_InitStruct->DMA_BufferSize;
  DMAy_Channelx->CPAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
  DMAy_Channelx->CMAR = DMA_InitStruct->DMA_MemoryBaseAddr;
}

void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState) {
  DMAy_Channelx->CCR = fwlib::by_state(DMAy_Channelx->CCR, DMA_CCR_EN, NewState);
}

}  // extern "C"
