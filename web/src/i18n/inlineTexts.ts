// Texts that screens show beside the dictionary, in both languages. They are
// kept apart from the dictionary, whose keys are a fixed set, and looked up
// through the same `t`.

export const inlineEn = {
  reconnectAudio: 'Reconnect audio',
  reconnecting: 'Connecting…',
  projectNotSaved: 'Changes could not be saved. Keep the app open: retry or export a backup in Data settings.',
  projectBackupNotSaved: 'Changes are saved, but the backup could not be updated. Retry saving.',
  retrySaving: 'Retry saving',
  stagePowerProblem: 'Could not prevent automatic sleep: ',

  settingsSections: 'Settings sections',
  paneDevices: 'Devices',
  panePedals: 'Pedals and buttons',
  paneSound: 'Sound',
  paneApplication: 'Application',
  settingsStatus: 'Status',
  midiConnected: 'MIDI connected',
  midiNoConnections: 'No MIDI connections',

  interfaceSize: 'Interface size',
  uiScaleCompact: 'Compact — 85%',
  uiScaleStandard: 'Standard — 100%',
  uiScaleLarge: 'Large — 115%',

  /** Between the chord and the action's label. */
  shortcutTakenBy: ' is already assigned to “',
  shortcutTakenEnd: '”',

  soundHeading: 'Audio',
  /** Followed by the number of outputs. */
  outputsCount: 'Outputs: ',
  configuredOutputs: 'Configured outputs',
  quorrelAudioActive: 'Audio is playing through Quorrel',
  quorrelAudioReady: 'Quorrel is configured',
  quorrelAudioSetup: 'Configure Quorrel',

  snapBoundaries: 'Snap boundaries to beats',
  snapBoundariesHint: 'A dragged block boundary snaps to the nearest beat.',
  returnToPlaybackStart: 'When the track ends, return to where playback started',
  /** The Space key in a shortcut. */
  spaceKey: 'Space',

  midiTestDesktopOnly: 'MIDI output testing requires the desktop app.',

  performPreparingPedalboard: 'Preparing the initial pedalboard preset…',
  performPracticeMode: 'Practice',
  performLyricsSize: 'Block text size',
  performStartFromMain: 'Start from the main device',
  performRecoveryRejected: 'Qlink parameters were not restored. Check the plug-in and sound before starting.',
  /** Followed by the error. */
  performSettingsNotSaved: 'Qlink settings were not saved: ',
  devicesNavHint: 'Processors and plugins',
  devicesSetupHelp: 'Setup help',
  devicesHelpMissing: 'If the processor is missing, check its USB cable and click Refresh.',
  devicesHelpVirtualPort:
    'A plugin needs a virtual MIDI port. Create one in the ALSA sequencer (for example with the snd-virmidi module) or as a JACK MIDI port. Select this port here and in the plugin input.',
  devicesAdd: 'Add device',
  devicesNoOutputs: 'No MIDI outputs found',
  devicesNewDevice: 'New device',
  devicesChoosePort: 'Choose a port',
  devicesModel: 'Device model',
  devicesHowToSwitch: 'How to switch presets',
  devicesRackUnavailable: 'Rack unavailable: switching currently uses direct MIDI.',
  devicesTestPreset: 'Test preset',
  devicesTest: 'Test',
  devicesSending: 'Sending…',
  devicesCommandSent: 'Command sent. Did the preset change?',
  devicesYesChanged: 'Yes, it changed',
  devicesConfirmed: 'Preset switching confirmed.',
  devicesNotChanged: 'It did not change',
  devicesCheckInput: 'Check the device MIDI input and channel. If the number differs by 1, change numbering in advanced settings.',
  devicesSceneSelectCc: 'Scene Select CC',
  devicesSave: 'Save device',
  devicesAboutSilent: 'About silent presets',
  devicesSilentHelp: 'Set a silent preset in each plugin’s advanced settings. When one is active, the others switch to their silent presets.',
  devicesSilenceOthers: 'Silence other devices when switching',
  devicesEnableAndChoosePort: 'Enable the device and choose a MIDI port.',
  devicesPortDisconnected: 'Port disconnected. Check the cable and refresh.',
} as const;

export type InlineKey = keyof typeof inlineEn;

export const inlineRu: Record<InlineKey, string> = {
  reconnectAudio: 'Переподключить звук',
  reconnecting: 'Подключение…',
  projectNotSaved:
    'Не удалось сохранить изменения. Не закрывайте приложение: повторите сохранение или создайте копию в настройках данных.',
  projectBackupNotSaved: 'Изменения сохранены, но резервную копию обновить не удалось. Повторите сохранение.',
  retrySaving: 'Повторить сохранение',
  stagePowerProblem: 'Не удалось отключить автоматический сон: ',

  settingsSections: 'Разделы настроек',
  paneDevices: 'Устройства',
  panePedals: 'Педали и кнопки',
  paneSound: 'Звук',
  paneApplication: 'Приложение',
  settingsStatus: 'Состояние',
  midiConnected: 'MIDI подключён',
  midiNoConnections: 'Нет MIDI-подключений',

  interfaceSize: 'Размер интерфейса',
  uiScaleCompact: 'Компактный — 85%',
  uiScaleStandard: 'Обычный — 100%',
  uiScaleLarge: 'Крупный — 115%',

  shortcutTakenBy: ' уже назначено на «',
  shortcutTakenEnd: '»',

  soundHeading: 'Аудио',
  outputsCount: 'Выходов: ',
  configuredOutputs: 'Настроенные выходы',
  quorrelAudioActive: 'Звук идёт через Quorrel',
  quorrelAudioReady: 'Quorrel настроен',
  quorrelAudioSetup: 'Настройте Quorrel',

  snapBoundaries: 'Привязывать границы к долям',
  snapBoundariesHint: 'При перетаскивании граница блока встанет на ближайшую долю.',
  returnToPlaybackStart: 'Возвращать к месту старта',
  spaceKey: 'Пробел',

  midiTestDesktopOnly: 'Проверка MIDI-выхода доступна в настольном приложении.',

  performPreparingPedalboard: 'Подготовка начального пресета педалборда…',
  performPracticeMode: 'Отработка',
  performLyricsSize: 'Размер текста блока',
  performStartFromMain: 'Запуск с ведущего устройства',
  performRecoveryRejected: 'Параметры Qlink не восстановлены. Проверьте плагин и звук перед запуском.',
  performSettingsNotSaved: 'Настройки Qlink не сохранены: ',
  devicesNavHint: 'Процессоры и плагины',
  devicesSetupHelp: 'Как настроить',
  devicesHelpMissing: 'Если процессора нет в списке, проверьте USB-кабель и нажмите «Обновить».',
  devicesHelpVirtualPort:
    'Для плагина нужен виртуальный MIDI-порт. Создайте его в секвенсоре ALSA (например, модулем snd-virmidi) или как MIDI-порт JACK. Выберите порт здесь и на входе плагина.',
  devicesAdd: 'Добавить устройство',
  devicesNoOutputs: 'MIDI-выходы не найдены',
  devicesNewDevice: 'Новое устройство',
  devicesChoosePort: 'Выберите порт',
  devicesModel: 'Модель устройства',
  devicesHowToSwitch: 'Как переключать пресеты',
  devicesRackUnavailable: 'Стойка недоступна: переключение идёт напрямую через MIDI.',
  devicesTestPreset: 'Пресет для проверки',
  devicesTest: 'Проверить',
  devicesSending: 'Отправляю…',
  devicesCommandSent: 'Команда отправлена. Пресет переключился?',
  devicesYesChanged: 'Да, переключился',
  devicesConfirmed: 'Отлично, переключение проверено.',
  devicesNotChanged: 'Не переключился',
  devicesCheckInput: 'Проверьте MIDI-вход и канал на устройстве. Если номер отличается на 1, измените нумерацию в дополнительных настройках.',
  devicesSceneSelectCc: 'CC выбора сцены',
  devicesSave: 'Сохранить устройство',
  devicesAboutSilent: 'О пресете тишины',
  devicesSilentHelp: 'В дополнительных настройках каждого плагина укажите пресет без звука. При активности одного, остальные переключаются на пресет без звука.',
  devicesSilenceOthers: 'Глушить остальные устройства при переключении',
  devicesEnableAndChoosePort: 'Включите устройство и выберите MIDI-порт.',
  devicesPortDisconnected: 'Порт не подключён. Проверьте кабель и обновите список.',
};
