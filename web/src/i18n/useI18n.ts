import { useContext } from 'react';
import { I18nContext, type I18n } from './I18nContext';

export function useI18n(): I18n {
  const i18n = useContext(I18nContext);
  if (!i18n) throw new Error('useI18n outside provider');
  return i18n;
}
