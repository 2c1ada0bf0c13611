// The form that connects an S3-compatible bucket with the musician's own
// keys. The keys live only in the section's form state: nothing here keeps,
// fills in or remembers them, and a successful save closes the form.
import { useId } from 'react';
import type { S3Form } from '../cloud/client';
import { S3_PRESETS, type StorageSection } from '../cloud/storage';
import { CLOUD_TEXTS } from '../i18n/cloudTexts';

const FIELDS: { field: keyof S3Form; label: string; type: 'url' | 'text' | 'password'; placeholder?: string }[] = [
  { field: 'endpoint', label: CLOUD_TEXTS.endpointLabel, type: 'url', placeholder: CLOUD_TEXTS.endpointPlaceholder },
  { field: 'region', label: CLOUD_TEXTS.regionLabel, type: 'text' },
  { field: 'bucket', label: CLOUD_TEXTS.bucketLabel, type: 'text' },
  { field: 'accessKey', label: CLOUD_TEXTS.accessKeyLabel, type: 'text' },
  { field: 'secretKey', label: CLOUD_TEXTS.secretKeyLabel, type: 'password' },
];

export function S3AccountForm({ storage, form, busy }: { storage: StorageSection; form: S3Form; busy: boolean }) {
  const hintId = useId();
  return (
    <form
      className="s3-form"
      aria-label={storage.s3Button.label}
      aria-describedby={hintId}
      onSubmit={(e) => {
        e.preventDefault();
        void storage.saveS3();
      }}
    >
      <div className="s3-presets">
        {S3_PRESETS.map((preset) => (
          <button key={preset.label} type="button" className="btn" disabled={busy} onClick={() => storage.applyPreset(preset)}>
            {preset.label}
          </button>
        ))}
      </div>
      {FIELDS.map(({ field, label, type, placeholder }) => (
        <label key={field} className="s3-field">
          <span>{label}</span>
          <input
            type={type}
            value={form[field]}
            placeholder={placeholder}
            required
            disabled={busy}
            autoComplete="off"
            autoCapitalize="off"
            spellCheck={false}
            onChange={(e) => storage.setFormField(field, e.target.value)}
          />
        </label>
      ))}
      <p id={hintId} className="storage-hint">
        {CLOUD_TEXTS.corsHint}
      </p>
      <div className="s3-form-buttons">
        <button type="button" className="btn" disabled={busy} onClick={() => storage.closeS3Form()}>
          {CLOUD_TEXTS.cancel}
        </button>
        <button type="submit" className="btn primary" disabled={storage.locked}>
          {busy ? CLOUD_TEXTS.checkingAccess : CLOUD_TEXTS.checkAndConnect}
        </button>
      </div>
    </form>
  );
}
