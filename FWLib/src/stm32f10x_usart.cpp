#include "stm32f10x_usart.h"

#include "fwlib_math.h"
#include "fwlib_reg.h"
#include "stm32f10x_rcc.h"

namespace {

constexpr std::uint32_t kCr1Format =
    USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
constexpr std::uint32_t kCr3Flow = USART_CR3_CTSE | USART_CR3_RTSE;

// The control register an interrupt code names in bits 7:5: 1 = CR1,
// 2 = CR2, 3 = CR3. The three follow one another, so the number indexes
// them from CR1: the receive handler asks on every byte, where a branch
// per register would cost.
static_assert(offsetof(USART_TypeDef, CR2) == offsetof(USART_TypeDef, CR1) + 4u &&
              offsetof(USART_TypeDef, CR3) == offsetof(USART_TypeDef, CR2) + 4u);
volatile std::uint32_t& control_register(USART_TypeDef* usart, std::uint16_t it) {
  const auto words = static_cast<std::int32_t>((it >> 5) & 7u) - 1;
  return *reinterpret_cast<volatile std::uint32_t*>(reinterpret_cast<std::uintptr_t>(&usart->CR1) +
                                                    static_cast<std::uintptr_t>(words * 4));
}

std::uint32_t enable_bit(std::uint16_t it) { return 1u << (it & 0x1Fu); }

}  // namespace

extern "C" {

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
  USARTx->CR2 = fwlib::with_field(USARTx->CR2, USART_CR2_STOP, USART_InitStruct->USART_StopBits);
  USARTx->CR1 = fwlib::with_field(
      USARTx->CR1, kCr1Format,
      static_cast<std::uint32_t>(USART_InitStruct->USART_WordLength |
                                 USART_InitStruct->USART_Parity | USART_InitStruct->USART_Mode));
  USARTx->CR3 =
      fwlib::with_field(USARTx->CR3, kCr3Flow, USART_InitStruct->USART_HardwareFlowControl);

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
  const std::uint32_t enable = enable_bit(USART_IT);
  cr = fwlib::by_state(cr, enable, NewState);
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  USARTx->CR1 = fwlib::by_state(USARTx->CR1, USART_CR1_UE, NewState);
}

void USART_SendData(USART_TypeDef* USARTx, std::uint16_t Data) { USARTx->DR = Data & USART_DR_DR; }

std::uint16_t USART_ReceiveData(USART_TypeDef* USARTx) {
  return static_cast<std::uint16_t>(USARTx->DR & USART_DR_DR);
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
  const bool enabled = (control_register(USARTx, USART_IT) & enable_bit(USART_IT)) != 0u;
  const bool flagged = (USARTx->SR & (1u << (USART_IT >> 8))) != 0u;
  return (enabled && flagged) ? SET : RESET;
}

}  // extern "C"
