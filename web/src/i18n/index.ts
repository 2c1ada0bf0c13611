export { I18nProvider } from './I18nProvider';
export { useI18n } from './useI18n';
export type { I18n } from './I18nContext';
export { lookup, type TextKey } from './texts';
export { DATE_LOCALES, type Lang } from './lang';
export { plural, type PluralNoun } from './plural';
export { RU_ONLY } from './russianTexts';
