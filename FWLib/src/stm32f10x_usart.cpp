#include "stm32f10x_usart.h"

#include "fwlib_math.h"
#include "stm32f10x_rcc.h"

namespace {

constexpr std::uint32_t CR1_UE = 1u << 13;
constexpr std::uint32_t CR1_FORMAT =
    (1u << 12) | (1u << 10) | (1u << 9) | (1u << 3) | (1u << 2);  // M PCE PS TE RE
constexpr std::uint32_t CR2_STOP = 3u << 12;
constexpr std::uint32_t CR3_FLOW = (1u << 9) | (1u << 8);  // CTSE RTSE
constexpr std::uint32_t DR_MASK = 0x1FFu;

// Bits 7:5 of an interrupt code number the control register: 1 = CR1,
// 2 = CR2, 3 = CR3, which sit one after another.
volatile std::uint32_t& control_register(USART_TypeDef* usart, std::uint16_t it) {
  return vb::word_offset(usart->CR1, static_cast<std::int32_t>((it >> 5) & 7u) - 1);
}

}  // namespace

extern "C" {

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
  USARTx->CR2 = (USARTx->CR2 & ~CR2_STOP) | USART_InitStruct->USART_StopBits;
  USARTx->CR1 = (USARTx->CR1 & ~CR1_FORMAT) | USART_InitStruct->USART_WordLength |
                USART_InitStruct->USART_Parity | USART_InitStruct->USART_Mode;
  USARTx->CR3 = (USARTx->CR3 & ~CR3_FLOW) | USART_InitStruct->USART_HardwareFlowControl;

  // USART1 sits on APB2, the others on APB1; the divisor follows the bus
  // clock actually running, not the one start-up aimed for.
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const std::uint32_t pclk = (reinterpret_cast<std::uintptr_t>(USARTx) == USART1_BASE)
                                 ? clocks.PCLK2_Frequency
                                 : clocks.PCLK1_Frequency;
  USARTx->BRR = fwlib::usart_brr(pclk, USART_InitStruct->USART_BaudRate);
}

void USART_ITConfig(USART_TypeDef* USARTx, std::uint16_t USART_IT, FunctionalState NewState) {
  volatile std::uint32_t& cr = control_register(USARTx, USART_IT);
  const std::uint32_t enable = 1u << (USART_IT & 0x1Fu);
  cr = (NewState != DISABLE) ? (cr | enable) : (cr & ~enable);
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  USARTx->CR1 = (NewState != DISABLE) ? (USARTx->CR1 | CR1_UE) : (USARTx->CR1 & ~CR1_UE);
}

void USART_SendData(USART_TypeDef* USARTx, std::uint16_t Data) { USARTx->DR = Data & DR_MASK; }

std::uint16_t USART_ReceiveData(USART_TypeDef* USARTx) {
  return static_cast<std::uint16_t>(USARTx->DR & DR_MASK);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, std::uint16_t USART_FLAG) {
  return ((USARTx->SR & USART_FLAG) != 0u) ? SET : RESET;
}

// The clearable flags are cleared by writing 0; writing 1 leaves a flag as it is.
void USART_ClearFlag(USART_TypeDef* USARTx, std::uint16_t USART_FLAG) {
  USARTx->SR = static_cast<std::uint16_t>(~USART_FLAG);
}

// Control register first, then status: a following data read then clears
// the receive flag (and an overrun) as the hardware sequence requires.
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, std::uint16_t USART_IT) {
  const bool enabled = (control_register(USARTx, USART_IT) & (1u << (USART_IT & 0x1Fu))) != 0u;
  const bool flagged = (USARTx->SR & (1u << (USART_IT >> 8))) != 0u;
  return (enabled && flagged) ? SET : RESET;
}

}  // extern "C"
