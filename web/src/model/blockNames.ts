import type { Block } from './types';

// Names the editor gave automatically; they follow the block's position,
// while a name the musician typed stays as it is.
const PLACEHOLDER = /^(?:(?:блок|block)\s+\d+|название блока|block name)?$/iu;

export function isPlaceholderBlockName(name: unknown): boolean {
  return typeof name !== 'string' || PLACEHOLDER.test(name.trim());
}

export function renumberBlockNames<T extends Pick<Block, 'name'>>(blocks: T[], word = 'Блок'): T[] {
  return blocks.map((block, i) => {
    if (!isPlaceholderBlockName(block.name)) return block;
    const name = `${word} ${i + 1}`;
    return block.name === name ? block : { ...block, name };
  });
}
