// Texts of the repertoire synchronisation, the library folder and sharing.
// Like the cloud texts they exist in Russian; the few with an English form
// say so.

export const SYNC_TEXTS = {
  syncButton: 'Синхронизировать репертуар и аудио',
  checking: 'Проверяю данные на этом компьютере и в облаке…',
  invalidRemote: 'Облачный репертуар повреждён или создан более новой версией приложения.',
  changedElsewhere: 'Репертуар изменен с другого устройства.',
  connectStorageFirst: 'Сначала подключите облако для проекта и аудиофайлов',
  preparingUpload: 'Подготавливаю файлы к загрузке…',
  pulling: 'Загружаю репертуар из облака…',
  downloadingAll: 'Скачиваю аудиофайлы…',
  /** Followed by the file name. */
  downloadingOne: 'Скачиваю ',
  downloadingOneEn: 'Downloading ',
  filesDone: 'Готово файлов',
  progressLabel: 'Ход загрузки в облако',

  conflictTitle: 'Выберите версию репертуара',
  conflictFirst: 'Репертуар на этом компьютере отличается от того что в облаке. Выберите актуальный.',
  conflictBoth: 'Репертуар изменён на компьютере и в облаке. Выберите актуальный вариант.',
  choosePush: 'Отправить репертуар в облако',
  choosePull: 'Загрузить репертуар из облака',
  cancel: 'Отмена',

  pendingPick: 'Выбрать папку и скачать',
  pendingLater: 'Скачать позже',
  resultLoaded: 'Репертуар загружен',
  resultDone: 'Синхронизация завершена',
  bodyPending: 'Репертуар загружен. Выберите папку куда скачать аудиофайлы.',
  bodyUploaded: 'Репертуар и аудиофайлы доступны на подключённых устройствах.',
  bodyDownloaded: 'Репертуар и недостающие аудиофайлы загружены на этот компьютер.',
  bodyPulled: 'Репертуар загружен из облака. Все его аудиофайлы уже есть на этом компьютере.',
  bodyNone: 'Репертуар и аудиофайлы на этом компьютере актуальны.',
  bodyUnavailable: 'Некоторых аудиофайлов нет в облаке. Загрузите их с компьютера.',
  countUploaded: 'Загружено файлов:',
  countSkipped: 'Уже были в облаке:',
  countDownloaded: 'Скачано файлов:',
  countPending: 'Ожидают скачивания:',
  countUnavailable: 'Нет в облаке:',

  statusNever: 'Этот компьютер ещё не синхронизирован',
  statusChanged: 'Есть изменения на этом компьютере',
  statusLast: 'Последняя синхронизация:',
  statusSynced: 'Данные синхронизированы',

  // The library folder and the Data pane.
  filesDesktopOnly: 'Файловая медиатека доступна только в desktop-приложении',
  preparingLibrary: 'Подготовка медиатеки Tessaro',
  paneSection: 'Перенос и синхронизация',
  paneSubtitle: 'Медиатека и перенос',
  libraryLabel: 'Медиатека Tessaro',
  libraryHint: 'Здесь хранятся копии аудиодорожек. Эта папка используется при облачной синхронизации.',
  libraryUnset: 'не задана',
  libraryChoose: 'Выбрать',
  libraryClear: 'Сбросить выбранную папку',
  cloudTitle: 'Облачная синхронизация',
  signedIn: 'вход выполнен',
  notSignedIn: 'не подключено',
  restoreTitle: 'В облаке найдены недостающие файлы',
  restoreButton: 'Скачать в медиатеку',
  restored: 'Недостающие файлы восстановлены в медиатеке.',
  restoredEn: 'Missing files restored to the media library.',

  // Sharing.
  badShareLink: 'Некорректная ссылка репертуара.',
  unreadableShare: 'Не удалось прочитать репертуар по ссылке.',
  publishSignIn: 'Войдите в облако в настройках и подключите хранилище для аудио.',
  receiveDesktopOnly: 'Получите репертуар в приложении или в веб-версии для телефона.',
  receiveFolderTitle: 'Папка для полученных аудиодорожек',
  receiveNoFolder: 'Выберите папку для аудио.',
  receiveNoBackup:
    'Не удалось сохранить копию текущего репертуара, поэтому полученный репертуар не применён. Сначала создайте резервный файл со всеми разделами (Настройки → Данные → «Создать копию…»), затем повторите получение.',
  /** Between an item's position and the count. */
  of: ' из ',
  shareTitle: 'Поделиться репертуаром',
  receiveTitle: 'Получить репертуар',
  shareHelpTitle: 'Передача репертуара',
  shareHelp:
    'Для передачи сет-листов войдите в облако и убедитесь, что у вас подключено хранилище. Сет-листы передаются вместе с треками и аудиодорожками. Ссылка на передачу сет-листа действует сутки.',
  shareButton: 'Поделиться сет-листами и аудио',
  shareBusy: 'Готовим репертуар…',
  linkReady: 'Ссылка на репертуар готова',
  copyLink: 'Скопировать ссылку',
  linkCopied: 'Ссылка скопирована',
  copyFailed: 'Не удалось скопировать ссылку. Используйте QR-код.',
  done: 'Готово',
  openFailed: 'Не удалось открыть репертуар.',
  audioLine: 'Аудио: ',
  receiveButton: 'Скачать сет-листы и аудио',
  receiveBusy: 'Скачиваем…',
  received: 'Репертуар получен',
  toSongs: 'К песням',
  loading: 'Загружаем…',
  transferFailed: 'Не удалось передать репертуар.',
  close: 'Закрыть',
} as const;

/** Counts in the sharing dialog, by the Russian plural rule. */
export const SHARE_FORMS = {
  song: { one: 'песня', few: 'песни', many: 'песен' },
  file: { one: 'файл', few: 'файла', many: 'файлов' },
} as const;

/** Each follows the number. */
export const SIZE_UNITS = { bytes: ' Б', kib: ' КБ', mib: ' МБ', gib: ' ГБ' } as const;
