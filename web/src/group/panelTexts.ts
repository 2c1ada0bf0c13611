// The group panel's texts in both languages.
export { PANEL_TEXTS, type PanelText } from '../i18n/groupTexts';
