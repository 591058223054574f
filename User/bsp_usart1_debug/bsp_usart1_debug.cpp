#include "bsp_usart1_debug.h"

extern "C" {

// Runs while the reset priority grouping is still in force; the byte it
// writes (0x00) keeps meaning "most urgent" once the keys pick group 1.
static void NVIC_Config(void) {
  NVIC_InitTypeDef NVIC_InitStruct;
  NVIC_InitStruct.NVIC_IRQChannel = DEBUG_USART1_IRQN;
  NVIC_InitStruct.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStruct.NVIC_IRQChannelSubPriority = 1;
  NVIC_InitStruct.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStruct);
}

void USART1_Config(void) {
  GPIO_InitTypeDef GPIO_InitStruct;
  USART_InitTypeDef USART_InitStruct;

  USART1_APB2_ClockCmd(USART1_CLOCK | USART1_GPIO_CLOCK, ENABLE);

  GPIO_InitStruct.GPIO_Pin = USART1_TX_GPIO_PIN;
  GPIO_InitStruct.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_InitStruct.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(USART1_TX_GPIO_PORT, &GPIO_InitStruct);

  // Pull-up holds an unconnected receive line at idle.
  GPIO_InitStruct.GPIO_Pin = USART1_RX_GPIO_PIN;
  GPIO_InitStruct.GPIO_Mode = GPIO_Mode_IPU;
  GPIO_Init(USART1_RX_GPIO_PORT, &GPIO_InitStruct);

  USART_InitStruct.USART_BaudRate = USART1_BAUDRATE;
  USART_InitStruct.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  USART_InitStruct.USART_WordLength = USART_WordLength_8b;
  USART_InitStruct.USART_StopBits = USART_StopBits_1;
  USART_InitStruct.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  USART_InitStruct.USART_Parity = USART_Parity_No;
  USART_Init(DEBUG_USART1, &USART_InitStruct);

  NVIC_Config();

  USART_ITConfig(DEBUG_USART1, USART_IT_RXNE, ENABLE);
  USART_Cmd(DEBUG_USART1, ENABLE);
}

// The receive handler echoes into the same data register. Testing TXE and
// writing DR happen with interrupts masked, so an echo can never land
// between our test and our write (one of the two bytes would be lost);
// when the register is busy we unmask and try again, which lets a pending
// echo go first.
int fputc(int ch, FILE* f) {
  (void)f;
  for (;;) {
    const std::uint32_t primask = __get_PRIMASK();
    __disable_irq();
    const bool sent = USART_GetFlagStatus(DEBUG_USART1, USART_FLAG_TXE) != RESET;
    if (sent) {
      USART_SendData(DEBUG_USART1, static_cast<std::uint8_t>(ch));
    }
    __set_PRIMASK(primask);
    if (sent) {
      break;
    }
  }
  // Return once the character has moved on into the shift register.
  while (USART_GetFlagStatus(DEBUG_USART1, USART_FLAG_TXE) == RESET) {
  }
  USART_ClearFlag(DEBUG_USART1, USART_FLAG_TC);
  return ch;
}

}  // extern "C"

namespace {

// fputc returns the character, never negative: success for the library.
int console_put(char c, FILE* f) { return fputc(static_cast<unsigned char>(c), f); }

// The formatted-output path only reads the stream (its flags and put hook),
// so the object can live in flash and costs the data area nothing.
// NOLINTNEXTLINE(misc-non-copyable-objects): a stream object is defined in place
constinit const FILE console_stream =
    FDEV_SETUP_STREAM(console_put, nullptr, nullptr, _FDEV_SETUP_WRITE);

}  // namespace

// Declared by <stdio.h> with C++ linkage; a global-namespace variable is not
// mangled, so this is the `stdout` the library refers to.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): never written through
constinit FILE* const stdout = const_cast<FILE*>(&console_stream);
