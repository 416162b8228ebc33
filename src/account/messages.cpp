/*
 * Turns errors of the account side into the Russian sentences a user reads. accountRow looks at
 * the error value first: known sentinels get a fixed sentence, and the text of an ipatoolFailure
 * is lower-cased and handed to textRow. textRow looks for phrases in that text, going from
 * specific wording to loose wording. Both return nullopt when no row fits, except that accountRow
 * ends an unmatched ipatoolFailure with a general sentence. registerAccountMessages hands the pair
 * to the message table under the name "account".
 */
#include "account/messages.h"

#include <initializer_list>

#include "account/errors.h"
#include "core/messages.h"
#include "net/endpoints.h"
#include "net/proxy.h"
#include "base/strings.h"
#include "platform/secret.h"

namespace velmora {

namespace {

// Plain substring search, so a part also matches inside a longer word, and case matters: the
// phrases in textRow are lower case and need text that was lower-cased first.
bool containsAny(const std::string& t, std::initializer_list<const char*> parts) {
    for (const char* part : parts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// Declared ahead because accountRow calls it and its definition comes after.
std::optional<std::string> textRow(const std::string& t);

// Shared by the errStoreUnreachable row and the networkFailure row, so both ways of noticing a
// network problem read the same.
const char* const networkMessage =
    "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";

std::optional<std::string> accountRow(const errorRep& e) {
    if (isSentinel(e, errBadPassword)) return "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.";
    if (isSentinel(e, errCodeRejected))
        return "Код не подошёл. Проверьте его и введите ещё раз. Если Apple прислала новый код, введите новый.";
    if (isSentinel(e, errSignInRequired)) return "Нужно войти в Apple ID заново.";
    if (isSentinel(e, errLicenseRequired))
        return "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: "
               "попробуйте другой Apple ID.";
    if (isSentinel(e, errStoreUnreachable)) return networkMessage;
    if (isSentinel(e, errStepTimeout))
        return "Apple не ответила за 2 минуты. Проверьте интернет; VPN или прокси тоже могут мешать. Попробуйте "
               "войти ещё раз.";
    if (isSentinel(e, errNoListVersions))
        return "Установленный ipatool слишком старый (нужна версия 2.2.0 или новее). Установите свежий в разделе "
               "«Компоненты».";
    // Outside text: a known phrase gets its sentence, anything else a plain one
    // (the text itself is in the log).
    if (auto* f = dynamic_cast<const ipatoolFailure*>(&e)) {
        // textRow compares lower-case phrases, so "License is required" from ipatool has to become
        // "license is required" before the lookup.
        if (auto m = textRow(lowerUnicode(f->msg))) return m;
        return "ipatool завершился с ошибкой, которую программа не знает. Подробности записаны в журнал программы. "
               "Попробуйте ещё раз позже.";
    }
    // Reached only by errors that are not an ipatoolFailure, because the branch above returns in
    // either case.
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
    // Must stay ahead of the "incorrect" and "verification code" rows: this text leaves open
    // whether the code or the password was wrong, and the sentence says so.
    if (containsAny(t, {"did not complete verification"}))
        return "Код не подошёл, или неверный пароль. Запросите новый код. Если не поможет, нажмите «Отмена» и "
               "введите пароль заново.";
    if (containsAny(t, {"rate limited", "too many"})) return "Слишком много попыток. Подождите 15–30 минут.";
    if (containsAny(t, {"incorrect", "entered incorrectly", "password_rejected"}))
        return "Неверная почта, пароль или код.";
    if (containsAny(t, {"code_rejected", "2fa verification", "verification code"}))
        return "Код подтверждения не подошёл. Запросите новый.";
    // Stands before networkFailure so that a timeout on the user's own computer is not offered to
    // the network check first.
    if (containsAny(t, {"emulation timed out"}))
        return "Компьютер не успел подготовить запрос к Apple за минуту — так бывает на слабом или занятом "
               "компьютере. Если это ноутбук, подключите зарядку и выключите режим экономии энергии, закройте "
               "тяжёлые программы и попробуйте снова.";
    if (containsAny(t, {"storefront"}))
        return "Apple не ответила, в каком регионе ваш App Store. Это временный сбой у Apple. Попробуйте скачать "
               "ещё раз через несколько минут.";
    // A bare "403" matches those digits anywhere in the text, so the rows with clearer wording
    // come first; a text with both "storefront" and "403" gets the region sentence.
    if (containsAny(t, {"403", "forbidden"}))
        return "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool.";
    if (containsAny(t, {"authentication request failed", "no usable authentication"}))
        return "Apple сейчас не принимает вход. Обычно это временный сбой на стороне Apple, реже мешает VPN. "
               "Подождите и попробуйте позже, не повторяя вход много раз подряд.";
    if (networkFailure(t)) return networkMessage;
    // Kept last because "paid" is short and also sits inside words such as "prepaid"; any earlier
    // row with a better match wins.
    if (containsAny(t, {"paid"})) return "Платные приложения не поддерживаются.";
    return std::nullopt;
}

}  // namespace

// accountRow serves typed errors and textRow bare text, which is why both are registered.
void registerAccountMessages() { addMessageRows("account", messageRows{accountRow, textRow}); }

}  // namespace velmora
