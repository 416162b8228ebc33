"use strict";
// The translation layer: English mode translates the live Russian document in place. Render
// code always writes Russian; T, DICT and PATTERNS are plain data and rules (tested without a
// browser, tests/web/node), the rest walks the document and keeps it translated.

window.I18n ??= (() => {
  // The language shown, "ru" or "en"; shell.js sets it from the page before anything is drawn.
  let LANG = "ru";

  // Exact phrases: every fixed text of the page and every fixed message of the server.
  const DICT = {
    "Не удалось скачать ipatool с GitHub: нет связи. Проверьте интернет или VPN и нажмите «Попробовать снова».": "Could not download ipatool from GitHub: no connection. Check the internet or VPN and press Try again.",
    "Не удалось скачать ipatool с GitHub. Подробности записаны в журнал программы. Нажмите «Попробовать снова» позже.": "Could not download ipatool from GitHub. The details are in the program's log. Press Try again later.",
    "Код не подошёл. Проверьте его и введите ещё раз. Если Apple прислала новый код, введите новый.": "The code was not accepted. Check it and enter it again. If Apple sent a new code, enter the new one.",
    "Apple не ответила за 2 минуты. Проверьте интернет; VPN или прокси тоже могут мешать. Попробуйте войти ещё раз.": "Apple did not answer within 2 minutes. Check the internet; a VPN or proxy may be in the way too. Try to sign in again.",
    "Установленный ipatool слишком старый (нужна версия 2.2.0 или новее). Установите свежий в разделе «Компоненты».": "The installed ipatool is too old (version 2.2.0 or newer is needed). Install a fresh one under Components.",
    "ipatool завершился с ошибкой, которую программа не знает. Подробности записаны в журнал программы. Попробуйте ещё раз позже.": "ipatool ended with an error the program does not know. The details are in the program's log. Try again later.",
    "Проверка, какие приложения есть на аккаунте, ждёт свежего ipatool: установите его в разделе «Компоненты».": "Checking which apps the account has waits for a fresh ipatool: install it under Components.",
    "Старая версия": "Old version",
    "Обновление": "Update",
    "Меню": "Menu",
    "Разделы и хранилище": "Sections and storage",
    "Поиск в скачанных": "Search the downloads",
    "Пароль уходит только в Apple. Первый вход после обновления ipatool может занять 10–30 минут — это нормально.": "The password goes only to Apple. The first sign-in after an ipatool update may take 10–30 minutes, that is normal.",
    "Запросить новый код": "Ask for a new code",
    "Введите пароль ещё раз: Apple пришлёт новый код.": "Enter the password again: Apple will send a new code.",
    "Порядок": "Order",
    "Сначала новые": "Newest first",
    "По названию": "By name",
    "Сначала большие": "Largest first",
    "Все Apple ID": "All Apple IDs",
    "Без Apple ID": "No Apple ID",
    "Строк": "Rows",
    "Ничего не найдено.": "Nothing found.",
    "Остаться": "Stay",
    "Будет скачан · 18 МБ": "To download · 18 MB",
    "нет iPhone": "no iPhone",
    "iPhone заблокирован": "iPhone locked",
    "Заблокирован": "Locked",
    "заблокирован": "locked",
    "iPhone не доверяет компьютеру": "iPhone does not trust this computer",
    "Нет службы для iPhone": "No iPhone service",
    "Нет службы": "No service",
    "нет службы": "no service",
    "Нет связи с iPhone": "No link to the iPhone",
    "Нет связи": "No link",
    "Установлено": "Installed",
    "Повторить": "Retry",
    "Панель управления": "Dashboard",
    "Верните приложения": "Bring your apps back",
    "на свой iPhone.": "to your iPhone.",
    "Компоненты": "Components",
    "готовы": "ready",
    "ставятся…": "installing…",
    "не готовы": "not ready",
    "вход выполнен": "signed in",
    "не выполнен вход": "not signed in",
    "проверка…": "checking…",
    "подключён": "connected",
    "нет доверия": "not trusted",
    "не подключён": "not connected",
    "Состояние": "Status",
    "Хранилище": "Storage",
    "Разделы": "Sections",
    "Приложения": "Apps",
    "Установка на iPhone": "Install on iPhone",
    "Скачанные": "Downloaded",
    "Свои файлы": "Your files",
    "Скачано": "Downloaded",
    "В работе": "In progress",
    "сохранено": "saved",
    "в работе": "running",
    "нет задач": "no tasks",
    "0 МБ": "0 MB",
    "есть": "yes",
    "Тема": "Theme",
    "Язык": "Language",
    "Светлая тема": "Light theme",
    "Тёмная тема": "Dark theme",
    "Русский язык": "Russian",
    "Английский язык": "English",
    "Ставятся один раз и только с официальных сайтов.": "Installed once, only from official sites.",
    "Скачивание · 18 МБ": "Download · 18 MB",
    "Установлен": "Installed",
    "Скачивание…": "Downloading…",
    "Не установлен": "Not installed",
    "В очереди": "Queued",
    "Установка…": "Installing…",
    "Попробовать снова": "Try again",
    "Установить": "Install",
    "Аккаунты, на которых приложения когда-то скачивались. Сохраняются здесь, переключение без нового входа.": "Accounts that once downloaded the apps. They are kept here; switching needs no new sign-in.",
    "Сначала установите компоненты выше.": "Install the components above first.",
    "Проверяем сохранённый вход…": "Checking the saved sign-in…",
    "Вход в Apple ID": "Sign in to Apple ID",
    "Отмена": "Cancel",
    "Почта Apple ID": "Apple ID e-mail",
    "Пароль": "Password",
    "Показать пароль": "Show password",
    "Скрыть пароль": "Hide password",
    "Войти": "Sign in",
    "Пароль уходит только в Apple. Первый вход может идти 3–5 минут — это нормально.": "The password goes only to Apple. The first sign-in may take 3–5 minutes, that is normal.",
    "Входим в Apple ID… Первый вход после обновления ipatool скачивает файлы Apple и может занять 10–30 минут. Потом вход быстрый. Не закрывайте окно.": "Signing in to Apple ID… The first sign-in after an ipatool update downloads Apple's files and may take 10–30 minutes. Later sign-ins are quick. Do not close the window.",
    "Apple прислала 6-значный код на ваше устройство Apple или по SMS. Введите его:": "Apple sent a 6-digit code to your Apple device or by SMS. Enter it:",
    "Код проверки": "Verification code",
    "Подтвердить": "Confirm",
    "Код не пришёл?": "No code?",
    "Частая причина — неверный пароль: тогда Apple код не присылает. Нажмите «Отмена» и введите пароль заново. Если пароль верный, то куда отправить код, решает Apple. Обычно код приходит на iPhone, iPad или Mac с этим Apple ID. Если таких устройств нет, Apple может прислать SMS на доверенный номер. На устройстве код можно получить вручную: Настройки → ваше имя → Вход и безопасность → «Получить код проверки». Выбрать SMS из Velmora нельзя.": "A common cause is a wrong password: then Apple sends no code. Press Cancel and enter the password again. If the password is right, Apple decides where the code goes. Usually it arrives on an iPhone, iPad or Mac with this Apple ID. Without such devices Apple may send an SMS to a trusted number. On a device you can get a code yourself: Settings → your name → Sign-In & Security → Get Verification Code. Velmora cannot choose SMS.",
    "Текущий": "Current",
    "Нужен вход": "Sign-in needed",
    "Сделать текущим": "Make current",
    "Переименовать": "Rename",
    "Удалить": "Delete",
    "Добавить Apple ID": "Add Apple ID",
    "Название профиля (пусто — как в Apple ID):": "Profile name (empty: as in the Apple ID):",
    "Сохранить": "Save",
    "Закрыть": "Close",
    "Вышла версия": "New version",
    "Обновить": "Update",
    "Скачать": "Download",
    "Популярные": "Popular",
    "Мои покупки": "My purchases",
    "По ID или ссылке": "By ID or link",
    "Установленные": "Installed",
    "Поиск по названию, bundle id или ID": "Search by name, bundle id or ID",
    "Приложение": "App",
    "Статус": "Status",
    "Все": "All",
    "Банки": "Banks",
    "Госуслуги": "Government",
    "Соцсети": "Social",
    "Сеть": "Network",
    "Нейросети": "AI",
    "Другое": "Other",
    "На аккаунте": "On the account",
    "Нет на аккаунте": "Not on the account",
    "На iPhone": "On iPhone",
    "Отменить скачивание": "Cancel download",
    "Скачивается…": "Downloading…",
    "Оно в разделе «Скачанные приложения»": "It is under Downloaded apps",
    "Скачает приложение и установит на iPhone": "Downloads the app and installs it on iPhone",
    "Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.": "Sign in to Apple ID and the program will check which apps the account has.",
    "Ничего не найдено. Приложения нет в списке? Скачайте его на вкладке «По ID или ссылке».": "Nothing found. The app is not listed? Download it on the By ID or link tab.",
    "Сначала войдите в Apple ID (шаг 1).": "Sign in to Apple ID first (step 1).",
    "Список покупок Apple ID появится здесь.": "The Apple ID purchase list will appear here.",
    "Скачивание по App ID или ссылке App Store появится здесь.": "Downloading by App ID or App Store link will appear here.",
    "Приложения с подключённого iPhone появятся здесь.": "Apps of the connected iPhone will appear here.",
    "Подключите iPhone кабелем, разблокируйте и нажмите «Доверять».": "Connect the iPhone by cable, unlock it and tap Trust.",
    "iPhone подключён": "iPhone connected",
    "iPhone не найден": "iPhone not found",
    "Подключён · доверие есть": "Connected · trusted",
    "Нет доверия": "Not trusted",
    "Ожидание устройства": "Waiting for a device",
    "Можно устанавливать: кнопки «Установить» в списке скачанных активны.": "Ready to install: the Install buttons of the downloaded list are active.",
    "Нет драйвера Apple — установите компоненты вверху.": "No Apple driver: install the components above.",
    "Подключите iPhone кабелем.": "Connect the iPhone by cable.",
    "Разблокируйте iPhone и нажмите «Доверять».": "Unlock the iPhone and tap Trust.",
    "Разблокируйте iPhone.": "Unlock the iPhone.",
    "Не удалось связаться с iPhone.": "Could not reach the iPhone.",
    "Модель": "Model",
    "Приложений": "Apps",
    "нет связи": "no link",
    "Подключите кабелем": "Connect the cable",
    "USB-C или Lightning, напрямую к компьютеру.": "USB-C or Lightning, straight into the computer.",
    "Разблокируйте iPhone": "Unlock the iPhone",
    "Экран должен быть включён во время установки.": "The screen must stay on during the install.",
    "Нажмите «Доверять»": "Tap Trust",
    "Подтвердите доверие этому компьютеру и введите код.": "Confirm that you trust this computer and enter the passcode.",
    "Проверить снова": "Check again",
    "Ищем устройство…": "Looking for the device…",
    "Поиск идёт сам каждые 2 секунды.": "It searches by itself every 2 seconds.",
    "Не отключайте кабель во время установки.": "Do not unplug the cable during the install.",
    "Задачи": "Tasks",
    "Очистить": "Clear",
    "Пока ничего. Скачанные приложения появятся ниже.": "Nothing yet. Downloaded apps will appear below.",
    "Выгрузка в архив": "Export to archive",
    "Добавление из папки": "Add from folder",
    "Архив": "Archive",
    "Добавление из архива": "Import from archive",
    "Перетаскивание": "Dropped file",
    "Получение файла": "Receiving the file",
    "Упаковка": "Packing",
    "Добавление в библиотеку": "Adding to the library",
    "Это не приложение iPhone (.ipa), или файл повреждён.": "This is not an iPhone app (.ipa), or the file is damaged.",
    "Скачивание": "Download",
    "Установка": "Install",
    "Отменено": "Canceled",
    "Ошибка": "Error",
    "Отменить": "Cancel",
    "Подключение к iPhone": "Connecting to iPhone",
    "Передача на iPhone": "Sending to iPhone",
    "Готово": "Done",
    "Скачивание ipatool с GitHub": "Downloading ipatool from GitHub",
    "Скачанные приложения": "Downloaded apps",
    "Размер": "Size",
    "Здесь пусто. Скачайте приложение из каталога выше.": "Nothing here. Download an app from the catalog above.",
    "Новое": "New",
    "Подключите iPhone": "Connect the iPhone",
    "Удалить файл с компьютера?": "Delete the file from this computer?",
    "Перетащите .ipa сюда": "Drop an .ipa here",
    "Папка": "Folder",
    "Скопировать путь": "Copy path",
    "Открыть": "Open",
    "или положите файл в папку Velmora. Архивы из другой копии Velmora сразу попадут в «Скачанные».": "or put the file into the Velmora folder. Archives from another Velmora copy go straight to Downloaded.",
    "Не удалось скопировать файл.": "Could not copy the file.",
    "Как это работает": "How it works",
    "Чтобы приложение открылось": "For the app to open",
    "Файл скачивается из App Store через официальный ipatool от имени вашего Apple ID и ставится на iPhone по кабелю. Всё происходит на этом компьютере: пароль уходит только в Apple, сессия хранится зашифрованной и удаляется кнопкой «Удалить» у профиля.": "The file is downloaded from the App Store by the official ipatool on behalf of your Apple ID and installed on the iPhone by cable. Everything happens on this computer: the password goes only to Apple, the session is stored encrypted and removed with the profile's Delete button.",
    "В App Store на iPhone должен быть выполнен вход в тот Apple ID, с которого скачан файл: он указан рядом с файлом. Не удаляйте приложения с телефона и выключите «Сгружать неиспользуемые».": "The App Store on the iPhone must be signed in to the Apple ID the file was downloaded from: it is shown next to the file. Do not delete the apps from the phone and turn off Offload Unused Apps.",
    "Ctrl K": "Ctrl K",
    "Ссылка App Store или App ID": "App Store link or App ID",
    "ID — число после «id» в ссылке App Store.": "The ID is the number after “id” in an App Store link.",
    "Всё в архив": "All to archive",
    "Добавить из папки": "Add from folder",
    "Упаковать в один архив в «Загрузках», чтобы перенести на другой компьютер": "Pack into one archive in Downloads to move to another computer",
    "Вставьте числовой ID или ссылку вида https://apps.apple.com/ru/app/…/id564177498.": "Paste a numeric ID or a link like https://apps.apple.com/ru/app/…/id564177498.",
    "564177498 или https://apps.apple.com/ru/app/id564177498": "564177498 or https://apps.apple.com/ru/app/id564177498",
    "ВКонтакте": "VK",
    "VK Видео": "VK Video",
    "Почта Mail.ru": "Mail.ru Mail",
    "Облако Mail.ru": "Mail.ru Cloud",
    "Авито": "Avito",
    "Введите почту и пароль": "Enter your e-mail and password",
    "Код — 6 цифр": "The code has 6 digits",
    "Вход уже выполняется": "A sign-in is already running",
    "Профиль не найден": "Profile not found",
    "Дождитесь окончания входа": "Wait for the sign-in to finish",
    "Дождитесь окончания скачивания с этого аккаунта": "Wait for this account's download to finish",
    "Нужно войти в Apple ID заново.": "Sign in to Apple ID again.",
    "Apple не подтвердил вход": "Apple did not confirm the sign-in",

    // Texts of the page added since, tooltips, dialog texts.
    "Свой": "Your own",
    "тоже можно поставить: положите его в эту папку, и он появится в списке сам.": "can be installed too: put it into this folder and it appears in the list by itself.",
    "Выгружено": "Offloaded",
    "Выгружено: на iPhone остались значок и данные, самого приложения нет": "Offloaded: the icon and data are on iPhone, the app is not",
    "Это приложение уже стоит на iPhone. Поставить заново? Данные в нём сохранятся.": "This app is already on the iPhone. Install it again? Its data will stay.",
    "Источник: релизы проекта ipatool на GitHub (github.com/majd/ipatool)": "Source: the ipatool project's releases on GitHub (github.com/majd/ipatool)",
    "нет файлов": "no files",
    "Перенести на другой компьютер: «В архив», затем на другом компьютере перетащите архив в окно Velmora или положите его в папку": "To move to another computer: To archive, then on the other computer drop the archive onto the Velmora window or put it into the folder",
    "и нажмите «Добавить из папки». Приложение запустится, если на iPhone в App Store выполнен вход в тот Apple ID, с которого оно скачано.": "and press Add from folder. An app starts if the App Store on the iPhone is signed in to the Apple ID it was downloaded from.",
    "← Назад": "← Back",
    "Далее →": "Next →",
    "Выбрать все": "Select all",
    "Выбрать": "Select",
    "Выбрано": "Selected",
    "В архив": "To archive",
    "Установить на iPhone по очереди": "Install on iPhone one by one",
    "Закрывается?": "Closes at once?",
    "Поиск по названию или bundle id": "Search by name or bundle id",
    "Обновить список": "Refresh the list",
    "Загрузить список": "Load the list",
    "Покупки, которые показывает Apple. Удалённых из App Store приложений здесь может не быть: они проверяются в «Популярных».": "Purchases as Apple shows them. Apps removed from the App Store may be missing here: they are checked under Popular.",
    "Не найдено. Удалённые из App Store приложения Apple здесь не показывает: смотрите «Популярные» или скачайте по ID.": "Not found. Apple does not show apps removed from the App Store here: see Popular or download by ID.",
    "Список пуст.": "The list is empty.",
    "Не найдено.": "Not found.",
    "Скопировать ID": "Copy ID",
    "Скопировано": "Copied",
    "Приложения с подключённого iPhone. Скачать можно те, что есть на вашем Apple ID: файл придёт от Apple.": "Apps of the connected iPhone. You can download those that are on your Apple ID: the file comes from Apple.",
    "Подключите iPhone кабелем, и список появится сам.": "Connect the iPhone by cable and the list appears by itself.",
    "Читаем список с iPhone…": "Reading the list from the iPhone…",
    "Это не файл .ipa": "This is not an .ipa file",

    // The server's fixed messages.
    "Нужен числовой ID приложения": "A numeric app ID is needed",
    "Сначала войдите в Apple ID": "Sign in to Apple ID first",
    "Это приложение уже скачивается": "This app is already downloading",
    "Это приложение уже скачано с этого аккаунта. Оно в разделе «Скачанные приложения». Чтобы скачать заново, сначала удалите файл.": "This app is already downloaded from this account. It is under Downloaded apps. To download it again, delete the file first.",
    "в архиве не найден исполняемый файл ipatool": "no ipatool executable in the archive",
    "не удалось получить контрольную сумму релиза": "could not get the release checksum",
    "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.": "Wrong Apple ID e-mail or password. Check them and try again.",
    "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: попробуйте другой Apple ID.": "This app is not on this Apple ID. Apps removed from the App Store cannot be bought again: try another Apple ID.",
    "Приложение с таким ID не найдено.": "No app with this ID was found.",
    "Код не подошёл, или неверный пароль. Запросите новый код. Если не поможет, нажмите «Отмена» и введите пароль заново.": "The code did not fit, or the password is wrong. Ask for a new code. If that does not help, press Cancel and enter the password again.",
    "Слишком много попыток. Подождите 15–30 минут.": "Too many attempts. Wait 15–30 minutes.",
    "Неверная почта, пароль или код.": "Wrong e-mail, password or code.",
    "Код подтверждения не подошёл. Запросите новый.": "The verification code did not fit. Ask for a new one.",
    "Компьютер не успел подготовить запрос к Apple за минуту — так бывает на слабом или занятом компьютере. Если это ноутбук, подключите зарядку и выключите режим экономии энергии, закройте тяжёлые программы и попробуйте снова.": "The computer could not prepare the request to Apple within a minute. This happens on a slow or busy computer. If it is a laptop, plug in the charger and turn off power saving, close heavy programs and try again.",
    "Apple не ответила, в каком регионе ваш App Store. Это временный сбой у Apple. Попробуйте скачать ещё раз через несколько минут.": "Apple did not say which region your App Store is in. This is a temporary fault at Apple. Try the download again in a few minutes.",
    "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool.": "Apple refused the request (403). The method may not work for now: update ipatool.",
    "Apple сейчас не принимает вход. Обычно это временный сбой на стороне Apple, реже мешает VPN. Подождите и попробуйте позже, не повторяя вход много раз подряд.": "Apple does not accept sign-ins right now. Usually this is a temporary fault at Apple, less often a VPN is in the way. Wait and try later, without signing in many times in a row.",
    "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.": "No stable connection to Apple's servers. Most often a VPN or proxy is in the way: turn them off and try again.",
    "Платные приложения не поддерживаются.": "Paid apps are not supported.",
    "ipatool не найден": "ipatool not found",
    "Установка компонентов": "Installing components",
    "Скачивание уже закончилось, отменить нельзя": "The download has already finished and cannot be cancelled",
    "Отменено.": "Canceled.",
    "Файл не найден в папке загрузок": "The file is not in the downloads folder",
    "Дождитесь окончания текущей установки": "Wait for the current install to finish",
    "Файл скачан. Подключите iPhone и нажмите «Установить».": "The file is downloaded. Connect the iPhone and press Install.",
    "установка: истекло время ожидания": "install: timed out",
    "установка: ответ с ошибкой без кода": "install: an error reply without a code",
    "iPhone не подключён. Подключите его кабелем.": "The iPhone is not connected. Connect it by cable.",
    "Разблокируйте iPhone и повторите.": "Unlock the iPhone and try again.",
    "iPhone не смог распаковать файл. Скачайте его заново.": "The iPhone could not unpack the file. Download it again.",
    "Версия iOS слишком старая для этой версии приложения.": "The iOS version is too old for this version of the app.",
    "iPhone не смог распаковать файл приложения. Скачайте его заново.": "The iPhone could not unpack the app's file. Download it again.",
    "iPhone отклонил приложение: проверка подписи не прошла. Скачайте его заново с того Apple ID, на котором оно куплено.": "The iPhone refused the app: the signature check failed. Download it again with the Apple ID that bought it.",
    "iPhone не смог завершить установку. Перезагрузите iPhone и повторите.": "The iPhone could not finish the install. Restart the iPhone and try again.",
    "iPhone не понял запрос на установку. Обновите iOS и повторите.": "The iPhone did not understand the install request. Update iOS and try again.",
    "Для этой версии приложения нужна более новая iOS. Обновите iPhone или установите более старую версию приложения.": "This version of the app needs a newer iOS. Update the iPhone or install an older version of the app.",
    "Эта версия приложения не работает на этом устройстве (например, она только для iPad).": "This version of the app does not run on this device (for example, it is for iPad only).",
    "Эта версия приложения собрана для другого процессора и не работает на этом iPhone.": "This version of the app is built for another processor and does not run on this iPhone.",
    "На iPhone не хватает места. Освободите место и повторите.": "The iPhone is out of space. Free some space and try again.",
    "Установка приложений на этом iPhone запрещена: проверьте «Экранное время» → «Ограничения» и профили управления.": "Installing apps is not allowed on this iPhone: check Screen Time → Restrictions and management profiles.",
    "Это приложение уже установлено на iPhone.": "This app is already installed on the iPhone.",
    "iPhone отказался устанавливать приложение. Повторите; если не поможет, перезагрузите iPhone.": "The iPhone refused to install the app. Try again; if that does not help, restart the iPhone.",
    "Свободно": "Free",
    "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, отключите VPN и антивирус, затем повторите.": "The connection to the iPhone broke. Keep the iPhone unlocked during the install, check the cable and the USB port, turn off VPN and antivirus, then try again.",
    "в IPA нет Payload/*.app/Info.plist": "the IPA has no Payload/*.app/Info.plist",
    "в Info.plist нет CFBundleIdentifier": "Info.plist has no CFBundleIdentifier",
    "Обновление не найдено": "No update found",
    "Можно удалять только файлы из папки загрузок": "Only files of the downloads folder can be deleted",
    "Дождитесь окончания скачивания и установки": "Wait for the downloads and installs to finish",

    // Texts of the apps, device and library screens.
    "Выбранные файлы": "Selected files",
    "Служба usbmuxd не установлена или остановлена. Установите пакет usbmuxd (sudo apt install usbmuxd) и подключите iPhone заново.": "The usbmuxd service is not installed or not running. Install the usbmuxd package (sudo apt install usbmuxd) and plug the iPhone in again.",
    "iPhone спрашивает о доверии, когда его подключают. Разблокируйте его, подключите кабель заново и нажмите «Доверять».": "The iPhone asks for trust when it is plugged in. Unlock it, plug the cable in again and tap Trust.",
    "Нет скачанных приложений для выгрузки.": "No downloaded apps to pack.",
    "Перетащите файл .ipa, архив Velmora (.zip)": "Drop an .ipa file or a Velmora archive (.zip)",
    "Это не архив Velmora, или он повреждён. Нужен архив, сделанный кнопкой «В архив».": "This is not a Velmora archive, or it is damaged. Use an archive made with To archive.",
    "файл больше 16 ГБ": "the file is larger than 16 GB",
    "пустой файл": "empty file",
    "Системное хранилище ключей сейчас не отвечает. Сохранённые входы не потеряны — повторите чуть позже.": "The system key store does not answer right now. Saved sign-ins are not lost: try again a little later.",
    "пароль содержит управляющие символы": "the password contains control characters",
    "iPhone прислал список приложений без конца. Отключите iPhone, подключите снова и повторите.": "The iPhone sent a list of apps without end. Unplug the iPhone, plug it in again and try again.",
    "передача файла прервалась": "the file transfer broke off",
    "Другие версии": "Other versions",
    "Новейшая": "Newest",
    "Скачана": "Downloaded",
    "Спрашиваем App Store о версиях…": "Asking the App Store for the versions…",
    "App Store не назвал ни одной версии.": "The App Store named no versions.",
    "Нет связи с программой.": "No connection to the program.",
    "Все версии, которые App Store хранит для вашего Apple ID, новые сверху. Старая версия подойдёт для старой iOS.": "Every version the App Store keeps for your Apple ID, newest first. An older version suits an older iOS.",
    "Такой версии нет в списке. Откройте список версий заново.": "This version is not in the list. Open the list of versions again.",
    "Эта версия уже скачана. Она в разделе «Скачанные приложения»: установите её оттуда.": "This version is already downloaded. It is under Downloaded apps: install it from there.",
    "Этот ipatool слишком старый и не умеет выбирать версии приложений (нужен 2.2 или новее). Обновите ipatool.": "This ipatool is too old to choose app versions (2.2 or newer is needed). Update ipatool.",
  };
  // Texts with numbers or names, tried in this order against the whole text.
  const WORK_EN = { "скачивание": "a download", "установка": "an install", "архив": "an archive", "добавление из архива": "adding from an archive", "копирование файлов": "copying files" };
  const PATTERNS = [
    [/^Нужна iOS (.+)\+$/, m => "Needs iOS " + m[1] + "+"],
    [/^Идёт работа: (.+)\. Если закрыть окно, она прервётся\. Закрыть\?$/, m => "Work is running: " + m[1].split(", ").map(w => WORK_EN[w] || w).join(", ") + ". Closing the window ends it. Close?"],
    [/^(\d+) КБ$/, m => m[1] + " KB"],
    [/^(\d+) в работе$/, m => m[1] + " running"],
    [/^(\d+)–(\d+) из (\d+)$/, m => m[1] + "–" + m[2] + " of " + m[3]],
    [/^(\d+) из (\d+)$/, m => m[1] + " of " + m[2]],
    [/^\/ (\d+) ГБ$/, m => "/ " + m[1] + " GB"],
    [/^Свободно на диске: (.+)$/, m => "Free on disk: " + T(m[1])],
    [/^Копируем (.+)…( \d+%)?$/, m => "Copying " + m[1] + "…" + (m[2] || "")],
    [/^Добавлено: (\d+)(?: \((.*)\))?\.(?: Уже были в библиотеке: (\d+)\.)?(?: Повреждены или не докопированы: (\d+)\.)?$/, m =>
      "Added: " + m[1] + (m[2] !== undefined ? " (" + m[2].replace(/ и ещё (\d+)$/, " and $1 more") + ")" : "") + "." +
      (m[3] ? " Already in the library: " + m[3] + "." : "") + (m[4] ? " Damaged or not fully copied: " + m[4] + "." : "")],
    [/^Добавлено: (.*)$/, m => "Added: " + m[1]],
    [/^· (.+) на этом компьютере$/, m => "· " + T(m[1]) + " on this computer"],
    [/^(\d+) приложени[еяй]$/, m => m[1] + (m[1] === "1" ? " app" : " apps")],
    [/^Выбранные в архив \((\d+)\)$/, m => "Selected to archive (" + m[1] + ")"],
    [/^Готово: (\d+) в архиве (.+)\. Папка с ним открылась\. На другом компьютере положите архив в папку Velmora внутри «Загрузок» и нажмите «Добавить из папки»\.$/, m =>
      "Done: " + m[1] + " in the archive " + m[2] + ". Its folder is open. On the other computer put the archive into the Velmora folder in Downloads and press Add from folder."],
    [/^Удалить выбранные файлы с компьютера \((\d+), (.+)\)\? С iPhone они не удалятся\. Чтобы поставить их снова, придётся скачать заново\.$/, m =>
      "Delete the selected files from this computer (" + m[1] + ", " + T(m[2]) + ")? They stay on your iPhone. To install them again you will have to download them again."],
    [/^Удалить все скачанные приложения с компьютера \((\d+), (.+)\)\? С iPhone они не удалятся, свои файлы останутся\. Чтобы поставить их снова, придётся скачать заново\.$/, m =>
      "Delete all downloaded apps from this computer (" + m[1] + ", " + T(m[2]) + ")? They stay on your iPhone and your own files stay too. To install them again you will have to download them again."],
    [/^([\d.]+) (ГБ|МБ)$/, m => m[1] + (m[2] === "ГБ" ? " GB" : " MB")],
    [/^([\d.]+) (ГБ|МБ) ·$/, m => m[1] + (m[2] === "ГБ" ? " GB" : " MB") + " ·"],
    [/^файл изменился во время упаковки: ([\s\S]+)$/, m => "the file changed while it was packed: " + m[1]],
    [/^не файл: ([\s\S]+)$/, m => "not a file: " + m[1]],
    [/^Сессия (.+) истекла\. Войдите снова или переключитесь на другой аккаунт\.$/, m => "The session of " + m[1] + " has expired. Sign in again or switch to another account."],
    [/^Аккаунт (.+): скачайте приложение из App Store на этот компьютер\.$/, m => "Account " + m[1] + ": download an app from the App Store to this computer."],
    [/^Найдено: (\d+)\. Удалённые из App Store приложения смотрите в «Популярных»\.$/, m => "Found: " + m[1] + ". Apps removed from the App Store are under Popular."],
    [/^Найдено: (\d+)\. ipatool не умеет получать у Apple всю историю покупок, поэтому здесь только то, что известно программе: приложения, которые проверка нашла на этом Apple ID, и скачанные с него\. Другое приложение скачайте на вкладке «По ID или ссылке»\.$/, m =>
      "Found: " + m[1] + ". ipatool cannot get the full purchase history from Apple, so this shows only what the program knows: the apps the check found on this Apple ID and the ones downloaded with it. Download any other app on the By ID or link tab."],
    [/^Найден только ipatool (.+): он старее ([\d.]+) и не умеет проверять, какие приложения есть на аккаунте\. Нажмите «Установить» — программа скачает свою копию\.$/, m =>
      "Only ipatool " + m[1] + " was found: it is older than " + m[2] + " and cannot check which apps the account has. Press Install and the program will download its own copy."],
    [/^([\s\S]+?) Можно положить ipatool \(версии 2\.2\.0 или новее\) вручную: файл ipatool в папку ([\s\S]+) — программа возьмёт его сама\.$/, m =>
      T(m[1]) + " You can also place ipatool (version 2.2.0 or newer) by hand: the ipatool file in the folder " + m[2] + ", and the program will take it."],
    [/^(.*)приложений: (\d+)$/, m => m[1] + "apps: " + m[2]],
    [/^На iPhone старая версия (.+)$/, m => "Older version on iPhone: " + m[1]],
    [/^На iPhone новее: (.+)$/, m => "Newer on iPhone: " + m[1]],
    [/^Проверяем Apple ID… (\d+) из (\d+)$/, m => "Checking your Apple ID… " + m[1] + " of " + m[2]],
    [/^На этом Apple ID найдено: (\d+) из (\d+)\.$/, m => "Found on this Apple ID: " + m[1] + " of " + m[2] + "."],
    [/^Загружаем покупки… (\d+)(?: из (\d+))?$/, m => "Loading purchases… " + m[1] + (m[2] !== undefined ? " of " + m[2] : "")],
    [/^Готово — откройте приложение на iPhone\. Если оно сразу закроется, войдите в App Store на iPhone под (.+)\.$/, m =>
      "Done, open the app on your iPhone. If it closes at once, sign in to the App Store on your iPhone with " + appleIdOf(m[1]) + "."],
    [/^На iPhone с ID: (\d+)\.( Выгружено: (\d+)\.)?( Без ID: (\d+), они не из App Store\.)?( Проверяем на Apple ID: осталось (\d+)\.)?$/, m =>
      "On iPhone with an ID: " + m[1] + "." + (m[2] ? " Offloaded: " + m[3] + "." : "") + (m[4] ? " Without an ID: " + m[5] + ", not from the App Store." : "") +
      (m[6] ? " Checking on Apple ID: " + m[7] + " left." : "")],
    [/^Вышла версия (.+)$/, m => "Version " + m[1] + " is out"],
    [/^Если приложение открывается и сразу закрывается, значит, в App Store на iPhone вход выполнен под другим Apple ID\.\n\nНа iPhone откройте Настройки → ваше имя → Медиаматериалы и покупки, выйдите и войдите под (.+)\. Затем откройте приложение снова\.\n\niCloud и данные на телефоне это не затрагивает\.$/, m =>
      "If the app opens and closes at once, the App Store on your iPhone is signed in to another Apple ID.\n\nOn the iPhone open Settings → your name → Media & Purchases, sign out and sign in as " +
      appleIdOf(m[1]) + ". Then open the app again.\n\nThis does not affect iCloud or the data on the phone."],
    [/^Удалить профиль (.+)\? Его сессия будет удалена с компьютера, скачанные файлы останутся\.$/, m => "Delete profile " + m[1] + "? Its session will be removed from this computer, downloaded files will stay."],
    [/^iPhone отклонил приложение \(проверка подписи не прошла\)\. ?([\s\S]*)$/, m => ("The iPhone refused the app (signature check failed). " + T(m[1])).trim()],
    [/^Ошибка установки: ([\s\S]*)$/, m => "Install error: " + T(m[1])],
    [/^Этой версии приложения нужна iOS (\S+) или новее, а на iPhone iOS (\S+)\. Обновите iPhone или установите более старую версию приложения\.$/, m =>
      "This version of the app needs iOS " + m[1] + " or later, and the iPhone has iOS " + m[2] + ". Update the iPhone or install an older version of the app."],
    [/^На iPhone не хватает места: для установки нужно (.+), свободно (.+)\. Освободите место и повторите\.$/, m =>
      "The iPhone is out of space: the install needs " + T(m[1]) + ", " + T(m[2]) + " is free. Free some space and try again."],
    [/^загрузка на iPhone: ([\s\S]*)$/, m => "upload to iPhone: " + T(m[1])],
    [/^установка: ([\s\S]*)$/, m => "install: " + T(m[1])],
    [/^не похоже на IPA: ([\s\S]*)$/, m => "not an IPA: " + T(m[1])],
    [/^ключ сессии: ([\s\S]*)$/, m => "session key: " + T(m[1])],
    // Details the server puts into the messages above.
    [/^исполняемый файл ipatool в архиве больше (\d+) МиБ$/, m => "the ipatool executable in the archive is larger than " + m[1] + " MiB"],
    [/^в релизе (.+) нет сборки для (.+)$/, m => "release " + m[1] + " has no build for " + m[2]],
    [/^контрольная сумма не совпала \((.*)\)$/, m => "checksum mismatch (" + m[1] + ")"],
    [/^Apple временно заблокировала вход в аккаунт\. Разблокируйте его на (.+) и не повторяйте попытки подряд\.$/, m =>
      "Apple has locked sign-ins to the account for now. Unlock it at " + m[1] + " and do not retry again and again."],
    [/^(.*)приложений: (\d+)$/, m => m[1] + "apps: " + m[2]],
    [/^Найдено: (\d+)\. Удалённые из App Store приложения смотрите в «Популярных»\.$/, m => "Found: " + m[1] + ". For apps removed from the App Store see Popular."],
    [/^Выбранные в архив \((\d+)\)$/, m => "Selected to archive (" + m[1] + ")"],
    [/^Готово: (\d+) в архиве (.+)\. Папка с ним открылась\. .*$/, m => "Done: " + m[1] + " in the archive " + m[2] + ". Its folder has opened. On the other computer put the archive into the Velmora folder in Downloads and press Add from folder."],
    [/^В папке нет архивов Velmora\. .*?( Папка: (.+))?$/, m => "The folder holds no Velmora archives. Put an archive made with To archive there, or drop it onto the window." + (m[2] ? " Folder: " + m[2] : "")],
    // A failed import names the folder it looked in.
    [/^([\s\S]+) Папка: (.*)$/, m => T(m[1]) + " Folder: " + m[2]],
    // Last, after every sentence: row buttons name their app: the verb is translated, the name stays.
    [/^(Установить|Скачать|Скачано|Удалить|Выбрать|Повторить|Отменить скачивание|Отменить|Скопировать ID) (.+)$/, m => T(m[1]) + " " + m[2]],
  ];
  // "тем Apple ID, с которого скачан файл" and its other case stand for an unknown Apple ID.
  const appleIdOf = w => /^(тем|тот) Apple ID, с которого скачан файл$/.test(w) ? "the Apple ID the file was downloaded from" : w;
  function T(s) {
    if (LANG !== "en" || !s) return s;
    if (Object.prototype.hasOwnProperty.call(DICT, s)) return DICT[s];
    for (const [re, f] of PATTERNS) { const m = s.match(re); if (m) return f(m); }
    if (s.includes(" · ")) return s.split(" · ").map(T).join(" · ");
    return s;
  }
  const CYR = /[А-яЁё]/;
  const TR_ATTRS = ["placeholder", "title", "aria-label"];
  const trText = new WeakMap(), trAttr = new WeakMap();
  function trNode(n) {
    const rec = trText.get(n);
    if (rec && n.nodeValue === rec.out) return;
    const raw = n.nodeValue, t = raw.trim();
    if (!t || !CYR.test(t)) return;
    const tt = T(t);
    if (tt === t) return;
    const at = raw.indexOf(t), out = raw.slice(0, at) + tt + raw.slice(at + t.length);
    trText.set(n, { src: raw, out });
    n.nodeValue = out;
  }
  function trEl(el) {
    for (const a of TR_ATTRS) {
      const v = el.getAttribute(a);
      if (!v || !CYR.test(v)) continue;
      const out = T(v);
      if (out === v) continue;
      let m = trAttr.get(el);
      if (!m) trAttr.set(el, m = {});
      m[a] = { src: v, out };
      el.setAttribute(a, out);
    }
  }
  const textWalker = node => document.createTreeWalker(node, NodeFilter.SHOW_TEXT, { acceptNode: n => n.parentElement && n.parentElement.closest("script,style") ? 2 : 1 });
  function trTree(node) {
    if (node.nodeType === 3) {
      if (node.parentElement && !node.parentElement.closest("script,style")) trNode(node);
      return;
    }
    if (node.nodeType !== 1 || node.matches("script,style")) return;
    const w = textWalker(node);
    for (let n; (n = w.nextNode());) trNode(n);
    trEl(node);
    for (const el of node.querySelectorAll("*")) trEl(el);
  }
  let trObserver = null;
  function translateOn() {
    trTree(document.body);
    if (!trObserver) trObserver = new MutationObserver(recs => {
      if (LANG !== "en") return;
      for (const r of recs) {
        if (r.type === "childList") r.addedNodes.forEach(trTree);
        else if (r.type === "characterData") trNode(r.target);
        else if (r.type === "attributes") trEl(r.target);
      }
    });
    trObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: TR_ATTRS });
  }
  function untranslate() {
    if (trObserver) trObserver.disconnect();
    const w = textWalker(document.body);
    for (let n; (n = w.nextNode());) {
      const r = trText.get(n);
      if (r && n.nodeValue === r.out) n.nodeValue = r.src;
      trText.delete(n);
    }
    for (const el of document.body.querySelectorAll("*")) {
      const m = trAttr.get(el);
      if (!m) continue;
      for (const a in m) if (el.getAttribute(a) === m[a].out) el.setAttribute(a, m[a].src);
      trAttr.delete(el);
    }
  }

  return {
    get LANG() { return LANG; },
    set LANG(l) { LANG = l; },
    T, translateOn, untranslate,
  };
})();
