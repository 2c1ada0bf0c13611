import { useState } from 'react';
import { DATE_LOCALES, type TextKey, useI18n } from '../i18n';
import type { RepertoireDocument } from '../model/types';
import { BACKUP_SECTIONS, type BackupSection, type ParsedBackup, type SectionSelection } from '../persistence/backup';
import { HelpHint } from '../ui/HelpHint';
import { Icon } from '../ui/Icon';
import { fileCounts, projectCounts } from './sectionCounts';

export interface BackupFileBlockProps {
  project: RepertoireDocument;
  /** Saves a backup of the chosen sections: the path or name written, null when cancelled. */
  onExport: (selection: SectionSelection) => Promise<string | null>;
  onPickImport: () => Promise<ParsedBackup | null>;
  /** Replaces the chosen sections of the project; throws when the file cannot be applied. */
  onApplyImport: (parsed: ParsedBackup, selection: SectionSelection) => void | Promise<void>;
}

const LABELS: Record<BackupSection, TextKey> = { songs: 'partSongs', presets: 'partPresets', mods: 'partMods', pad: 'partPad' };
const ALL_ON: SectionSelection = { songs: true, presets: true, mods: true, pad: true };
type Busy = 'exporting' | 'picking' | 'applying' | null;
type Notice = { kind: 'ok' | 'error'; text: string } | null;

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function BackupFileBlock({ project, onExport, onPickImport, onApplyImport }: BackupFileBlockProps) {
  const { t, lang } = useI18n();
  const [selection, setSelection] = useState<SectionSelection>(ALL_ON);
  const [file, setFile] = useState<ParsedBackup | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [notice, setNotice] = useState<Notice>(null);

  const available = (s: BackupSection) => !file || file.available[s];
  const anyOn = BACKUP_SECTIONS.some((s) => selection[s] && available(s));
  const counts = file ? fileCounts(file) : projectCounts(project);

  async function run(kind: Exclude<Busy, null>, work: () => Promise<void>) {
    setBusy(kind);
    setNotice(null);
    try {
      await work();
    } catch (error) {
      setNotice({ kind: 'error', text: messageOf(error) });
    } finally {
      setBusy(null);
    }
  }

  const exportBackup = () =>
    run('exporting', async () => {
      if ((await onExport(selection)) !== null) setNotice({ kind: 'ok', text: t('backupCreated') });
    });
  const pick = () =>
    run('picking', async () => {
      const parsed = await onPickImport();
      if (!parsed) return;
      setFile(parsed);
      setSelection({ ...parsed.available });
    });
  const apply = () =>
    run('applying', async () => {
      await onApplyImport(file!, selection);
      setFile(null);
      setSelection(ALL_ON);
      setNotice({ kind: 'ok', text: t('backupRestored') });
    });

  const created = file?.createdAt ? new Date(file.createdAt) : null;
  const createdText =
    created && !Number.isNaN(created.getTime())
      ? new Intl.DateTimeFormat(DATE_LOCALES[lang], { dateStyle: 'medium', timeStyle: 'short' }).format(created)
      : file?.legacy
        ? t('backupLegacyFile')
        : t('backupFileReady');

  return (
    <details className="backup-file-block" open>
      <summary>
        {t('fileMethodTitle')}
        <HelpHint title={t('fileMethodTitle')}>
          <span>
            {t('backupPortable')}
            {t('backupPortableHint')}
          </span>
          {file ? <span>{t('backupReplaceWarning')}</span> : null}
        </HelpHint>
      </summary>
      <h4>{file ? t('whatToRestore') : t('whatToInclude')}</h4>
      <div className="backup-sections">
        {BACKUP_SECTIONS.map((s) => (
          <label key={s}>
            <input
              type="checkbox"
              checked={selection[s]}
              disabled={!available(s) || busy !== null}
              onChange={(e) => {
                setSelection({ ...selection, [s]: e.target.checked });
                setNotice(null);
              }}
            />
            {t(LABELS[s])} ({counts[s]})
          </label>
        ))}
      </div>
      <div className="backup-actions">
        <button type="button" className="btn" disabled={!anyOn || busy !== null || file !== null} onClick={exportBackup}>
          {busy === 'exporting' ? t('backupWorking') : t('exportBtn')}
        </button>
        {file ? (
          <div className="backup-chosen">
            <strong>{file.fileName}</strong>
            <span>{createdText}</span>
            <button
              type="button"
              className="btn"
              onClick={() => {
                setFile(null);
                setNotice(null);
              }}
            >
              {t('cancel')}
            </button>
            <button type="button" className="btn primary" disabled={!anyOn || busy !== null} onClick={apply}>
              {busy === 'applying' ? t('backupWorking') : t('backupApply')}
            </button>
          </div>
        ) : (
          <button type="button" className="btn" disabled={busy !== null} onClick={pick}>
            {busy === 'picking' ? t('backupReading') : t('importBtn')}
          </button>
        )}
      </div>
      {notice ? (
        <p className={`backup-notice ${notice.kind}`} role={notice.kind === 'ok' ? 'status' : 'alert'}>
          <Icon name={notice.kind === 'ok' ? 'confirm' : 'warning'} />
          {notice.text}
        </p>
      ) : null}
    </details>
  );
}
