// Three serial ports at once, each in its own format, from the 8 MHz
// internal clock: USART1 (the console) 115200 8N1 says "console"; USART2
// (PA2/PA3) 38400 8E1 and UART4 (PC10/PC11) 9600 8N1 each greet with their
// name, then echo every byte they receive in upper case on the same port,
// so an echo proves the byte went through the firmware. UART4 greets
// before USART2: once USART2's greeting is out, the firmware does nothing
// but echo.
#include "dev_board.hpp"

using namespace dev;

namespace {

constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C;
constexpr std::uint32_t RXNE = 1u << 5, TXE = 1u << 7;
constexpr std::uint32_t UE = 1u << 13, M = 1u << 12, PCE = 1u << 10, TE = 1u << 3, RE = 1u << 2;
constexpr std::uint32_t USART1 = 0x40013800, USART2 = 0x40004400, UART4 = 0x40004C00;
constexpr std::uint32_t kAfPushPull = 0xB, kInputPullUp = 0x8;

void put(std::uint32_t port, std::uint8_t c) {
  while (!(reg32(port + SR) & TXE)) {
  }
  reg32(port + DR) = c;
}

void say(std::uint32_t port, const char* text) {
  for (; *text != 0; ++text) put(port, static_cast<std::uint8_t>(*text));
}

void echo_upper(std::uint32_t port) {
  if (!(reg32(port + SR) & RXNE)) return;
  auto c = static_cast<std::uint8_t>(reg32(port + DR));
  if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
  put(port, c);
}

}  // namespace

volatile std::uint32_t g_ready;

int main() {
  reg32(RCC_APB2ENR) |= (1u << 14) | (1u << 2) | (1u << 4);  // USART1, GPIOA, GPIOC
  reg32(RCC_APB1ENR) |= (1u << 17) | (1u << 19);             // USART2, UART4
  pin_mode(GPIOA, 9, kAfPushPull);                           // USART1 TX
  pin_mode(GPIOA, 2, kAfPushPull);                           // USART2 TX
  pin_mode(GPIOA, 3, kInputPullUp);                          // USART2 RX
  pin_mode(GPIOC, 10, kAfPushPull);                          // UART4 TX
  pin_mode(GPIOC, 11, kInputPullUp);                         // UART4 RX
  reg32(GPIOA + GPIO_BSRR) = 1u << 3;
  reg32(GPIOC + GPIO_BSRR) = 1u << 11;

  reg32(USART1 + BRR) = 69;   // 8 MHz / 69: 115942 baud
  reg32(USART2 + BRR) = 208;  // 8 MHz / 208: 38462 baud
  reg32(UART4 + BRR) = 833;   // 8 MHz / 833: 9604 baud
  reg32(USART1 + CR1) = UE | TE;
  reg32(USART2 + CR1) = UE | M | PCE | TE | RE;  // 8 data bits and even parity
  reg32(UART4 + CR1) = UE | TE | RE;
  g_ready = 1;
  say(USART1, "console\r\n");
  say(UART4, "UART4 up\r\n");
  say(USART2, "USART2 up\r\n");
  for (;;) {
    echo_upper(USART2);
    echo_upper(UART4);
  }
}
