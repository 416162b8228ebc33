// Linux: the phone is reached through the usbmuxd service from the
// distribution; it pairs when the phone is plugged in while unlocked.
#ifndef __APPLE__
#include "platform/device_help.h"

namespace velmora::platform {

std::string deviceAdvice(const std::string& problem) {
    if (problem == "no_usbmuxd")
        return "Служба usbmuxd не установлена или остановлена. Установите пакет usbmuxd (sudo apt install usbmuxd) "
               "и подключите iPhone заново.";
    if (problem == "not_paired")
        return "iPhone спрашивает о доверии, когда его подключают. Разблокируйте его, подключите кабель заново и "
               "нажмите «Доверять».";
    if (problem == "not_trusted") return "Разблокируйте iPhone и нажмите «Доверять».";
    if (problem == "locked") return "Разблокируйте iPhone.";
    if (problem == "other") return "Не удалось связаться с iPhone.";
    return "Подключите iPhone кабелем.";
}

}  // namespace velmora::platform
#endif
