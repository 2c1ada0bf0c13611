// JSON files chosen by the musician: the system dialogs and the native file
// commands in the desktop shell, a download and a file picker in a browser.
import { RU_ONLY } from '../i18n/russianTexts';
import { isDesktopShell } from '../services/bridge';
import { JSON_FILTER, openDialog, saveDialog } from '../services/dialogs';
import { readText, saveText } from '../services/files';

export async function saveJsonFile(value: unknown, defaultName: string): Promise<string | null> {
  const text = JSON.stringify(value, null, 2);
  if (isDesktopShell) {
    const path = await saveDialog({ defaultPath: defaultName, filters: [JSON_FILTER] });
    if (path === null) return null;
    await saveText(path, text);
    return path;
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  try {
    const link = document.createElement('a');
    link.href = url;
    link.download = defaultName;
    link.click();
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
  return defaultName;
}

function readFileText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsText(file);
  });
}

function pickBrowserFile(): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'application/json,.json';
    input.style.display = 'none';
    input.addEventListener('change', () => resolve(input.files?.[0] ?? null), { once: true });
    input.addEventListener('cancel', () => resolve(null), { once: true });
    input.click();
  });
}

export async function openJsonFile(): Promise<{ fileName: string; data: unknown } | null> {
  let fileName: string;
  let text: string;
  if (isDesktopShell) {
    const path = await openDialog({ multiple: false, filters: [JSON_FILTER] });
    if (typeof path !== 'string') return null;
    fileName = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
    const read = await readText(path);
    if (read === null) return null;
    text = read;
  } else {
    const file = await pickBrowserFile();
    if (!file) return null;
    try {
      text = await readFileText(file);
    } catch {
      return null;
    }
    fileName = file.name;
  }
  try {
    return { fileName, data: JSON.parse(text) as unknown };
  } catch {
    throw new Error(RU_ONLY.notJson);
  }
}
