// The group client's messages to the musician.
export { GROUP_MESSAGES } from '../i18n/groupTexts';
