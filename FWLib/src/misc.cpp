#include "misc.h"

#include "fwlib_math.h"

extern "C" {

void NVIC_PriorityGroupConfig(std::uint32_t NVIC_PriorityGroup) {
  SCB->AIRCR = SCB_AIRCR_VECTKEY | NVIC_PriorityGroup;
}

// The byte is computed under the grouping in force now; a later change of
// grouping does not rewrite bytes already written.
void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
  const std::uint32_t channel = NVIC_InitStruct->NVIC_IRQChannel;
  const std::uint32_t bit = 1u << (channel & 31u);
  if (NVIC_InitStruct->NVIC_IRQChannelCmd != DISABLE) {
    const std::uint32_t prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
    NVIC->IP[channel] =
        fwlib::nvic_priority_byte(prigroup, NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority,
                                  NVIC_InitStruct->NVIC_IRQChannelSubPriority);
    NVIC->ISER[channel >> 5] = bit;
  } else {
    NVIC->ICER[channel >> 5] = bit;
  }
}

}  // extern "C"
