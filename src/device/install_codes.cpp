/*
 * Turns an install error code into a Russian sentence that tells the user what to do next. Many
 * codes share one text, because the table groups them by remedy: fetch the file again, restart the
 * phone, update iOS, free some space, unlock. The texts are named constants, and one function
 * looks the code up and falls back to a general text, so a caller gets something to show for
 * whatever code arrives.
 */
#include "device/install_codes.h"

#include <map>

namespace velmora {

namespace {

// Covers the package's contents as well as its extraction: a missing bundle identifier, version or
// executable also ends here.
const char* const damaged = "iPhone не смог распаковать файл приложения. Скачайте его заново.";
// BundleVerificationFailed does not come here but maps to the damaged text above;
// ApplicationVerificationFailed does come here, as does NotEntitled.
const char* const rejected =
    "iPhone отклонил приложение: проверка подписи не прошла. Скачайте его заново с того Apple ID, на котором оно "
    "куплено.";
// For steps that failed on the phone itself, such as creating a container or moving the package,
// so the advice is a restart and not a new download.
const char* const phoneFault = "iPhone не смог завершить установку. Перезагрузите iPhone и повторите.";
// Besides an unknown command, this covers requests that lacked a field, such as
// MissingPackagePath.
const char* const notUnderstood = "iPhone не понял запрос на установку. Обновите iOS и повторите.";
const char* const tooOld = "Для этой версии приложения нужна более новая iOS. Обновите iPhone или установите более "
                           "старую версию приложения.";
const char* const wrongDevice = "Эта версия приложения не работает на этом устройстве (например, она только для iPad).";
const char* const wrongCPU = "Эта версия приложения собрана для другого процессора и не работает на этом iPhone.";
const char* const noSpace = "На iPhone не хватает места. Освободите место и повторите.";
// Shared by InstallProhibited and UninstallProhibited.
const char* const prohibited =
    "Установка приложений на этом iPhone запрещена: проверьте «Экранное время» → «Ограничения» и профили управления.";
const char* const locked = "Разблокируйте iPhone и повторите.";
const char* const already = "Это приложение уже установлено на iPhone.";

}  // namespace

std::string installCodeMessage(const std::string& code) {
    // Built on the first call and only read afterwards; C++ makes the initialisation of a local
    // static thread-safe, so concurrent first calls are fine. Bare pointers can be stored because
    // they point at string literals, which live as long as the program. If a key were entered
    // twice, the first row would win silently.
    static const std::map<std::string, const char*> rows = {
        {"AlreadyArchived", phoneFault},
        {"APIInternalError", phoneFault},
        {"ApplicationAlreadyInstalled", already},
        {"ApplicationMoveFailed", phoneFault},
        {"ApplicationSINFCaptureFailed", rejected},
        {"ApplicationSandboxFailed", phoneFault},
        {"ApplicationVerificationFailed", rejected},
        {"ArchiveDestructionFailed", phoneFault},
        {"BundleVerificationFailed", damaged},
        {"CarrierBundleCopyFailed", phoneFault},
        {"CarrierBundleDirectoryCreationFailed", phoneFault},
        {"CarrierBundleMissingSupportedSIMs", wrongDevice},
        {"CommCenterNotificationFailed", phoneFault},
        {"ContainerCreationFailed", phoneFault},
        {"ContainerP0wnFailed", phoneFault},
        {"ContainerRemovalFailed", phoneFault},
        {"EmbeddedProfileInstallFailed", rejected},
        {"ExecutableTwiddleFailed", damaged},
        {"ExistenceCheckFailed", phoneFault},
        {"InstallMapUpdateFailed", phoneFault},
        {"ManifestCaptureFailed", damaged},
        {"MapGenerationFailed", phoneFault},
        {"MissingBundleExecutable", damaged},
        {"MissingBundleIdentifier", damaged},
        {"MissingBundlePath", damaged},
        {"MissingContainer", phoneFault},
        {"NotificationFailed", phoneFault},
        {"PackageExtractionFailed", damaged},
        {"PackageInspectionFailed", damaged},
        {"PackageMoveFailed", phoneFault},
        {"PathConversionFailed", phoneFault},
        {"RestoreContainerFailed", phoneFault},
        {"SeatbeltProfileRemovalFailed", phoneFault},
        {"StageCreationFailed", phoneFault},
        {"SymlinkFailed", phoneFault},
        {"UnknownCommand", notUnderstood},
        {"iTunesArtworkCaptureFailed", damaged},
        {"iTunesMetadataCaptureFailed", damaged},
        {"DeviceOSVersionTooLow", tooOld},
        {"DeviceFamilyNotSupported", wrongDevice},
        {"PackagePatchFailed", damaged},
        {"IncorrectArchitecture", wrongCPU},
        {"PluginCopyFailed", phoneFault},
        {"BreadcrumbFailed", phoneFault},
        {"BreadcrumbUnlockFailed", phoneFault},
        {"GeoJSONCaptureFailed", damaged},
        {"NewsstandArtworkCaptureFailed", damaged},
        {"MissingCommand", notUnderstood},
        {"NotEntitled", rejected},
        {"MissingPackagePath", notUnderstood},
        {"MissingContainerPath", notUnderstood},
        {"MissingApplicationIdentifier", notUnderstood},
        {"MissingAttributeValue", notUnderstood},
        {"LookupFailed", phoneFault},
        {"DictCreationFailed", phoneFault},
        {"InstallProhibited", prohibited},
        {"UninstallProhibited", prohibited},
        {"MissingBundleVersion", damaged},
        {"Locked", locked},
        {"InsufficientStorage", noSpace},
    };
    // The match is exact and case-sensitive: "Locked" finds its row, "locked" does not.
    auto it = rows.find(code);
    if (it != rows.end()) return it->second;
    // Reached by a code without a row, the empty string included; the raw code does not appear in
    // the text.
    return "iPhone отказался устанавливать приложение. Повторите; если не поможет, перезагрузите iPhone.";
}

}  // namespace velmora
