// The message table of `friendly` as the program registers it: the device rows
// and the account rows.
#include <gtest/gtest.h>

#include "platform/device_help.h"
#include "account/errors.h"
#include "account/messages.h"
#include "base/context.h"
#include "core/messages.h"
#include "device/afc.h"
#include "device/errors.h"
#include "device/installation_proxy.h"
#include "device/installer.h"
#include "device/messages.h"
#include "platform/device_help.h"

namespace velmora {
namespace {

// Feeds hand-made errors to `friendly` and compares the answer, character for character, with the
// Russian sentence the user should read. The tests climb from what identifies an error most surely
// to what does so least: a sentinel found by identity, an error type, a kind attached to ipatool's
// output, and last the plain text. They all read one message table, filled here during static
// initialisation, before a test body uses it. The comma operator registers the device rows first,
// then the account rows, and leaves true, so the flag means that both calls returned.
const bool rowsAdded = (registerDeviceMessages(), registerAccountMessages(), true);

// Shared by the tests below, since several different phrases, and the errSignInRequired kind, must
// end in this one sentence. The comparison is exact, so new wording in the message table has to be
// repeated here.
const std::string signInAgain = "Нужно войти в Apple ID заново.";
const std::string network = "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";

TEST(Friendly, NoErrorIsEmpty) {
    ASSERT_TRUE(rowsAdded);
    // A default-constructed error stands for "nothing went wrong". It must give an empty string
    // and not fall through to a fallback sentence.
    EXPECT_EQ(friendly(error()), "");
}

// Identity rows hold through wrapping, and win over whatever the text says.
TEST(Friendly, SentinelsThroughWrapping) {
    // Three rows ask platform::deviceAdvice for the expected text, so they follow whatever the
    // current system advises. The other rows pin the exact wording.
    struct row {
        error sentinel;
        std::string want;
    } rows[] = {
        // The connection problems take the system's own advice, as the device panel does.
        {errNoUsbmuxd, platform::deviceAdvice("no_usbmuxd")},
        {errNoDevice, "iPhone не подключён. Подключите его кабелем."},
        {errNotPaired, platform::deviceAdvice("not_paired")},
        {errNotTrusted, platform::deviceAdvice("not_trusted")},
        {errLocked, "Разблокируйте iPhone и повторите."},
        {contextCanceled, "Отменено."},
        {errBadPassword, "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова."},
    };
    // Each sentinel is tried bare first, then under two layers of wrapping, so a lookup that
    // compares only the outermost error fails the second check.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sentinel.message());
        EXPECT_EQ(friendly(r.sentinel), r.want);
        // The added text would match a later row on its own.
        error twice = wrap("license is required, too many: %w", wrap("lockdown: %w", r.sentinel));
        // For errNoDevice the outer text begins with "license is required", a phrase that gives
        // the "not on this Apple ID" sentence in TextRows. The answer must still be the one about
        // connecting the iPhone, so identity has to be checked before any text.
        EXPECT_EQ(friendly(twice), r.want);
    }
    // A different error with the same text is not the sentinel.
    EXPECT_EQ(friendly(newError("no_device")), "no_device");
    // The sign-in code's two-factor sentinel has no row of its own.
    EXPECT_EQ(friendly(errNeed2FA), "need_2fa");
}

TEST(Friendly, InstallErrors) {
    // The code picks the sentence, not the description: "x" comes with both
    // PackageExtractionFailed and SomethingNew, and the two expect different answers. SomethingNew
    // also shows that an installError with an unlisted code gets a general sentence, whereas an
    // unknown plain error comes back as its own text.
    struct row {
        std::string code, desc, want;
    } rows[] = {
        {"PackageExtractionFailed", "x", "iPhone не смог распаковать файл приложения. Скачайте его заново."},
        {"ApplicationVerificationFailed", "bad sig",
         "iPhone отклонил приложение: проверка подписи не прошла. Скачайте его заново с того Apple ID, на котором оно "
         "куплено."},
        {"DeviceOSVersionTooLow", "needs 16",
         "Для этой версии приложения нужна более новая iOS. Обновите iPhone или установите более старую версию "
         "приложения."},
        {"InsufficientStorage", "Not enough storage space", "На iPhone не хватает места. Освободите место и повторите."},
        {"APIInternalError", "boom", "iPhone не смог завершить установку. Перезагрузите iPhone и повторите."},
        // A code no table knows still reads plainly; the code itself goes to the log.
        {"SomethingNew", "x", "iPhone отказался устанавливать приложение. Повторите; если не поможет, перезагрузите iPhone."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code + "/" + r.desc);
        error e = makeError<installError>(r.code, r.desc);
        EXPECT_EQ(friendly(e), r.want);
        // The installError now sits one level down, so its type has to be searched for along the
        // chain of wrapped errors.
        EXPECT_EQ(friendly(wrap("установка: %w", e)), r.want);  // type wins over the text row
    }
}

// Must stay distinct from `network`: this one sends the user to the cable and the USB port, the
// other to the connection with Apple. Causes such as "connection reset by peer" or "EOF" could be
// read either way, so the error type settles it.
const std::string phoneLink =
    "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, "
    "отключите VPN и антивирус, затем повторите.";

// The installer's link failures are told by their type; the cause that started
// a failure decides over the errors that wrapped it.
TEST(Friendly, PhoneLinkByIdentity) {
    ASSERT_TRUE(rowsAdded);
    // An uploadError over "broken pipe" gives the link advice, but the same type over
    // contextCanceled gives "Отменено." and over errLocked the request to unlock. A known sentinel
    // inside therefore beats the link type around it. The last three rows carry no type and must
    // come back unchanged, capitals included.
    struct row {
        const char* name;
        error err;
        std::string want;
    } rows[] = {
        {"upload", wrapAs<uploadError>("загрузка на iPhone: %w", newError("write: broken pipe")), phoneLink},
        {"install link before the network row",
         wrapAs<installLinkError>("установка: %w", newError("connection reset by peer")), phoneLink},
        {"install timeout", makeError<installLinkError>("установка: истекло время ожидания"), phoneLink},
        {"file service under the upload",
         wrapAs<uploadError>("загрузка на iPhone: mkdir: %w", wrapAs<afcLinkError>("%w", newError("EOF"))), phoneLink},
        {"cancelled upload", wrapAs<uploadError>("загрузка на iPhone: %w", contextCanceled), "Отменено."},
        {"locked under the upload", wrapAs<uploadError>("загрузка на iPhone: %w", errLocked),
         "Разблокируйте iPhone и повторите."},
        // The same texts without the types are someone else's words.
        {"text only", newError("ЗАГРУЗКА НА IPHONE: write: broken pipe"), "ЗАГРУЗКА НА IPHONE: write: broken pipe"},
        {"windows port", newError("usbmux connect 27015 refused"), "usbmux connect 27015 refused"},
        {"windows abort", newError("operation Aborted"), "operation Aborted"},
    };
    for (const auto& r : rows) EXPECT_EQ(friendly(r.err), r.want) << r.name;
}

// Text rows: the first matching row decides, on Unicode lower-cased text.
TEST(Friendly, TextRows) {
    const std::string notOwned =
        "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: "
        "попробуйте другой Apple ID.";
    // Rows that fit two phrases pin the order of the table. "Rate Limited, password_rejected" must
    // ask the user to wait, although PASSWORD_REJECTED alone means wrong credentials; "failed to
    // get storefront: timeout" must name the region problem, not the network. Texts that match
    // nothing return with their case kept, so lower-casing may serve the matching only, never the
    // result.
    struct row {
        std::string text, want;
    } rows[] = {
        {"Apple ID HAS BEEN LOCKED", "Apple временно заблокировала вход в аккаунт. Разблокируйте его на "
                                     "iforgot.apple.com и не повторяйте попытки подряд."},  // upper case
        {"License Is Required (not logged in)", notOwned},  // before the sign-in row
        {"App Not Found", "Приложение с таким ID не найдено."},
        {"failed to get account: password token is empty", signInAgain},
        {"Item could not be found in the keyring", signInAgain},
        {"Sign-In Required", signInAgain},
        {"This Apple ID has been locked for security reasons",
         "Apple временно заблокировала вход в аккаунт. Разблокируйте его на iforgot.apple.com и не повторяйте "
         "попытки подряд."},
        {"the account did not complete verification (incorrect code)",
         "Код не подошёл, или неверный пароль. Запросите новый код. Если не поможет, нажмите «Отмена» и введите "
         "пароль заново."},
        {"HTTP 429: Too Many Requests", "Слишком много попыток. Подождите 15–30 минут."},
        {"Rate Limited, password_rejected", "Слишком много попыток. Подождите 15–30 минут."},
        {"PASSWORD_REJECTED", "Неверная почта, пароль или код."},
        {"your password was entered incorrectly", "Неверная почта, пароль или код."},
        {"CODE_REJECTED", "Код подтверждения не подошёл. Запросите новый."},
        {"invalid verification code", "Код подтверждения не подошёл. Запросите новый."},
        {"request emulation timed out",
         "Компьютер не успел подготовить запрос к Apple за минуту — так бывает на слабом или занятом компьютере. Если "
         "это ноутбук, подключите зарядку и выключите режим экономии энергии, закройте тяжёлые программы и "
         "попробуйте снова."},
        {"failed to get storefront: timeout",
         "Apple не ответила, в каком регионе ваш App Store. Это временный сбой у Apple. Попробуйте скачать ещё раз "
         "через несколько минут."},
        {"HTTP 403: https://example.invalid/x",
         "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool."},
        {"Authentication Request Failed",
         "Apple сейчас не принимает вход. Обычно это временный сбой на стороне Apple, реже мешает VPN. Подождите и "
         "попробуйте позже, не повторяя вход много раз подряд."},
        {"read tcp 10.0.0.2:5000: i/o timeout", network},
        {"Get \"https://init.itunes.apple.com/bag.xml\": x", network},
        {"dial tcp: lookup p25-buy.itunes.apple.com: no such host", network},
        {"unexpected EOF", network},
        {"paid apps are not supported", "Платные приложения не поддерживаются."},
        {"context deadline exceeded", "context deadline exceeded"},
        {"Something Odd Happened", "Something Odd Happened"},  // unchanged, case kept
        {"Странная Ошибка", "Странная Ошибка"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // newError gives an error with no sentinel or special type behind it, so only the text
        // rows can decide here.
        EXPECT_EQ(friendly(newError(r.text)), r.want);
    }
}

// What ipatool said never reaches the user as is: a known phrase gets its
// sentence, a recognised kind its own, anything else a plain one.
TEST(Friendly, IpatoolTextBecomesASentence) {
    // The last resort for ipatoolError alone. "Something Odd Happened" passes through unchanged as
    // a plain error in TextRows, but as ipatool's output it must turn into this sentence.
    const std::string unknown =
        "ipatool завершился с ошибкой, которую программа не знает. Подробности записаны в журнал программы. "
        "Попробуйте ещё раз позже.";
    // The optional second argument is the recognised kind, and it outranks the text: the same
    // "entered incorrectly" message asks for a new code under errCodeRejected and for the password
    // under errBadPassword. Without a kind the text rows still apply, as "Rate Limited" shows. The
    // "catalog" row checks that a kind is found through wrapping.
    struct row {
        error err;
        std::string want;
    } rows[] = {
        {ipatoolError("\x1b[90m7:49AM\x1b[0m ERR unknown command \"list-purchases\" for \"ipatool\""), unknown},
        {ipatoolError("exit status 1"), unknown},
        {ipatoolError("Something Odd Happened"), unknown},
        {ipatoolError("Rate Limited"), "Слишком много попыток. Подождите 15–30 минут."},
        {wrap("catalog: %w", ipatoolError("anything", errSignInRequired)), signInAgain},
        {ipatoolError("Your Apple ID or password was entered incorrectly.", errCodeRejected),
         "Код не подошёл. Проверьте его и введите ещё раз. Если Apple прислала новый код, введите новый."},
        {ipatoolError("Your Apple ID or password was entered incorrectly.", errBadPassword),
         "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова."},
        {ipatoolError("x", errStoreUnreachable), network},
    };
    // Two rows share one message, so a failure there is told apart by the expected sentence, not
    // by this label.
    for (const auto& r : rows) EXPECT_EQ(friendly(r.err), r.want) << r.err.message();
}

}  // namespace
}  // namespace velmora
