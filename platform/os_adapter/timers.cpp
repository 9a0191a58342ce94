// Relative timers of the adapter (see timer_service.h).
#include "platform/os_adapter/drem_os.h"
#include "platform/os_adapter/timer_service.h"

using drem_detail::TimerService;

// Nothing reads a timer's name, so none is kept.
uint32_t DREM_CreateRelTimerM(DREM_RelTimerFunc callback, uint32_t /*flags*/, const char* /*name*/) {
    return TimerService::Instance().Create(callback);
}

uint32_t DREM_StartRelTimer(uint32_t timer, uint32_t delayMs, uint32_t arg) {
    return TimerService::Instance().Start(timer, delayMs, arg);
}

uint32_t DREM_StopRelTimer_Safe(uint32_t timer) {
    return TimerService::Instance().Stop(timer);
}

uint32_t DREM_FreeRelTimer(uint32_t timer) {
    return TimerService::Instance().Free(timer);
}
