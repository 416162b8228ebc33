/*
 * Turns an error into the text shown to the user. Errors with an identity or type of their own are
 * tested first, then the lower-cased message is searched for known phrases. The first match wins,
 * so the order of the tests decides which advice is given when a message fits several.
 */
#include "account/friendly.h"

#include <utf8proc.h>

#include <initializer_list>

#include "account/errors.h"
#include "account/proxy.h"
#include "account/settings.h"
#include "core/context.h"
#include "device/errors.h"

namespace velmora {

// Works by code point, so Cyrillic is lowered as well: "Загрузка на iPhone" becomes "загрузка на
// iphone", which friendly looks for.
std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Stepping over a single byte keeps the loop moving and the rest readable: a stray byte
        // before "Ab" is kept and followed by "ab".
        if (n <= 0) {  // not UTF-8: keep the byte
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        // Four bytes hold any code point in UTF-8. The lower-case form may differ in length from
        // the original, so m bytes are written while n are read.
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
        p += n;
        left -= n;
    }
    return out;
}

namespace {

// Phrases must be given in lower case, because t already is. They also match inside longer words.
bool containsAny(const std::string& t, std::initializer_list<const char*> parts) {
    for (const char* part : parts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string friendly(const error& err) {
    // The profile routes take an empty text as success, so a real error must not end up as one.
    if (!err) return "";
    if (is(err, errNoUsbmuxd)) return "Не найден драйвер Apple для связи с iPhone. Нажмите «Установить» вверху.";
    if (is(err, errNoDevice)) return "iPhone не подключён. Подключите его кабелем.";
    if (is(err, errNotPaired) || is(err, errNotTrusted))
        return "iPhone не доверяет этому компьютеру. Разблокируйте его и нажмите «Доверять». Если окна нет — один раз "
               "откройте iTunes с подключённым iPhone.";
    if (is(err, errLocked)) return "Разблокируйте iPhone и повторите.";
    if (is(err, contextCanceled)) return "Отменено.";
    if (is(err, errBadPassword)) return "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.";
    if (const installError* ie = as<installError>(err)) {
        if (ie->Code == "PackageExtractionFailed" || ie->Code == "PackageInspectionFailed")
            return "iPhone не смог распаковать файл. Скачайте его заново.";
        if (ie->Code == "ApplicationVerificationFailed")
            return "iPhone отклонил приложение (проверка подписи не прошла). " + ie->Desc;
        if (ie->Code == "DeviceOSVersionTooLow") return "Версия iOS слишком старая для этой версии приложения.";
        // Codes without a text of their own are shown as they are: code X with description Y ends
        // in "X: Y", and without a description in "X".
        std::string m = "Ошибка установки: " + ie->Code;
        if (!ie->Desc.empty()) m += ": " + ie->Desc;
        return m;
    }

    // From here on only the wording counts, so errors from outside programs are recognised too.
    const std::string t = lowerText(err.message());
    if (containsAny(t, {"загрузка на iphone", "установка: ", "27015", "wsasend", "wsarecv", "aborted", "forcibly closed"}))
        return "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт "
               "USB, отключите VPN и антивирус, затем повторите.";
    // errLicenseRequired is not tested by identity above. It is caught by its text here, so that
    // text and this phrase must change together.
    if (containsAny(t, {"license is required"}))
        return "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: "
               "попробуйте другой Apple ID.";
    if (containsAny(t, {"app not found"})) return "Приложение с таким ID не найдено.";
    // The same holds for errSignInRequired and "sign-in required".
    if (containsAny(t, {"password token", "not logged in", "failed to get account", "sign-in required",
                        "could not be found in the keyring"}))
        return "Нужно войти в Apple ID заново.";
    if (containsAny(t, {"account is disabled", "account is locked", "has been locked", "has been disabled"}))
        return std::string("Apple временно заблокировала вход в аккаунт. Разблокируйте его на ") +
               settings::appleRecoveryHost + " и не повторяйте попытки подряд.";
    if (containsAny(t, {"did not complete verification"}))
        return "Код не подошёл, или неверный пароль. Запросите новый код. Если не поможет, нажмите «Отмена» и "
               "введите пароль заново.";
    // Comes before the wrong-password test: "too many incorrect attempts" fits both, and the user
    // needs to be told to wait.
    if (containsAny(t, {"rate limited", "too many"})) return "Слишком много попыток. Подождите 15–30 минут.";
    if (containsAny(t, {"incorrect", "entered incorrectly", "password_rejected"}))
        return "Неверная почта, пароль или код.";
    if (containsAny(t, {"code_rejected", "2fa verification", "verification code"}))
        return "Код подтверждения не подошёл. Запросите новый.";
    if (containsAny(t, {"emulation timed out"}))
        return "Компьютер не успел подготовить запрос к Apple за минуту — так бывает на слабом или занятом "
               "компьютере. Если это ноутбук, подключите зарядку и выключите режим экономии энергии, закройте "
               "тяжёлые программы и попробуйте снова.";
    if (containsAny(t, {"storefront"}))
        return "Apple не ответила, в каком регионе ваш App Store. Это временный сбой у Apple. Попробуйте скачать "
               "ещё раз через несколько минут.";
    if (containsAny(t, {"403", "forbidden"}))
        return "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool.";
    if (containsAny(t, {"authentication request failed", "no usable authentication"}))
        return "Apple сейчас не принимает вход. Обычно это временный сбой на стороне Apple, реже мешает VPN. "
               "Подождите и попробуйте позже, не повторяя вход много раз подряд.";
    // General network advice comes after the narrower phrases, so it is given only when none of
    // them matched. It gets the lower-cased text.
    if (networkFailure(t))
        return "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";
    // A short word that can turn up in other messages; placed last, it loses to every phrase
    // above.
    if (containsAny(t, {"paid"})) return "Платные приложения не поддерживаются.";
    return err.message();
}

}  // namespace velmora
