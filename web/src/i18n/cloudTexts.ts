// Texts of the cloud client, its sign-in and storage section and the audio
// transfers. They exist only in Russian and read the same whatever language
// is chosen. Texts followed by a value say so; screens add the value.

export const CLOUD_TEXTS = {
  // Calls to the service.
  noAnswerInTime: 'Сервер не ответил вовремя. Попробуйте ещё раз.',
  /** Followed by the failure's message. */
  cannotReach: 'Не удалось связаться с сервером: ',
  unreadableAnswer: 'сервер вернул неразборчивый ответ',
  /** A reply longer than its call can use (a server that never stops sending). */
  answerTooLarge: 'сервер вернул слишком большой ответ',
  /** Followed by the HTTP status. */
  serverAnswered: 'сервер ответил ',
  saveRepertoireTimeout: 'Не удалось сохранить репертуар: облако не ответило вовремя. Повторите попытку.',
  verifyTimeout: 'Не удалось проверить аудиофайл в облаке. Повторите синхронизацию.',
  completeTimeout: 'Не удалось подтвердить загрузку аудиофайла. Повторите синхронизацию.',
  clearTimeout: 'Очистка облака не завершена. Проверьте соединение и повторите.',
  notVerified: 'Облако не подтвердило доступность аудиофайла.',
  unsafeSignInAddress: 'Облако вернуло небезопасный адрес входа.',

  // Sign-in.
  emailLabel: 'Почта для входа',
  emailPlaceholder: 'you@example.com',
  sendCode: 'Прислать код',
  codeLabel: 'Код из письма',
  codePlaceholder: '000000',
  signIn: 'Войти',
  otherAddress: 'Другой адрес',
  codeSent: 'Код отправлен на почту',
  sendingCode: 'Отправляем код…',
  signingIn: 'Входим…',

  // Transfers.
  pushDesktopOnly: 'отправка в облако работает только в десктопном приложении',
  filesDesktopOnly: 'Файловая медиатека доступна только в desktop-приложении',
  checkingFiles: 'Проверяю файлы',
  /** Followed by the file name. */
  checkingFile: 'Проверяю ',
  /** Followed by the count done, `of` and the total. */
  checkedFiles: 'Проверено файлов: ',
  of: ' из ',
  /** Followed by a blank and the file name. */
  repairing: 'Восстанавливаю',
  /** Followed by a blank and the file name. */
  uploading: 'Загружаю',
  /** Followed by the count done, `of` and the total. */
  processedFiles: 'Обработано файлов: ',
  savingRepertoire: 'Сохраняю репертуар…',
  done: 'Готово',
  repairNeedsSameFile:
    'Для восстановления нужна локальная копия той же версии файла. Выберите оригинал и повторите синхронизацию.',
  /** Followed by the failure items. */
  pushIncomplete: 'синхронизация не завершена: ',
  noFileAnywhere: 'нет ни доступного локального файла, ни готовой копии в облаке',
  noOriginalToRepair: 'Нет доступного локального оригинала для восстановления.',
  signInFirst: 'Сначала войдите в облако',
  noSource: 'Нет источника для скачивания.',
  /** Followed by the direct failure, `viaServer`, the server's failure and a dot. */
  directFromCloud: 'Напрямую из облака: ',
  viaServer: '. Через сервер: ',
  unknownError: 'неизвестная ошибка',

  // Storage accounts.
  storageTitle: 'Облако проекта и аудиофайлов',
  checkingAccess: 'Проверяем доступ…',
  notConnected: 'Облако не подключено',
  connectPrompt: 'Подключите Яндекс Диск, Google Drive или S3.',
  yandexDisk: 'Яндекс Диск',
  googleDrive: 'Google Drive',
  switchTitle: 'Подключить другое облако?',
  switchDescription:
    'При подключении другого облака все аудиофайлы будут удалены из текущего хранилища. Локальная медиатека и проект не изменятся.',
  switchConfirm: 'Продолжить',
  finishInBrowser: 'Завершите подключение в браузере.',
  connectedSuffix: 'подключён',
  connectNotFinished: 'Подключение не завершено. Можно попробовать ещё раз.',
  connect: 'Подключить',
  reconnect: 'Переподключить',
  retry: 'Повторить',
  providerNotConfigured: 'OAuth этого сервиса не настроен на сервере',
  willBeCleared: 'Облако будет очищено после подтверждения',
  updateKeys: 'Обновить ключи',
  setUpS3: 'Настроить S3',
  clearFirst: 'Сначала очистите аудиофайлы в текущем хранилище',
  s3Connected: 'Облако подключено.',
  disconnect: 'Отключить облако',
  confirmDisconnect: 'Подтвердить отключение',
  disconnected: 'Облако отключено',
  clearBeforeDisconnect: 'Перед отключением очистите аудиофайлы',
  filesInStorage: 'Аудиофайлов в текущем хранилище:',
  filesUploadedEarlier: 'Ранее загруженных аудиофайлов:',
  clearToSwitch: 'Для того, чтобы поменять облако на другое, очистите текущее.',
  clearBeforeConnect: 'Удалите старые копии перед подключением облака.',
  clearStorage: 'Очистить аудиофайлы',
  clearAll: 'Удалить все из облака',
  /** Followed by the total. */
  removedFiles: 'Удалено файлов: ',
  /** Followed by the remainder and `dot`. */
  remaining: '. Осталось: ',
  dot: '.',
  /** Followed by `dash` and the total. */
  storageCleared: 'Аудиофайлы удалены из хранилища',
  dash: ' — ',
  badClearResult: 'Сервер вернул неверный результат очистки облака.',
  filesLeft: 'В облаке ещё остались файлы. Повторите очистку.',
  presetYandex: 'Yandex Object Storage',
  presetAmazon: 'Amazon S3',
  presetOther: 'R2 / Selectel / MinIO',
  endpointLabel: 'S3 endpoint — только HTTPS',
  endpointPlaceholder: 'https://storage.example.com',
  regionLabel: 'Регион',
  bucketLabel: 'Bucket',
  accessKeyLabel: 'Access key',
  secretKeyLabel: 'Secret key',
  corsHint:
    'Правила CORS бакета должны разрешать GET, PUT и HEAD для домена веб-приложения и для источников окна настольного приложения; ключу нужны права на объекты и на проверку бакета.',
  cancel: 'Отмена',
  checkAndConnect: 'Проверить и подключить',
  fillAllFields: 'Заполните все поля',
  endpointNotHttps: 'Адрес S3 endpoint должен начинаться с https://',
} as const;
