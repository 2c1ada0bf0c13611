import { en, ru } from '../i18n/dictionary';
import type { Block } from './types';

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const either = (a: string, b: string) => `${escape(a)}|${escape(b)}`;

// Names the editor gave automatically, in either language; they follow the
// block's position, while a name the musician typed stays as it is.
const PLACEHOLDER = new RegExp(
  `^(?:(?:${either(ru.block, en.block)})\\s+\\d+|${either(ru.blockNamePh, en.blockNamePh)})?$`,
  'iu',
);

export function isPlaceholderBlockName(name: unknown): boolean {
  return typeof name !== 'string' || PLACEHOLDER.test(name.trim());
}

/** Without a word, the normaliser's: the Russian one. */
export function renumberBlockNames<T extends Pick<Block, 'name'>>(blocks: T[], word: string = ru.block): T[] {
  return blocks.map((block, i) => {
    if (!isPlaceholderBlockName(block.name)) return block;
    const name = `${word} ${i + 1}`;
    return block.name === name ? block : { ...block, name };
  });
}
