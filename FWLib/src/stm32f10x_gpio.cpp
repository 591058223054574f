#include "stm32f10x_gpio.h"

namespace {

constexpr std::uint32_t kOutputFlag = 0x10u;

}  // namespace

extern "C" {

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const std::uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  const std::uint32_t pins = GPIO_InitStruct->GPIO_Pin;
  std::uint32_t field = mode & 0x0Fu;
  if ((mode & kOutputFlag) != 0u) {
    field |= GPIO_InitStruct->GPIO_Speed;
  }

  // The pull direction comes from the output bit: set it before the pin
  // becomes a pulled input, so it never pulls the wrong way.
  if (mode == GPIO_Mode_IPU) {
    GPIOx->BSRR = pins;
  } else if (mode == GPIO_Mode_IPD) {
    GPIOx->BRR = pins;
  }

  // 4 bits per pin: pins 0..7 in CRL, 8..15 in CRH (the next word).
  for (std::uint32_t pin = 0; pin < 16u; ++pin) {
    if ((pins & (1u << pin)) != 0u) {
      volatile std::uint32_t& cr = vb::word_offset(GPIOx->CRL, static_cast<std::int32_t>(pin >> 3));
      const std::uint32_t shift = (pin & 7u) * 4u;
      cr = (cr & ~(0xFu << shift)) | (field << shift);
    }
  }
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_EXTILineConfig(std::uint8_t GPIO_PortSource, std::uint8_t GPIO_PinSource) {
  volatile std::uint32_t& exticr = AFIO->EXTICR[GPIO_PinSource >> 2];
  const std::uint32_t shift = (GPIO_PinSource & 3u) * 4u;
  exticr = (exticr & ~(0xFu << shift)) | (static_cast<std::uint32_t>(GPIO_PortSource) << shift);
}

}  // extern "C"
