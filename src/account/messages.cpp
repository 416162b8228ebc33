#include "account/messages.h"

#include <initializer_list>

#include "account/errors.h"
#include "core/messages.h"
#include "net/endpoints.h"
#include "net/proxy.h"
#include "platform/secret.h"

namespace velmora {

namespace {

bool containsAny(const std::string& t, std::initializer_list<const char*> parts) {
    for (const char* part : parts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

std::optional<std::string> accountRow(const errorRep& e) {
    if (isSentinel(e, errBadPassword)) return "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.";
    if (isSentinel(e, platform::errSecretStoreUnavailable))
        return "Системное хранилище ключей сейчас не отвечает. Сохранённые входы не потеряны — повторите чуть позже.";
    return std::nullopt;
}

// Rows in order; the first that matches decides.
std::optional<std::string> textRow(const std::string& t) {
    if (containsAny(t, {"license is required"}))
        return "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: "
               "попробуйте другой Apple ID.";
    if (containsAny(t, {"app not found"})) return "Приложение с таким ID не найдено.";
    if (containsAny(t, {"password token", "not logged in", "failed to get account", "sign-in required",
                        "could not be found in the keyring"}))
        return "Нужно войти в Apple ID заново.";
    if (containsAny(t, {"account is disabled", "account is locked", "has been locked", "has been disabled"}))
        return std::string("Apple временно заблокировала вход в аккаунт. Разблокируйте его на ") +
               endpoints::appleRecoveryHost + " и не повторяйте попытки подряд.";
    if (containsAny(t, {"did not complete verification"}))
        return "Код не подошёл, или неверный пароль. Запросите новый код. Если не поможет, нажмите «Отмена» и "
               "введите пароль заново.";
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
    if (networkFailure(t))
        return "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";
    if (containsAny(t, {"paid"})) return "Платные приложения не поддерживаются.";
    return std::nullopt;
}

}  // namespace

void registerAccountMessages() { addMessageRows("account", messageRows{accountRow, textRow}); }

}  // namespace velmora
