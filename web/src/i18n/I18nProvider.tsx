import { type ReactNode, useCallback, useMemo, useState } from 'react';
import { I18nContext, type I18n } from './I18nContext';
import { type Lang, storeLang, storedLang } from './lang';
import { plural } from './plural';
import { lookup } from './texts';

export function I18nProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<Lang>(storedLang);
  const setLang = useCallback((next: Lang) => {
    setLangState(next);
    storeLang(next);
  }, []);
  const value = useMemo<I18n>(
    () => ({
      lang,
      setLang,
      t: (key) => lookup(lang, key),
      plural: (count, noun) => plural(lang, count, noun),
    }),
    [lang, setLang],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}
