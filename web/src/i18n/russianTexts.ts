// Texts that exist only in Russian and read the same whatever language is
// chosen: messages of the error page, of file import and of group start,
// and the names the normalisers give to what older documents and settings lacked.

export const RU_ONLY = {
  errorPageTitle: 'Что-то сломалось',
  errorPageText:
    'Сохранённый проект не удалён. Попробуйте обычную перезагрузку или восстановите предыдущую автоматически сохранённую версию.',
  errorPageReload: 'Перезагрузить',
  errorPageRestore: 'Восстановить предыдущую версию',

  notJson: 'Файл не является корректным JSON',
  backupNotBackup: 'Файл не содержит резервную копию Tessaro',
  backupVersion: 'Версия резервной копии пока не поддерживается',
  backupNoData: 'В резервной копии нет данных',
  backupNoSections: 'В файле нет переносимых разделов',
  backupNoneChosen: 'Не выбран ни один раздел',
  backupDamaged: 'Данные в выбранных разделах повреждены или несовместимы',

  groupPlanBuild: 'Не удалось подготовить сет-лист группы. Проверьте длительности и скорость песен.',
  groupPlanRekey: 'Не удалось подготовить сет-лист группы. Повторите подготовку.',
  groupStartTime: 'Не удалось определить время запуска группы. Повторите подготовку.',
  groupPlanUnreadable: 'Не удалось прочитать сет-лист группы. Подготовьте его заново.',
  groupTooManySongs: 'Для общего запуска выберите не больше 256 песен.',
  groupEntryMissing: 'Не удалось найти выбранную песню в сет-листе группы.',
  groupSongMissingUpdate: 'Песни ведущего устройства нет в этом сет-листе. Обновите репертуар.',
  /** Followed by the track's title and groupLayoutTail. */
  groupLayoutPrefix: 'Разметка песни отличается от плана ведущего: ',
  groupLayoutTail: '. Обновите репертуар.',
  /** Followed by the track's title and a full stop. */
  groupRatePrefix: 'Для общего запуска выберите скорость от 50 до 125% у песни: ',
  groupSetlistStartTime: 'Не удалось определить время запуска сет-листа. Повторите подготовку.',
  groupNoPlan: 'Нет плана группы.',
  setlistReadinessUnknown: 'Не удалось проверить готовность сет-листа. Повторите подготовку.',
  setlistNotPrepared: 'Не удалось подготовить сет-лист. Проверьте Quorrel и аудиовыход.',
  groupSetlistChanged: 'Сет-лист группы изменился. Подготовьте его заново.',
  /** Followed by the track's title. */
  pedalboardStartUnavailable: 'Начальный пресет педалборда недоступен: ',

  shareNoSetlist: 'Выберите хотя бы один сет-лист.',
  shareNoRepertoire: 'В ссылке нет репертуара Tessaro.',
  legacyMainStem: 'Основной минус',
  defaultModificationGroup: 'Модификации',
  /** Followed by a space and the bank's position. */
  bank: 'Банк',
  /** Followed by a space and the output's position: the name of an output stored without one. */
  output: 'Выход',
  /** After a number of milliseconds, in the editor whatever the language. */
  millisecondsUnit: 'мс',

  audioMissing: 'Аудиофайл не найден',
  audioUnreadable: 'Не удалось загрузить аудио',
  audioOpenSong: 'Открыть песню',
  audioFindFile: 'Найти файл',
  audioLibrary: 'Медиатека',
  /** Followed by ": " and the path the file chooser gave: "Найти файл" found nothing there. */
  audioChosenFileMissing: 'Выбранный файл не найден',
  audioChosenFilesMissing: 'Выбранные файлы не найдены',
  /** Followed by the track title. */
  prefetchFailed: 'Не удалось заранее подготовить дорожки: ',
  /** The busy label while the stems move onto a new library folder. */
  libraryPreparing: 'Подготовка медиатеки Tessaro',
  /** Followed by the track title. */
  stemPathsMissing: 'Не найдены пути дорожек: ',

  companionNotReadyForSetlist: 'Quorrel ещё не готов к автоматическим переходам',
  groupReconnecting: 'Восстанавливается связь группы. Дождитесь подключения.',
  companionNotReadyForGroup: 'Quorrel не готов к запуску. Проверьте аудиовыход.',
  groupSetlistNoGeneration: 'Сет-лист ещё не подготовлен к запуску. Повторите подготовку.',
  groupClosed: 'Группа уже закрыта',
  groupLayoutDiffers: 'Разметка песни отличается от плана ведущего. Обновите репертуар.',
  groupAudioNeedsDesktop: 'Для группового запуска песен с аудио откройте установленное приложение Tessaro.',
  // Device profiles: their names and the hints of the MIDI cue editor.
  profileGeneric: 'Обычное MIDI-устройство',
  profileGenericHint: 'Произвольные Program Change и Control Change.',
  profileMvaveHint: 'Номер пресета — от 1 до 160.',
  profileFractalHint: 'Для смены пресета укажите его номер. Для смены сцены укажите CC для Scene Select в процессоре.',
  profileBossHint: 'Выберите банк и патч. Чтобы управлять параметрами используйте CC, назначенные в процессоре.',
  // The MIDI cue script's errors ({N} is the line among the non-empty ones) and the cue test's.
  cueLineBadData: 'Строка {N}: неверные данные события после //',
  cueLineNoDevice: 'Строка {N}: устройство не найдено — выберите его в событии',
  cueLinePattern: 'Строка {N}: ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]',
  cueLineTimecodeOnlyMidi: 'Строка {N}: таймкод допустим только для midi',
  cueLineBadTimecode: 'Строка {N}: неверный таймкод «{timecode}»',
  cueLineNoBlockId: 'Строка {N}: не указан id блока',
  cueLineBadBlockId: 'Строка {N}: неверный id блока',
  cueLineBlockOnlyBlock: 'Строка {N}: ссылка на блок допустима только для block',
  cueLineOneArrow: 'Строка {N}: в hold допускается только одна стрелка =>',
  cueLineBadItem: 'Строка {N}: неверная команда «{item}»',
  cueLineRepeatedId: 'Строка {N}: повторяется ID события',
  cueTestNoDevice: 'Устройство выключено или MIDI-порт не выбран. Проверьте Настройки → Устройства.',
  /** The first controller's name; later ones add a space and their position. */
  controllerDefaultName: 'MIDI-контроллер',
  /** An unnamed song button, followed by its position among the profile's song buttons. */
  songButtonFallback: 'Кнопка ',
} as const;
