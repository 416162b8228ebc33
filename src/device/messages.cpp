#include "device/messages.h"

#include "core/messages.h"
#include "device/errors.h"
#include "device/installation_proxy.h"
#include "device/installer.h"
#include "platform/device_help.h"

namespace velmora {

namespace {

std::optional<std::string> deviceRow(const errorRep& e) {
    // How to get the phone talking is the system's to say, as on the device panel.
    if (isSentinel(e, errNoUsbmuxd)) return platform::deviceAdvice("no_usbmuxd");
    if (isSentinel(e, errNoDevice)) return "iPhone не подключён. Подключите его кабелем.";
    if (isSentinel(e, errNotPaired)) return platform::deviceAdvice("not_paired");
    if (isSentinel(e, errNotTrusted)) return platform::deviceAdvice("not_trusted");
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
