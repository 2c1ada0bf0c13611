import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, expectTypeOf, it } from 'vitest';
import { type DictionaryKey, en, ru } from './dictionary';
import { type InlineKey, inlineEn, inlineRu } from './inlineTexts';
import { I18nProvider, useI18n } from '.';
import { plural } from './plural';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;

describe('plural', () => {
  it.each([
    ['ru', 1, 'track', '1 трек'],
    ['ru', 2, 'track', '2 трека'],
    ['ru', 5, 'track', '5 треков'],
    ['ru', 11, 'track', '11 треков'],
    ['ru', 12, 'track', '12 треков'],
    ['ru', 14, 'track', '14 треков'],
    ['ru', 21, 'track', '21 трек'],
    ['ru', 22, 'block', '22 блока'],
    ['ru', 111, 'block', '111 блоков'],
    ['ru', 112, 'block', '112 блоков'],
    ['ru', 101, 'audioTrack', '101 дорожка'],
    ['ru', 0, 'audioTrack', '0 дорожек'],
    ['en', 1, 'track', '1 track'],
    ['en', 2, 'track', '2 tracks'],
    ['en', 0, 'audioTrack', '0 tracks'],
    ['en', 21, 'block', '21 blocks'],
    // Fractions follow the same rule: neither the form of one nor of two.
    ['ru', 1.5, 'track', '1.5 треков'],
    ['ru', 2.5, 'block', '2.5 блоков'],
    ['en', 1.5, 'track', '1.5 tracks'],
  ] as const)('%s %i %s → %s', (lang, count, noun, text) => {
    expect(plural(lang, count, noun)).toBe(text);
  });
});

describe('dictionary', () => {
  it('has the same 681 keys in both languages, every text non-empty', () => {
    expect(Object.keys(en)).toHaveLength(681);
    expect(Object.keys(ru)).toEqual(Object.keys(en));
    for (const table of [en, ru]) {
      for (const [key, text] of Object.entries(table)) expect(text.trim(), key).not.toBe('');
    }
  });

  it('keeps the leading space of texts that are joined to another', () => {
    expect(en.backupPortableHint.startsWith(' ')).toBe(true);
    expect(ru.backupPortableHint.startsWith(' ')).toBe(true);
  });
});

describe('texts beside the dictionary', () => {
  it('share no key with the dictionary and have a text in each language', () => {
    expectTypeOf<Extract<InlineKey, DictionaryKey>>().toBeNever();
    expect(Object.keys(inlineEn).filter((key) => Object.hasOwn(en, key))).toEqual([]);
    expect(Object.keys(inlineRu)).toEqual(Object.keys(inlineEn));
  });

  it('are looked up by the same t, in the current language', () => {
    localStorage.setItem('lang', 'en');
    expect(renderHook(() => useI18n(), { wrapper }).result.current.t('retrySaving')).toBe('Retry saving');
    localStorage.setItem('lang', 'ru');
    expect(renderHook(() => useI18n(), { wrapper }).result.current.t('retrySaving')).toBe('Повторить сохранение');
  });

  it('leave no Russian text in the code outside the text tables', () => {
    const sources = import.meta.glob(['../**/*.{ts,tsx}', '!../**/*.test.{ts,tsx}', '!../i18n/**', '!../test/**'], {
      query: '?raw',
      import: 'default',
      eager: true,
    });
    expect(Object.keys(sources).length).toBeGreaterThan(20);
    const russian = Object.entries(sources as Record<string, string>)
      .filter(([, text]) => /\p{Script=Cyrillic}/u.test(text))
      .map(([file]) => file);
    expect(russian).toEqual([]);
  });
});

describe('I18nProvider', () => {
  it('starts in Russian with nothing stored and shows an unknown key as itself', () => {
    const { result } = renderHook(() => useI18n(), { wrapper });
    expect(result.current.lang).toBe('ru');
    expect(result.current.t('cancel')).toBe('Отмена');
    expect(result.current.t('noSuchKey' as never)).toBe('noSuchKey');
    expect(result.current.t('constructor' as never)).toBe('constructor');
    expect(result.current.plural(3, 'track')).toBe('3 трека');
  });

  it.each([
    ['en', 'en'],
    ['ru', 'ru'],
    ['', 'ru'],
    ['de', 'ru'],
  ])('reads a stored "%s" as %s', (stored, lang) => {
    localStorage.setItem('lang', stored);
    expect(renderHook(() => useI18n(), { wrapper }).result.current.lang).toBe(lang);
  });

  it('switches at once, stores the choice, and still switches when storage fails', () => {
    function Probe() {
      const { t, setLang } = useI18n();
      return <button onClick={() => setLang('en')}>{t('cancel')}</button>;
    }
    render(<Probe />, { wrapper });
    act(() => screen.getByRole('button').click());
    expect(screen.getByRole('button').textContent).toBe('Cancel');
    expect(localStorage.getItem('lang')).toBe('en');
    cleanup();

    localStorage.clear();
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    try {
      render(<Probe />, { wrapper });
      act(() => screen.getByRole('button').click());
      expect(screen.getByRole('button').textContent).toBe('Cancel');
    } finally {
      Storage.prototype.setItem = setItem;
    }
  });

  it('refuses use outside the provider', () => {
    expect(() => renderHook(() => useI18n())).toThrow('useI18n outside provider');
  });
});
