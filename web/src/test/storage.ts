// Local storage that refuses writes, as a full or disabled store does.
import { afterEach } from 'vitest';

const realSetItem = Storage.prototype.setItem;
const realGetItem = Storage.prototype.getItem;

export function failWrites(match: (key: string) => boolean = () => true): void {
  Storage.prototype.setItem = function (this: Storage, key: string, value: string) {
    if (match(key)) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    realSetItem.call(this, key, value);
  };
}

export function failReads(): void {
  Storage.prototype.getItem = () => {
    throw new DOMException('The operation is insecure.', 'SecurityError');
  };
}

export function restoreStorage(): void {
  Storage.prototype.setItem = realSetItem;
  Storage.prototype.getItem = realGetItem;
}

afterEach(restoreStorage);
