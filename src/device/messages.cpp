#include "device/messages.h"

#include "core/messages.h"
#include "device/errors.h"
#include "device/installation_proxy.h"
#include "device/installer.h"

namespace velmora {

namespace {

std::optional<std::string> deviceRow(const errorRep& e) {
    if (isSentinel(e, errNoUsbmuxd)) return "Не найден драйвер Apple для связи с iPhone. Нажмите «Установить» вверху.";
    if (isSentinel(e, errNoDevice)) return "iPhone не подключён. Подключите его кабелем.";
    if (isSentinel(e, errNotPaired) || isSentinel(e, errNotTrusted))
        return "iPhone не доверяет этому компьютеру. Разблокируйте его и нажмите «Доверять». Если окна нет — один раз "
               "откройте iTunes с подключённым iPhone.";
    if (isSentinel(e, errLocked)) return "Разблокируйте iPhone и повторите.";
    if (isSentinel(e, errAppListTooLong))
        return "iPhone прислал список приложений без конца. Отключите iPhone, подключите снова и повторите.";
    if (auto ie = dynamic_cast<const installError*>(&e)) {
        if (ie->Code == "PackageExtractionFailed" || ie->Code == "PackageInspectionFailed")
            return "iPhone не смог распаковать файл. Скачайте его заново.";
        if (ie->Code == "ApplicationVerificationFailed")
            return "iPhone отклонил приложение (проверка подписи не прошла). " + ie->Desc;
        if (ie->Code == "DeviceOSVersionTooLow") return "Версия iOS слишком старая для этой версии приложения.";
        std::string m = "Ошибка установки: " + ie->Code;
        if (!ie->Desc.empty()) m += ": " + ie->Desc;
        return m;
    }
    if (dynamic_cast<const uploadError*>(&e) || dynamic_cast<const installLinkError*>(&e) ||
        dynamic_cast<const deviceLinkError*>(&e))
        return "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт "
               "USB, отключите VPN и антивирус, затем повторите.";
    return std::nullopt;
}

}  // namespace

void registerDeviceMessages() { addMessageRows("device", messageRows{deviceRow, nullptr}); }

}  // namespace velmora
