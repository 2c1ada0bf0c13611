// A page for the browser tests: the real frame (error page, texts,
// confirmations, notices) with buttons that trigger what the views of the
// program will trigger. It is built by the test itself, never shipped.
import { useEffect, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { ConfirmationProvider, useConfirmation } from '../../confirm';
import { I18nProvider, useI18n } from '../../i18n';
import { ErrorPage } from '../../ui/ErrorPage';
import { showToast } from '../../ui/toast';
import { ToastHost } from '../../ui/ToastHost';
import { beginWork, endWork } from '../../ui/work';
import { WorkIndicator } from '../../ui/WorkIndicator';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

function Broken(): never {
  throw new Error('the view could not be drawn');
}

function Controls() {
  const confirm = useConfirmation();
  const { t, setLang } = useI18n();
  const [answers, setAnswers] = useState<string[]>([]);
  const [broken, setBroken] = useState(false);
  const [keys, setKeys] = useState(0);
  const [globalKeys, setGlobalKeys] = useState(0);
  // The test ends the work when it has looked at the indicator: a loaded
  // machine may take longer to look than any fixed duration.
  const work = useRef<number | null>(null);
  // Stands in for the views' global shortcuts, which listen on the window.
  useEffect(() => {
    const count = () => setGlobalKeys((k) => k + 1);
    window.addEventListener('keydown', count);
    return () => window.removeEventListener('keydown', count);
  }, []);
  const ask = (title: string) => confirm({ title, name: title + ' name' }).then((a) => setAnswers((list) => [...list, `${title}:${a}`]));
  return (
    <div onKeyDown={() => setKeys((k) => k + 1)}>
      <button onClick={() => showToast('Сохранено')}>toast</button>
      <button onClick={() => (work.current = beginWork('Декодируем'))}>work</button>
      <button onClick={() => work.current !== null && endWork(work.current)}>end work</button>
      <button onClick={() => {
        void ask('first');
        void ask('second');
      }}>confirm twice</button>
      <button onClick={() => setLang('en')}>english</button>
      <button onClick={() => setBroken(true)}>crash</button>
      <output data-testid="answers">{answers.join(',')}</output>
      <output data-testid="keys">{keys}</output>
      <output data-testid="global-keys">{globalKeys}</output>
      <span>{t('cancel')}</span>
      {broken ? <Broken /> : null}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <ErrorPage>
    <I18nProvider>
      <ConfirmationProvider>
        <Controls />
        <WorkIndicator />
        <ToastHost />
      </ConfirmationProvider>
    </I18nProvider>
  </ErrorPage>,
);
