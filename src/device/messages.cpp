/*
 * Turns errors of the device link and the installer into the text shown to the user.
 * registerDeviceMessages adds deviceRow to the message table, so it has to run before these texts
 * can be found there. deviceRow compares with the fixed sentinel errors first, then looks at the
 * error's type to reach the figures it carries.
 */
#include "device/messages.h"

#include "core/messages.h"
#include "device/compat.h"
#include "device/errors.h"
#include "device/install_codes.h"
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
    // The phone's own code and description go to the log with the error's text.
    if (auto ie = dynamic_cast<const installError*>(&e)) return installCodeMessage(ie->Code);
    // Need is the package's minimum version and Have the phone's, in the order checkFits passes
    // them.
    if (auto old = dynamic_cast<const iosTooOldError*>(&e))
        return "Этой версии приложения нужна iOS " + old->Need + " или новее, а на iPhone iOS " + old->Have +
               ". Обновите iPhone или установите более старую версию приложения.";
    // Both figures are byte counts, made readable by sizeText; Need already allows for unpacking.
    if (auto ns = dynamic_cast<const noSpaceError*>(&e))
        return "На iPhone не хватает места: для установки нужно " + sizeText(ns->Need) + ", свободно " +
               sizeText(ns->Have) + ". Освободите место и повторите.";
    // Three types share one text because the user's remedy is the same whichever step lost the
    // phone.
    if (dynamic_cast<const uploadError*>(&e) || dynamic_cast<const installLinkError*>(&e) ||
        dynamic_cast<const deviceLinkError*>(&e))
        return "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт "
               "USB, отключите VPN и антивирус, затем повторите.";
    // No value means that the error is not one of these, which differs from an empty message.
    return std::nullopt;
}

}  // namespace

void registerDeviceMessages() { addMessageRows("device", messageRows{deviceRow, nullptr}); }

}  // namespace velmora
