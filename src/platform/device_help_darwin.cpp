// macOS: Apple's driver comes with the components the page installs.
#ifdef __APPLE__
#include "platform/device_help.h"

namespace velmora::platform {

std::string deviceAdvice(const std::string& problem) {
    if (problem == "no_usbmuxd") return "Нет драйвера Apple — установите компоненты вверху.";
    if (problem == "not_paired" || problem == "not_trusted") return "Разблокируйте iPhone и нажмите «Доверять».";
    if (problem == "locked") return "Разблокируйте iPhone.";
    if (problem == "other") return "Не удалось связаться с iPhone.";
    return "Подключите iPhone кабелем.";
}

}  // namespace velmora::platform
#endif
