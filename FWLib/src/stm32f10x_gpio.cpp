#include "stm32f10x_gpio.h"

#include "fwlib_reg.h"

namespace {

constexpr std::uint32_t kOutputFlag = 0x10u;  // GPIO_Mode_* of the output modes
}  // namespace

extern "C" {

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const std::uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  const std::uint32_t pins = GPIO_InitStruct->GPIO_Pin;
  std::uint32_t field = mode & GPIO_CR_PIN_Msk;  // CNF, already in place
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

  // Pins 0..7 in CRL, 8..15 in CRH, the word after it: one loop over the
  // pair keeps the boot code as small as the image's flash budget needs.
  static_assert(offsetof(GPIO_TypeDef, CRH) == offsetof(GPIO_TypeDef, CRL) + 4u);
  for (std::uint32_t pin = 0; pin < 2u * GPIO_CR_PINS; ++pin) {
    if ((pins & (1u << pin)) != 0u) {
      volatile std::uint32_t& cr = (&GPIOx->CRL)[pin / GPIO_CR_PINS];
      const std::uint32_t shift = gpio_cr_shift(pin);
      cr = fwlib::with_field(cr, GPIO_CR_PIN_Msk << shift, field << shift);
    }
  }
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_EXTILineConfig(std::uint8_t GPIO_PortSource, std::uint8_t GPIO_PinSource) {
  const std::uint32_t shift = afio_exticr_shift(GPIO_PinSource);
  volatile std::uint32_t& exticr = AFIO->EXTICR[GPIO_PinSource / AFIO_EXTICR_LINES];
  exticr = fwlib::with_field(exticr, AFIO_EXTICR_PORT_Msk << shift,
                             static_cast<std::uint32_t>(GPIO_PortSource) << shift);
}

}  // extern "C"
