/*
 * Checks the shared register map against the simulator's models. The first test looks up each
 * block's model by name, compares its base address and asks it to claim every listed register. The
 * second checks that GPIOA and GPIOC configuration registers come out of reset as the map says.
 * The third writes a value at the map's address of a SysTick, SCB or NVIC register and reads it
 * back through the simulator's own block and offset. Each board is built fresh from the test
 * image, and the core test builds one per case so no write carries over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vbregs.hpp"
#include "vbsim/board.hpp"
#include "vbtest.hpp"

namespace {

// Every register of the map with the model that should hold it.
struct Block {
  // Looked up by name with devices().find(); a name the simulator does not know stops the first
  // test at its ASSERT_NE.
  const char* model;
  std::uintptr_t base;
  // Absolute addresses; the test subtracts the model's base before asking, so each must lie in
  // that model's range above its base.
  std::vector<std::uint32_t> registers;
};

const std::vector<Block>& blocks() {
  using namespace vbreg;
  // A function-local static: built on the first call, and every later call returns the same
  // vector.
  static const std::vector<Block> kBlocks = {
      {"RCC", RCC_BASE, {RCC_CR, RCC_CFGR, RCC_CIR, RCC_APB2RSTR, RCC_APB1RSTR, RCC_AHBENR, RCC_APB2ENR, RCC_APB1ENR}},
      {"FLASH", FLASH_R_BASE, {FLASH_ACR}},
      {"GPIOA",
       GPIOA_BASE,
       {GPIOA + GPIO_CRL, GPIOA + GPIO_CRH, GPIOA + GPIO_IDR, GPIOA + GPIO_ODR, GPIOA + GPIO_BSRR, GPIOA + GPIO_BRR}},
      {"GPIOC",
       GPIOC_BASE,
       {GPIOC + GPIO_CRL, GPIOC + GPIO_CRH, GPIOC + GPIO_IDR, GPIOC + GPIO_ODR, GPIOC + GPIO_BSRR, GPIOC + GPIO_BRR}},
      {"AFIO", AFIO_BASE, {AFIO_EXTICR1, AFIO_EXTICR4}},
      {"EXTI", EXTI_BASE, {EXTI_IMR, EXTI_EMR, EXTI_RTSR, EXTI_FTSR, EXTI_SWIER, EXTI_PR}},
      {"USART1", USART1_BASE, {USART1_SR, USART1_DR, USART1_BRR, USART1_CR1, USART1_CR2, USART1_CR3}},
      {"ADC1", ADC1_BASE, {ADC1_SR, ADC1_CR1, ADC1_CR2, ADC1_SMPR1, ADC1_SMPR2, ADC1_SQR1, ADC1_SQR3, ADC1_DR}},
      {"DMA1", DMA1_BASE, {DMA1_ISR, DMA1_IFCR, DMA1_CCR1, DMA1_CNDTR1, DMA1_CPAR1, DMA1_CMAR1}},
      {"DAC", DAC_BASE, {DAC_CR, DAC_SWTRIGR, DAC_DHR12R1, DAC_DHR12L1, DAC_DHR8R1, DAC_DHR12RD, DAC_DOR1}},
  };
  return kBlocks;
}

TEST(RegisterMap, EveryRegisterIsOneTheSimulatorModelsAtThatAddress) {
  vbsim::Board board(vbtest::image_path());
  for (const Block& block : blocks()) {
    SCOPED_TRACE(block.model);
    const vbsim::Peripheral* model = board.devices().find(block.model);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->base(), block.base);
    for (const std::uint32_t addr : block.registers) {
      // claims() takes an offset from the model's base, not the absolute address; on failure the
      // address is printed in hex.
      EXPECT_TRUE(model->claims(addr - model->base())) << std::hex << "0x" << addr;
    }
  }
}

// The one reset value the map states: every pin a floating input.
TEST(RegisterMap, PinsComeOutOfResetAsTheMapSays) {
  vbsim::Board board(vbtest::image_path());
  for (const std::uint32_t port : {vbreg::GPIOA, vbreg::GPIOC}) {
    EXPECT_EQ(board.peek(port + vbreg::GPIO_CRL), GPIO_CR_RESET) << std::hex << port;
    EXPECT_EQ(board.peek(port + vbreg::GPIO_CRH), GPIO_CR_RESET) << std::hex << port;
  }
}

// Core blocks: a value written at the map's address is the one the
// simulator shows at that register of its own block.
TEST(RegisterMap, CoreRegistersSitInTheBlocksTheSimulatorNames) {
  struct Case {
    const char* block;
    std::uint32_t addr;
    std::uint32_t offset;
    std::uint32_t value;
  };
  // NVIC_IPR + 36 and IP + 36 both name byte 36 of the priority array, so the write and the read
  // reach the same register.
  const Case cases[] = {
      {"SysTick", vbreg::SYSTICK_LOAD, offsetof(SysTick_Type, LOAD), 0x1234u},
      {"SCB", vbreg::SCB_VTOR, offsetof(SCB_Type, VTOR), 0x00000200u},
      {"NVIC", vbreg::NVIC_IPR + 36, offsetof(NVIC_Type, IP) + 36, 0x000000A0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    vbsim::Board board(vbtest::image_path());
    board.write32(c.addr, c.value);
    EXPECT_EQ(board.reg(c.block, c.offset), c.value);
  }
}

}  // namespace
