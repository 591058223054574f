/*
 * Routes external lines to the interrupt or event masks and edge triggers, and reads and clears
 * their pending bits.
 */
#include "stm32f10x_exti.h"

extern "C" {

void EXTI_Init(EXTI_InitTypeDef* EXTI_InitStruct) {
  const std::uint32_t line = EXTI_InitStruct->EXTI_Line;
  volatile std::uint32_t& mask_reg =
      (EXTI_InitStruct->EXTI_Mode == EXTI_Mode_Event) ? EXTI->EMR : EXTI->IMR;

  // Disabling clears only the selected mode's mask bit; the edge settings stay armed.
  if (EXTI_InitStruct->EXTI_LineCmd == DISABLE) {
    mask_reg = mask_reg & ~line;
    return;
  }

  // Unmask as interrupt or as event, never both; arm the chosen edges only.
  EXTI->IMR = EXTI->IMR & ~line;
  EXTI->EMR = EXTI->EMR & ~line;
  mask_reg = mask_reg | line;

  EXTI->RTSR = EXTI->RTSR & ~line;
  EXTI->FTSR = EXTI->FTSR & ~line;
  // Anything but Falling arms the rising edge and anything but Rising arms the falling one, so a
  // both-edges value arms both.
  if (EXTI_InitStruct->EXTI_Trigger != EXTI_Trigger_Falling) {
    EXTI->RTSR = EXTI->RTSR | line;
  }
  if (EXTI_InitStruct->EXTI_Trigger != EXTI_Trigger_Rising) {
    EXTI->FTSR = EXTI->FTSR | line;
  }
}

ITStatus EXTI_GetITStatus(std::uint32_t EXTI_Line) {
  const bool pending = (EXTI->PR & EXTI_Line) != 0u;
  const bool unmasked = (EXTI->IMR & EXTI_Line) != 0u;
  return (pending && unmasked) ? SET : RESET;
}

void EXTI_ClearITPendingBit(std::uint32_t EXTI_Line) { EXTI->PR = EXTI_Line; }

}  // extern "C"
