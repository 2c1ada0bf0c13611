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
};
