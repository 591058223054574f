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
inline constexpr std::uint16_t USART_WordLength_9b = 0x1000;  // CR1.M

inline constexpr std::uint16_t USART_StopBits_1 = 0x0000;  // CR2.STOP
inline constexpr std::uint16_t USART_StopBits_0_5 = 0x1000;
inline constexpr std::uint16_t USART_StopBits_2 = 0x2000;
inline constexpr std::uint16_t USART_StopBits_1_5 = 0x3000;

inline constexpr std::uint16_t USART_Parity_No = 0x0000;
inline constexpr std::uint16_t USART_Parity_Even = 0x0400;  // CR1.PCE
inline constexpr std::uint16_t USART_Parity_Odd = 0x0600;   // CR1.PCE | PS

inline constexpr std::uint16_t USART_Mode_Rx = 0x0004;  // CR1.RE
inline constexpr std::uint16_t USART_Mode_Tx = 0x0008;  // CR1.TE

inline constexpr std::uint16_t USART_HardwareFlowControl_None = 0x0000;
inline constexpr std::uint16_t USART_HardwareFlowControl_RTS = 0x0100;  // CR3.RTSE
inline constexpr std::uint16_t USART_HardwareFlowControl_CTS = 0x0200;  // CR3.CTSE
inline constexpr std::uint16_t USART_HardwareFlowControl_RTS_CTS = 0x0300;

// Status flags (SR bits).
inline constexpr std::uint16_t USART_FLAG_PE = 1u << 0;
inline constexpr std::uint16_t USART_FLAG_FE = 1u << 1;
inline constexpr std::uint16_t USART_FLAG_NE = 1u << 2;
inline constexpr std::uint16_t USART_FLAG_ORE = 1u << 3;
inline constexpr std::uint16_t USART_FLAG_IDLE = 1u << 4;
inline constexpr std::uint16_t USART_FLAG_RXNE = 1u << 5;
inline constexpr std::uint16_t USART_FLAG_TC = 1u << 6;
inline constexpr std::uint16_t USART_FLAG_TXE = 1u << 7;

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
void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_ITConfig(USART_TypeDef* USARTx, std::uint16_t USART_IT, FunctionalState NewState);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_SendData(USART_TypeDef* USARTx, std::uint16_t Data);
std::uint16_t USART_ReceiveData(USART_TypeDef* USARTx);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, std::uint16_t USART_FLAG);
void USART_ClearFlag(USART_TypeDef* USARTx, std::uint16_t USART_FLAG);
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, std::uint16_t USART_IT);
}
