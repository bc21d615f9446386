import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, migrateSettings, withIgnoredApp } from '../../shared/settings';
import * as welcomeRulesForTest from '../layout/welcomeRules';
import { needsOnboarding } from './onboarding';
import { VIEW_STACK_LIMIT, parseSidebarWidth, parseTheme, pushView, useView } from './view';
import { type Organization, chooseWorkspace } from './workspace';

describe('workspace choice', () => {
  const personal: Organization = { guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 } };
  const othersPersonal: Organization = { guid: 'q', name: 'Чужое', type: 'personal', owner: { id: 8 } };
  const ownerless: Organization = { guid: 'o', name: 'Без владельца', type: 'personal', owner: null };
  const team: Organization = { guid: 't', name: 'Команда (новое имя)', type: 'team', owner: { id: 9 } };
  const rows: Array<{ name: string; list: Organization[]; stored: string | null; expected: unknown }> = [
    { name: 'stored and still listed: kept with its fresh name', list: [personal, team], stored: 't', expected: { kind: 'keep', guid: 't', name: 'Команда (новое имя)' } },
    { name: 'stored and gone: the user’s personal one, naming the lost', list: [team, othersPersonal, personal], stored: 'gone', expected: { kind: 'replace', guid: 'p', name: 'Личное', lostName: 'Старое' } },
    { name: 'nothing stored: personal, nothing lost', list: [team, personal], stored: null, expected: { kind: 'replace', guid: 'p', name: 'Личное', lostName: null } },
    { name: 'another user’s personal is not the user’s; an ownerless one is', list: [othersPersonal, ownerless, team], stored: null, expected: { kind: 'replace', guid: 'o', name: 'Без владельца', lostName: null } },
    { name: 'no personal: the first', list: [team, othersPersonal], stored: null, expected: { kind: 'replace', guid: 't', name: 'Команда (новое имя)', lostName: null } },
    { name: 'empty list', list: [], stored: 't', expected: { kind: 'none' } },
  ];
  for (const row of rows) {
    it(row.name, () => expect(chooseWorkspace(row.list, row.stored, 'Старое', 7)).toEqual(row.expected));
  }
});

describe('view store', () => {
  const widths: Array<[unknown, number]> = [
    ['300', 300],
    ['100', 240],
    ['9999', 480],
    ['abc', 240],
    [null, 240],
    ['', 240],
  ];
  for (const [raw, width] of widths) it(`sidebar width ${String(raw)} reads as ${width}`, () => expect(parseSidebarWidth(raw)).toBe(width));

  it('theme defaults to system', () => {
    expect(parseTheme('dark')).toBe('dark');
    expect(parseTheme('neon')).toBe('system');
  });

  it('keeps at most 20 views, dropping the oldest', () => {
    let stack: ReturnType<typeof pushView> = [];
    for (let i = 0; i < 25; i++) stack = pushView(stack, i % 2 ? 'list' : 'settings');
    expect(stack).toHaveLength(VIEW_STACK_LIMIT);
  });

  it('pushes only a different view, goes back, and shows the list from an empty stack', () => {
    const v = useView.getState();
    v.resetForUser();
    v.setView('settings');
    v.setView('settings');
    expect(useView.getState().viewStack).toEqual(['empty']);
    useView.getState().back();
    expect(useView.getState().mainView).toBe('empty');
    useView.getState().back();
    expect(useView.getState().mainView).toBe('list');
  });

  it('selecting a recording clears the draft and the other way round', () => {
    useView.getState().selectDraft('d1');
    useView.getState().selectConference('c1');
    expect(useView.getState()).toMatchObject({ selectedConferenceId: 'c1', selectedDraftId: null, mainView: 'conference' });
    useView.getState().selectDraft('d2');
    expect(useView.getState()).toMatchObject({ selectedConferenceId: null, selectedDraftId: 'd2', mainView: 'draft' });
  });
});

describe('settings', () => {
  it('reads an older stored state field by field', () => {
    const out = migrateSettings({ language: 'en', playerVolume: 7, micEnabled: 'yes', callIgnoredApps: ['zoom', 3], recordingsPath: '/x' });
    expect(out).toMatchObject({ language: 'en', playerVolume: 1, micEnabled: true, callIgnoredApps: ['zoom'], recordingsPath: '/x' });
  });
  it('an unknown language keeps the default', () => expect(migrateSettings({ language: 'de' }).language).toBe(DEFAULT_SETTINGS.language));
  it('ignored apps stay free of duplicates', () => expect(withIgnoredApp(['zoom'], 'zoom')).toEqual(['zoom']));
});

describe('onboarding', () => {
  it('shows once per user on this computer', () => {
    expect(needsOnboarding({}, '7')).toBe(true);
    expect(needsOnboarding({ '7': 1 }, '7')).toBe(false);
    expect(needsOnboarding({ '7': 1 }, '8')).toBe(true);
    expect(needsOnboarding({ '7': 0 }, '7')).toBe(true);
    expect(needsOnboarding({}, null)).toBe(false);
  });
});

describe('first-run welcome words', () => {
  const { usableTitlePairs, usableCtaItems, rotationItems } = welcomeRulesForTest;
  it('drops malformed entries', () => {
    expect(usableTitlePairs([['каждом', 'созвоне'], ['один'], ['', 'x'], 'строка', [1, 2], ['каждой', 'встрече']])).toEqual([
      ['каждом', 'созвоне'],
      ['каждой', 'встрече'],
    ]);
    expect(usableCtaItems(['созвон', '', 3, null, 'встречу'])).toEqual(['созвон', 'встречу']);
    expect(usableCtaItems('созвон')).toEqual([]);
  });
  it('rotates over the longer list, not at all when a list has fewer than two', () => {
    expect(rotationItems(7, 5)).toBe(7);
    expect(rotationItems(1, 7)).toBe(0);
    expect(rotationItems(7, 0)).toBe(0);
  });
});
