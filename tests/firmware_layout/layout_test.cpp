// Reads the firmware outputs of the build (VB_FIRMWARE_DIR) and checks what
// the board and the loader rely on without running anything.
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vbsim/elf.hpp"

namespace {

// Folder of the build outputs, fixed at compile time by the VB_FIRMWARE_DIR macro.
const std::string kDir = VB_FIRMWARE_DIR;

constexpr std::uint32_t kFlashBase = 0x08000000u;
// Flash spans 0x80000 bytes (512 KiB) from kFlashBase.
constexpr std::uint32_t kFlashEnd = 0x08080000u;
constexpr std::uint32_t kRamBase = 0x20000000u;
// The data area is the first 0x28 = 40 bytes of RAM.
constexpr std::uint32_t kDataAreaEnd = 0x20000028u;
// Initial stack pointer: 1024 bytes of stack above the data area, 0x20000028 + 0x400 = 0x20000428.
constexpr std::uint32_t kInitialSp = 0x20000428u;

// Reads word `index` as little-endian from byte index * 4; e.g. bytes 01 00 00 08 give 0x08000001.
// The caller keeps index below bytes.size() / 4.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  const std::size_t i = index * 4;
  return static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[i + 2]) << 16) | (static_cast<std::uint32_t>(bytes[i + 3]) << 24);
}

// Device interrupt n's handler name as the vector table names its slot.
const std::array<const char*, 60> kDeviceHandlers = {
    "WWDG_IRQHandler",
    "PVD_IRQHandler",
    "TAMPER_IRQHandler",
    "RTC_IRQHandler",
    "FLASH_IRQHandler",
    "RCC_IRQHandler",
    "EXTI0_IRQHandler",
    "EXTI1_IRQHandler",
    "EXTI2_IRQHandler",
    "EXTI3_IRQHandler",
    "EXTI4_IRQHandler",
    "DMA1_Channel1_IRQHandler",
    "DMA1_Channel2_IRQHandler",
    "DMA1_Channel3_IRQHandler",
    "DMA1_Channel4_IRQHandler",
    "DMA1_Channel5_IRQHandler",
    "DMA1_Channel6_IRQHandler",
    "DMA1_Channel7_IRQHandler",
    "ADC1_2_IRQHandler",
    "USB_HP_CAN1_TX_IRQHandler",
    "USB_LP_CAN1_RX0_IRQHandler",
    "CAN1_RX1_IRQHandler",
    "CAN1_SCE_IRQHandler",
    "EXTI9_5_IRQHandler",
    "TIM1_BRK_IRQHandler",
    "TIM1_UP_IRQHandler",
    "TIM1_TRG_COM_IRQHandler",
    "TIM1_CC_IRQHandler",
    "TIM2_IRQHandler",
    "TIM3_IRQHandler",
    "TIM4_IRQHandler",
    "I2C1_EV_IRQHandler",
    "I2C1_ER_IRQHandler",
    "I2C2_EV_IRQHandler",
    "I2C2_ER_IRQHandler",
    "SPI1_IRQHandler",
    "SPI2_IRQHandler",
    "USART1_IRQHandler",
    "USART2_IRQHandler",
    "USART3_IRQHandler",
    "EXTI15_10_IRQHandler",
    "RTCAlarm_IRQHandler",
    "USBWakeUp_IRQHandler",
    "TIM8_BRK_IRQHandler",
    "TIM8_UP_IRQHandler",
    "TIM8_TRG_COM_IRQHandler",
    "TIM8_CC_IRQHandler",
    "ADC3_IRQHandler",
    "FSMC_IRQHandler",
    "SDIO_IRQHandler",
    "TIM5_IRQHandler",
    "SPI3_IRQHandler",
    "UART4_IRQHandler",
    "UART5_IRQHandler",
    "TIM6_IRQHandler",
    "TIM7_IRQHandler",
    "DMA2_Channel1_IRQHandler",
    "DMA2_Channel2_IRQHandler",
    "DMA2_Channel3_IRQHandler",
    "DMA2_Channel4_5_IRQHandler",
};

// Loads voltbench.elf once for the whole suite and keeps the first 76 words of its vector table
// for the tests to read.
class Image : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    elf_ = std::make_unique<vbsim::ElfFile>(vbsim::ElfFile::load(kDir + "/voltbench.elf"));
    const auto vectors = elf_->symbol("__Vectors");
    ASSERT_TRUE(vectors.has_value());
    // 76 words are the 16 system words plus the 60 device words of kDeviceHandlers, 304 bytes, the
    // 0x130 checked below.
    table_ = elf_->read(vectors->value, 76 * 4);
  }
  // Drops the image after the suite's last test.
  static void TearDownTestSuite() { elf_.reset(); }

  // Looks a symbol up, records a failure when it is absent, and returns a default ElfSymbol so the
  // test carries on with its other checks.
  static vbsim::ElfSymbol sym(const std::string& name) {
    const auto s = elf_->symbol(name);
    EXPECT_TRUE(s.has_value()) << name << " missing from the image";
    return s.value_or(vbsim::ElfSymbol{});
  }
  // Sets the Thumb bit, the form the vector table stores handlers in; e.g. a handler at 0x08000150
  // becomes 0x08000151.
  static std::uint32_t thumb_address(const std::string& name) { return sym(name).value | 1u; }

  // Static inline members shared by every test of the suite.
  static inline std::unique_ptr<vbsim::ElfFile> elf_;
  static inline std::vector<std::uint8_t> table_;
};

TEST_F(Image, VectorTableSitsAtTheFlashBaseWithItsFullSize) {
  const auto vectors = sym("__Vectors");
  EXPECT_EQ(vectors.value, kFlashBase);
  EXPECT_EQ(vectors.size, 0x130u);
  EXPECT_EQ(sym("__Vectors_Size").value, 0x130u);
  // OR-ing 1 onto the entry compares it with Reset_Handler whether or not the entry already
  // carries the Thumb bit.
  EXPECT_EQ(elf_->entry() | 1u, thumb_address("Reset_Handler"));
}

TEST_F(Image, SystemWords) {
  // Word 0 is the stack pointer loaded at reset, and word 1 the reset vector.
  EXPECT_EQ(word_at(table_, 0), kInitialSp);
  EXPECT_EQ(sym("__initial_sp").value, kInitialSp);
  EXPECT_EQ(word_at(table_, 1), thumb_address("Reset_Handler"));

  struct Slot {
    std::size_t word;
    const char* handler;
  };
  // System exception slots, by word index, that the program defines itself.
  const Slot program_handlers[] = {
      {2, "NMI_Handler"},       {3, "HardFault_Handler"},  {4, "MemManage_Handler"},
      {5, "BusFault_Handler"},  {6, "UsageFault_Handler"}, {11, "SVC_Handler"},
      {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},    {15, "SysTick_Handler"},
  };
  // The catch-all handler's address, which none of these slots may hold.
  const std::uint32_t fallback = thumb_address("Default_Handler");
  for (const auto& slot : program_handlers) {
    const auto handler = sym(slot.handler);
    // A global binding means the program's own definition is linked, not a weak default.
    EXPECT_EQ(handler.bind, STB_GLOBAL) << slot.handler << " should be the program's own";
    EXPECT_EQ(word_at(table_, slot.word), handler.value | 1u) << slot.handler;
    EXPECT_NE(word_at(table_, slot.word), fallback) << slot.handler;
  }
  // Words 7 to 10 and 13 are reserved in the Cortex-M vector table and must stay zero.
  for (const std::size_t reserved : {7u, 8u, 9u, 10u, 13u}) {
    EXPECT_EQ(word_at(table_, reserved), 0u) << "reserved word " << reserved;
  }
}

// Device interrupt n sits in word 16 + n and must hold its named handler; only the three served
// interrupts may have their own global code, and each other name must be weak and resolve to
// Default_Handler.
TEST_F(Image, DeviceWordsBindByName) {
  const std::uint32_t fallback = thumb_address("Default_Handler");
  for (std::size_t irq = 0; irq < kDeviceHandlers.size(); ++irq) {
    const std::string name = kDeviceHandlers[irq];
    const std::uint32_t word = word_at(table_, 16 + irq);
    // The three interrupts the firmware serves with its own handlers.
    const bool served = name == "EXTI0_IRQHandler" || name == "USART1_IRQHandler" || name == "EXTI15_10_IRQHandler";
    const auto handler = sym(name);
    EXPECT_EQ(word, handler.value | 1u) << "IRQ " << irq << " slot is not bound to " << name;
    if (served) {
      EXPECT_EQ(handler.bind, STB_GLOBAL) << name;
      EXPECT_NE(word, fallback) << name;
    } else {
      EXPECT_EQ(handler.bind, STB_WEAK) << name;
      EXPECT_EQ(word, fallback) << "IRQ " << irq << " (" << name << ") should fall to Default_Handler";
    }
  }
  // Pins the served slots by absolute word, independent of kDeviceHandlers' order: EXTI0 is IRQ 6
  // (word 22), USART1 IRQ 37 (word 53), EXTI15_10 IRQ 40 (word 56).
  EXPECT_EQ(word_at(table_, 22), thumb_address("EXTI0_IRQHandler"));
  EXPECT_EQ(word_at(table_, 53), thumb_address("USART1_IRQHandler"));
  EXPECT_EQ(word_at(table_, 56), thumb_address("EXTI15_10_IRQHandler"));
}

// RAM holds only the 40-byte .data section at RAM base and .stack, and every defined object in RAM
// must fit between kRamBase and kDataAreaEnd.
TEST_F(Image, EveryVariableLivesInTheFortyByteDataArea) {
  const auto* data = elf_->section(".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->addr, kRamBase);
  EXPECT_LE(data->size, 40u);

  // Nothing else but the stack occupies RAM.
  for (const auto& s : elf_->sections()) {
    // Only allocated, non-empty sections at or above the RAM base count; empty ones take no space.
    if ((s.flags & SHF_ALLOC) != 0 && s.addr >= kRamBase && s.size != 0) {
      EXPECT_TRUE(s.name == ".data" || s.name == ".stack") << s.name << " in RAM";
    }
  }
  std::uint32_t used = 0;
  for (const auto& s : elf_->symbols()) {
    // Skips non-objects, undefined symbols and anything below RAM, such as constants in flash.
    if (s.type != STT_OBJECT || !s.defined || s.value < kRamBase) {
      continue;
    }
    EXPECT_GE(s.value, kRamBase) << s.name;
    // E.g. a 4-byte object at 0x20000026 ends at 0x2000002A, past 0x20000028, and fails.
    EXPECT_LE(s.value + s.size, kDataAreaEnd) << s.name << " lies outside the data area";
    used += s.size;
  }
  // The objects together must also fit in the 40 bytes.
  EXPECT_LE(used, 40u);

  struct Var {
    const char* name;
    std::uint32_t size;
  };
  // Expected sizes add up to 16 + 4 + 4 + 2 + 4 + 2 = 32 bytes, within the 40.
  const Var system_variables[] = {
      {"APBAHBPrescTable", 16},  {"ADCPrescTable", 4}, {"ADC_ConvertedValueLocal", 4}, {"vol", 2}, {"isr", 4},
      {"ADC_ConvertedValue", 2},
  };
  for (const auto& v : system_variables) {
    const auto s = sym(v.name);
    EXPECT_EQ(s.size, v.size) << v.name;
    EXPECT_GE(s.value, kRamBase) << v.name;
    EXPECT_LE(s.value + s.size, kDataAreaEnd) << v.name;
  }
}

// Checks each variable's initial bytes, then that the flash copy the start-up reads from carries
// the same 40 bytes.
TEST_F(Image, DataAreaInitialValuesAndTheirFlashCopy) {
  auto bytes_of = [](const std::string& name) {
    const auto s = sym(name);
    return elf_->read(s.value, s.size);
  };
  EXPECT_EQ(bytes_of("APBAHBPrescTable"), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(bytes_of("ADCPrescTable"), (std::vector<std::uint8_t>{2, 4, 6, 8}));
  for (const char* zero : {"ADC_ConvertedValueLocal", "vol", "isr", "ADC_ConvertedValue"}) {
    for (const std::uint8_t b : bytes_of(zero)) {
      EXPECT_EQ(b, 0u) << zero;
    }
  }

  // The start-up copies 40 bytes from flash: the loadable segment for the
  // data area must carry all of them, from the address the start-up uses.
  const std::uint32_t load = sym("__data_load").value;
  // The 40-byte copy must lie inside flash: load + 40 may not pass 0x08080000.
  EXPECT_GE(load, kFlashBase);
  EXPECT_LE(load + 40u, kFlashEnd);
  EXPECT_EQ(sym("__data_start").value, kRamBase);
  EXPECT_EQ(sym("__data_end").value, kDataAreaEnd);
  // Keeps the last loadable segment whose virtual address is the RAM base; its physical address
  // must be where the start-up copies from.
  const vbsim::ElfSegment* segment = nullptr;
  for (const auto& s : elf_->segments()) {
    if (s.type == PT_LOAD && s.vaddr == kRamBase) {
      segment = &s;
    }
  }
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->paddr, load);
  EXPECT_EQ(segment->filesz, 40u);
  // The segment's bytes must equal what the image holds at the RAM base.
  EXPECT_EQ(segment->data, elf_->read(kRamBase, 40));
}

// The stack is the 1024 bytes from kDataAreaEnd to kInitialSp, and as SHT_NOBITS it takes no bytes
// in the file or in the flash copy.
TEST_F(Image, StackFollowsTheDataArea) {
  EXPECT_EQ(sym("__stack_bottom").value, kDataAreaEnd);
  EXPECT_EQ(sym("__stack_top").value, kInitialSp);
  const auto* stack = elf_->section(".stack");
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->addr, kDataAreaEnd);
  EXPECT_EQ(stack->size, 1024u);
  EXPECT_EQ(stack->type, static_cast<std::uint32_t>(SHT_NOBITS));
}

// Every symbol name is compared with each heap name; a constructor-array section may exist only if
// empty.
TEST_F(Image, NoHeapAndNoConstructors) {
  for (const char* name : {"malloc", "free", "calloc", "realloc", "_sbrk", "sbrk", "__heap_start"}) {
    for (const auto& s : elf_->symbols()) {
      EXPECT_NE(s.name, name) << "heap symbol in the image";
    }
  }
  for (const char* name : {".init_array", ".preinit_array", ".ctors"}) {
    const auto* s = elf_->section(name);
    if (s != nullptr) {
      EXPECT_EQ(s->size, 0u) << name;
    }
  }
}

// The .bin must exist alongside the .hex and .map and start with the vector table.
TEST_F(Image, FlashOutputsMatchTheElf) {
  for (const char* file : {"voltbench.hex", "voltbench.bin", "voltbench.map"}) {
    EXPECT_TRUE(std::filesystem::exists(kDir + "/" + file)) << file;
  }
  std::ifstream in(kDir + "/voltbench.bin", std::ios::binary);
  const std::vector<std::uint8_t> bin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Flat image from the flash base: the vector table first, the data
  // area's initial values last.
  ASSERT_GE(bin.size(), table_.size());
  EXPECT_TRUE(std::equal(table_.begin(), table_.end(), bin.begin()));
  const std::uint32_t load = sym("__data_load").value;
  // The .bin is flat from the flash base and ends with the data copy, so its length is load + 40 -
  // flash base; e.g. a load address of 0x08001000 gives 0x1028 bytes.
  ASSERT_EQ(bin.size(), load + 40u - kFlashBase);
  // Its last 40 bytes must be the data area's initial values.
  EXPECT_TRUE(std::equal(bin.end() - 40, bin.end(), elf_->read(kRamBase, 40).begin()));
}

// One object file of the build with the global functions and variables it must define.
struct ModuleObject {
  const char* file;
  std::vector<const char*> functions;
  std::vector<const char*> variables;
};

const ModuleObject kModules[] = {
    {"main.o", {"main"}, {"ADC_ConvertedValueLocal"}},
    {"delaycore.o", {"SysTick_Delay_us", "SysTick_Delay_ms", "SysTick_Delay_us_INT", "SysTick_Delay_ms_INT"}, {"isr"}},
    {"buttonwire.o", {"EXTI_GPIO_KEY_Config"}, {}},
    {"sensepump.o", {"ADC1_DMA_Config"}, {"ADC_ConvertedValue"}},
    {"levelout.o", {"DAC_OUT1_Config", "DAC_OUT1_Set_Vol"}, {}},
};

// Each object must be an ARM relocatable in which every listed name is global, of the right type,
// and placed in a named section.
TEST(ModuleObjects, DefineWhatTheirModulesOwn) {
  for (const auto& m : kModules) {
    SCOPED_TRACE(m.file);
    const auto obj = vbsim::ElfFile::load(kDir + "/" + m.file);
    EXPECT_EQ(obj.type(), ET_REL);
    EXPECT_EQ(obj.machine(), EM_ARM);
    // An ASSERT inside the lambda returns only from the lambda, so one missing name does not stop
    // the checks on the other names.
    auto expect_global = [&](const char* name, std::uint8_t type) {
      const auto s = obj.symbol(name);
      ASSERT_TRUE(s.has_value()) << name;
      EXPECT_EQ(s->bind, STB_GLOBAL) << name;
      EXPECT_EQ(s->type, type) << name;
      EXPECT_FALSE(s->section_name.empty()) << name << " is not in a real section";
    };
    for (const char* f : m.functions) expect_global(f, STT_FUNC);
    for (const char* v : m.variables) expect_global(v, STT_OBJECT);
  }
}

// The objects hold real code (no intermediate-language objects) and are the
// ones the image was linked from: every function they define has the same
// size in the image.
TEST(ModuleObjects, AreTheObjectsTheImageIsLinkedFrom) {
  // The linked image is loaded once and reused for every module.
  const auto image = vbsim::ElfFile::load(kDir + "/voltbench.elf");
  for (const auto& m : kModules) {
    SCOPED_TRACE(m.file);
    const auto obj = vbsim::ElfFile::load(kDir + "/" + m.file);
    for (const auto& s : obj.sections()) {
      // rfind(prefix, 0) tests whether the name starts with .gnu.lto; any such section fails.
      EXPECT_EQ(s.name.rfind(".gnu.lto", 0), std::string::npos) << s.name;
    }
    int compared = 0;
    for (const auto& s : obj.symbols()) {
      // Only defined global functions are compared, as these are looked up in the image by the
      // same name.
      if (s.type != STT_FUNC || s.bind != STB_GLOBAL || !s.defined) {
        continue;
      }
      // A defined function of size zero fails.
      EXPECT_GT(s.size, 0u) << s.name;
      const auto linked = image.symbol(s.name);
      ASSERT_TRUE(linked.has_value()) << s.name << " not in the image";
      // The same size in the object and in the image ties the object to the linked image.
      EXPECT_EQ(linked->size, s.size) << s.name;
      ++compared;
    }
    // At least one function must have been compared, so an object with no defined global function
    // fails.
    EXPECT_GT(compared, 0);
  }
}

}  // namespace
