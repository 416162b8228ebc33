// A signed-in page with a phone, a library, a catalog and jobs in every stage, for the
// stand-in server: what the English walk checks and what the README's pictures show.
"use strict";
const profile = (id, name, email, label) => ({ id, name, email, ...(label ? { label } : {}) });
const signedIn = {
  account: { known: true, loggedIn: true, info: { name: "I. P.", email: "iv***@mail.ru" } },
  profiles: { active: "a1", list: [profile("a1", "I. P.", "iv***@mail.ru", "Main"), profile("b2", "M. S.", "ma***@icloud.com")] },
};
// Catalog names the dictionary knows, and Latin ones.
const NAMES = ["ВКонтакте", "VK Видео", "Почта Mail.ru", "Облако Mail.ru", "Авито", "Sber", "T-Bank", "Alfa", "Gosuslugi", "Telegram", "VTB", "Ozon"];
const CATS = ["social", "social", "other", "other", "other", "bank", "bank", "bank", "gov", "net", "bank", "ai"];
function livedIn() {
  const list = NAMES.map((n, i) => ({ id: 2000000 + i, name: n, bundle: "com.example.app" + i, category: CATS[i] }));
  const files = NAMES.slice(5).concat(["Lamoda", "Avia", "Metro", "Taxi", "Bank X"]).map((n, i) => ({
    name: `App${i}_${3000000 + i}_0a1b2c3d.ipa`, path: `/data/library/App${i}_${3000000 + i}_0a1b2c3d.ipa`, size: 48e6 + i * 9.5e6,
    modified: 1700000000 - i, appleId: "iv***@mail.ru", bundle: "com.example.app" + (i + 5), version: "5." + i, title: n, inLibrary: true,
  }));
  files.push({ name: "client.ipa", path: "/home/user/Downloads/Velmora/client.ipa", size: 21e6, modified: 1, bundle: "com.example.client", version: "2.1", title: "Client" });
  return {
    ...signedIn,
    device: { connected: true, name: "Anna's iPhone", ios: "17.5.1" }, deviceSession: 2,
    installed: { "com.example.app5": "5.0", "com.example.app6": "4.0", "com.example.app7": "9.0" },
    catalog: { list, owned: Object.fromEntries(list.slice(0, 8).map(a => [a.id, true]).concat([[2000009, false]])), left: 0, phoneLeft: 0 },
    downloaded: [2000005],
    files,
    jobs: [
      { id: 2, kind: "download", title: "Gosuslugi", stage: "download", pct: -1, bytes: 73e6, done: false, started: 1, account: "iv***@mail.ru" },
      { id: 3, kind: "install", title: "ВКонтакте", stage: "upload", pct: 64, bytes: 0, done: false, started: 1, account: "iv***@mail.ru", file: files[0].path },
      { id: 4, kind: "install", title: "Авито", stage: "connect", pct: -1, bytes: 0, done: false, started: 1 },
      { id: 5, kind: "download", title: "Ozon", stage: "download", pct: -1, bytes: 0, done: true, canceled: true, error: "Отменено.", started: 1 },
      { id: 6, kind: "install", title: "Telegram", stage: "install", pct: 40, done: true, started: 1, retry: { route: "install", body: { path: files[1].path } },
        error: "iPhone отклонил приложение (проверка подписи не прошла). A valid provisioning profile for this executable was not found." },
      { id: 7, kind: "download", title: "VTB", stage: "queued", pct: -1, done: false, started: 1, note: "Файл скачан. Подключите iPhone и нажмите «Установить»." },
    ],
    update: { version: "1.7.0" },
  };
}

module.exports = { profile, signedIn, NAMES, CATS, livedIn };
