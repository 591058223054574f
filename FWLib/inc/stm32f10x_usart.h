// Universal synchronous/asynchronous receiver-transmitter: line format,
// enable, data and status.
#pragma once

#include "stm32f10x.h"

struct USART_InitTypeDef {
  std::uint32_t USART_BaudRate;
  std::uint16_t USART_WordLength;
  std::uint16_t USART_StopBits;
  std::uint16_t USART_Parity;
  std::uint16_t USART_Mode;
  std::uint16_t USART_HardwareFlowControl;
};

inline constexpr std::uint16_t USART_WordLength_8b = 0x0000;
inline constexpr std::uint16_t USART_WordLength_9b = USART_CR1_M;

// CR2.STOP values
inline constexpr std::uint16_t USART_StopBits_1 = 0x0000;
inline constexpr std::uint16_t USART_StopBits_0_5 = 0x1000;
inline constexpr std::uint16_t USART_StopBits_2 = 0x2000;
inline constexpr std::uint16_t USART_StopBits_1_5 = 0x3000;

inline constexpr std::uint16_t USART_Parity_No = 0x0000;
inline constexpr std::uint16_t USART_Parity_Even = USART_CR1_PCE;
inline constexpr std::uint16_t USART_Parity_Odd = USART_CR1_PCE | USART_CR1_PS;

inline constexpr std::uint16_t USART_Mode_Rx = USART_CR1_RE;
inline constexpr std::uint16_t USART_Mode_Tx = USART_CR1_TE;

inline constexpr std::uint16_t USART_HardwareFlowControl_None = 0x0000;
inline constexpr std::uint16_t USART_HardwareFlowControl_RTS = USART_CR3_RTSE;
inline constexpr std::uint16_t USART_HardwareFlowControl_CTS = USART_CR3_CTSE;
inline constexpr std::uint16_t USART_HardwareFlowControl_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;

// Status flags (SR bits).
inline constexpr std::uint16_t USART_FLAG_PE = USART_SR_PE;
inline constexpr std::uint16_t USART_FLAG_FE = USART_SR_FE;
inline constexpr std::uint16_t USART_FLAG_NE = USART_SR_NE;
inline constexpr std::uint16_t USART_FLAG_ORE = USART_SR_ORE;
inline constexpr std::uint16_t USART_FLAG_IDLE = USART_SR_IDLE;
inline constexpr std::uint16_t USART_FLAG_RXNE = USART_SR_RXNE;
inline constexpr std::uint16_t USART_FLAG_TC = USART_SR_TC;
inline constexpr std::uint16_t USART_FLAG_TXE = USART_SR_TXE;

// An interrupt source names where its enable bit sits and which status flag
// it reports: bits 4:0 enable-bit position, bits 7:5 control register
// (1 = CR1, 2 = CR2, 3 = CR3), bits 15:8 status-flag position.
constexpr std::uint16_t usart_it_code(unsigned cr, unsigned enable_bit, unsigned flag_bit) {
  return static_cast<std::uint16_t>((flag_bit << 8) | (cr << 5) | enable_bit);
}
inline constexpr std::uint16_t USART_IT_PE = usart_it_code(1, 8, 0);
inline constexpr std::uint16_t USART_IT_IDLE = usart_it_code(1, 4, 4);
inline constexpr std::uint16_t USART_IT_RXNE = usart_it_code(1, 5, 5);
inline constexpr std::uint16_t USART_IT_TC = usart_it_code(1, 6, 6);
inline constexpr std::uint16_t USART_IT_TXE = usart_it_code(1, 7, 7);
static_assert(USART_IT_RXNE == 0x0525);

extern "C" {
// Sets line format, flow control and the divisor from the bus clock now; expects the USART off.
void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
// Sets (ENABLE) or clears the enable bit of one USART_IT_* source; the other sources keep theirs.
void USART_ITConfig(USART_TypeDef* USARTx, std::uint16_t USART_IT, FunctionalState NewState);
// Turns the USART on (ENABLE) or off, keeping its settings.
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
// Writes the low 9 bits to the transmit register without waiting; expects TXE set.
void USART_SendData(USART_TypeDef* USARTx, std::uint16_t Data);
// Returns the low 9 bits of the received data without waiting; the read clears RXNE.
std::uint16_t USART_ReceiveData(USART_TypeDef* USARTx);
// SET when any of the USART_FLAG_* bits given is set in the status register.
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, std::uint16_t USART_FLAG);
// Clears the given clearable flags (TC, RXNE, LBD, CTS); the others keep their state.
void USART_ClearFlag(USART_TypeDef* USARTx, std::uint16_t USART_FLAG);
// SET only when the source's enable bit and its status flag are both set.
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, std::uint16_t USART_IT);
}
