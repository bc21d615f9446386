import { describe, expect, it } from 'vitest';
import type { CommandError } from '../../../shared/command';
import type { ReportItem } from '../rules';
import type { TemplateCategory, TemplateMeta } from '../templateData';
import {
  type CreateOffer,
  type GenerateFailure,
  buildCatalog,
  businessKey,
  createOffer,
  generateFailure,
  searchForm,
  searchTemplates,
  sectionTestId,
  showSlotsBanner,
  slotsLeft,
} from './rules';

const category = (slug: string, ui_order: number, name = slug): TemplateCategory => ({ slug, name, description: '', icon_url: null, ui_order });
const tpl = (guid: string, created_at: string | null, extra: Partial<TemplateMeta> = {}): TemplateMeta => ({
  guid,
  name: `Шаблон ${guid}`,
  description: '',
  is_active: true,
  created_at,
  ...extra,
});
const day = (d: number) => `2026-01-${String(d).padStart(2, '0')}T10:00:00`;

describe('catalogue', () => {
  const categories = [category('sales', 2, 'Продажи'), category('meeting', 1, 'Встречи'), category('hr', 3, 'Найм')];
  const bySlug = new Map<string, TemplateMeta[]>([
    ['meeting', [tpl('m3', day(3)), tpl('m1', day(1)), tpl('m-none', null), tpl('m2', day(2)), tpl('m4', day(4))]],
    ['sales', [tpl('s1', day(1)), tpl('m2', day(2))]],
    ['hr', []],
  ]);
  const mine = [tpl('own2', day(9)), tpl('own1', day(8)), tpl('s1', day(1))];
  const catalog = buildCatalog(categories, bySlug, mine);
  const ids = (list: TemplateMeta[]) => list.map((t) => t.guid);

  it('orders categories by ui_order, templates oldest first, unknown times last, own templates at the end', () => {
    expect(catalog.sections.map((s) => sectionTestId(s.id))).toEqual(['recommended', 'meeting', 'sales', 'hr', 'mine']);
    expect(ids(catalog.sections[1].templates)).toEqual(['m1', 'm2', 'm3', 'm4', 'm-none']);
    expect(ids(catalog.sections[4].templates)).toEqual(['s1', 'own1', 'own2']);
  });

  it('recommends the first three of "meeting"', () => {
    expect(ids(catalog.sections[0].templates)).toEqual(['m1', 'm2', 'm3']);
  });

  it('recommends from the first category when there is no "meeting"', () => {
    const other = buildCatalog([category('sales', 5), category('hr', 1)], new Map([['hr', [tpl('h1', day(1))]], ['sales', [tpl('s1', day(1))]]]), []);
    expect(ids(other.sections[0].templates)).toEqual(['h1']);
    expect(ids(buildCatalog([], new Map(), [tpl('o', null)]).sections[0].templates)).toEqual([]);
  });

  it('keeps a template met twice at its first place for look-ups, and lists it once for the search', () => {
    expect(catalog.places.get('m2')).toMatchObject({ section: { kind: 'category', slug: 'meeting' }, categoryName: 'Встречи' });
    expect(catalog.places.get('s1')).toMatchObject({ section: { kind: 'category', slug: 'sales' }, categoryName: 'Продажи' });
    expect(catalog.places.get('own1')?.section).toEqual({ kind: 'mine' });
    expect(ids(catalog.all)).toEqual(['m1', 'm2', 'm3', 'm4', 'm-none', 's1', 'own1', 'own2']);
    // The sales section still shows its copy of m2.
    expect(ids(catalog.sections[2].templates)).toEqual(['s1', 'm2']);
  });

  it('reads missing lists as empty', () => {
    const empty = buildCatalog(null, new Map(), undefined);
    expect(empty.sections.map((s) => sectionTestId(s.id))).toEqual(['recommended', 'mine']);
    expect(empty.all).toEqual([]);
  });
});

describe('search', () => {
  const all = [
    tpl('a', null, { name: 'Итоги встречи', description: 'Решения и задачи' }),
    tpl('b', null, { name: 'Ёмкий отчёт', description: '' }),
    tpl('c', null, { name: 'Sales call', description: 'Ещё одно ЁЖИК' }),
  ];
  const rows: Array<{ query: string; found: string[] | null }> = [
    { query: '', found: null },
    { query: '   ', found: null },
    { query: 'итоги', found: ['a'] },
    { query: '  ВСТРЕЧИ ', found: ['a'] },
    { query: 'задачи', found: ['a'] },
    { query: 'емкий', found: ['b'] },
    { query: 'ёмкий', found: ['b'] },
    { query: 'ежик', found: ['c'] },
    { query: 'еще', found: ['c'] },
    { query: 'SALES', found: ['c'] },
    { query: 'отчёт', found: ['b'] },
    { query: 'нет такого', found: [] },
  ];
  for (const row of rows) {
    it(`"${row.query}"`, () => expect(searchTemplates(all, row.query)?.map((t) => t.guid) ?? null).toEqual(row.found));
  }
  it('reads "ё" as "е" in Russian lower case', () => expect(searchForm('ЁЛКА Ёж')).toBe('елка еж'));
});

describe('slots and what the dialog offers', () => {
  const report = (guid: string, template: string, extra: Partial<ReportItem> = {}): ReportItem => ({
    guid,
    status: 'completed',
    report_template_name: template,
    report_template_guid: template,
    is_draft_test: false,
    ...extra,
  });
  const two = [report('r1', 't1'), report('r2', 't2', { status: 'failed' }), report('test', 'draft', { is_draft_test: true })];

  it('counts the reports that are not template tests, never below zero', () => {
    expect(slotsLeft(null, two)).toBeNull();
    expect(slotsLeft(5, two)).toBe(3);
    expect(slotsLeft(2, two)).toBe(0);
    expect(slotsLeft(1, two)).toBe(0);
    expect(slotsLeft(3, [])).toBe(3);
  });

  const rows: Array<{ name: string; max: number | null; reports: ReportItem[]; template: string; replacing: string | null; offer: CreateOffer; banner: boolean }> = [
    { name: 'a free slot', max: 3, reports: two, template: 't3', replacing: null, offer: { kind: 'create', left: 0 }, banner: false },
    { name: 'no maximum', max: null, reports: two, template: 't3', replacing: null, offer: { kind: 'create', left: null }, banner: false },
    { name: 'the template already has a report', max: 3, reports: two, template: 't1', replacing: null, offer: { kind: 'exists', reportGuid: 'r1' }, banner: false },
    { name: 'a failed report of the template counts as created', max: 5, reports: two, template: 't2', replacing: null, offer: { kind: 'exists', reportGuid: 'r2' }, banner: false },
    { name: 'a template test does not count as created', max: 3, reports: two, template: 'draft', replacing: null, offer: { kind: 'create', left: 0 }, banner: false },
    { name: 'no slot left', max: 2, reports: two, template: 't3', replacing: null, offer: { kind: 'full' }, banner: true },
    { name: 'no slot left but the template has its report', max: 2, reports: two, template: 't1', replacing: null, offer: { kind: 'exists', reportGuid: 'r1' }, banner: true },
    { name: 'replacing the failed report of the same template', max: 2, reports: two, template: 't2', replacing: 'r2', offer: { kind: 'create', left: 0 }, banner: false },
    { name: 'replacing a failed report with another template', max: 3, reports: two, template: 't3', replacing: 'r2', offer: { kind: 'create', left: 1 }, banner: false },
    { name: 'replacing a report already gone frees nothing', max: 2, reports: two, template: 't3', replacing: 'gone', offer: { kind: 'full' }, banner: true },
    { name: 'more reports than the plan allows', max: 1, reports: two, template: 't3', replacing: null, offer: { kind: 'full' }, banner: true },
  ];
  for (const row of rows) {
    it(row.name, () => {
      expect(createOffer(row.max, row.reports, row.template, row.replacing)).toEqual(row.offer);
      expect(showSlotsBanner(row.max, row.reports, row.replacing)).toBe(row.banner);
    });
  }
});

describe('a failed report_generate', () => {
  const http = (status: string, body: string): CommandError => ({
    kind: 'Api',
    code: 'api.http_error',
    params: { status, body },
    message: `Api: ${status}`,
  });
  const rows: Array<{ name: string; error: CommandError; meaning: GenerateFailure }> = [
    { name: 'the feature missing, mapped', error: { kind: 'Api', code: 'subscription.feature_not_available', params: {}, message: '' }, meaning: 'paywall' },
    { name: 'the feature missing, by its business key', error: http('403', '{"detail":[{"key":"feature_not_available","msg":"no"}]}'), meaning: 'paywall' },
    { name: 'rate limited', error: { kind: 'RateLimited', code: 'network.rate_limited', params: { retry_after: '30' }, message: '' }, meaning: 'rate_limited' },
    { name: '404', error: http('404', '{"detail":[{"key":"item_not_found"}]}'), meaning: 'not_found' },
    { name: '403', error: http('403', '{"detail":"processing"}'), meaning: 'processing' },
    { name: 'a body mentioning duplicate', error: http('409', '{"detail":[{"key":"duplicate_report","msg":"Report already exists (duplicate)"}]}'), meaning: 'duplicate' },
    { name: 'a 400 mentioning duplicate', error: http('400', 'Duplicate'), meaning: 'duplicate' },
    { name: '400', error: http('400', '{"detail":"bad values"}'), meaning: 'bad_input' },
    { name: '500', error: http('500', ''), meaning: 'failed' },
    { name: 'network', error: { kind: 'Network', code: 'network.timeout', params: {}, message: '' }, meaning: 'failed' },
    { name: 'a page-side failure without parameters', error: { kind: 'Internal', code: 'generic', params: undefined as unknown as Record<string, string>, message: 'x' }, meaning: 'failed' },
  ];
  for (const row of rows) {
    it(row.name, () => expect(generateFailure(row.error)).toBe(row.meaning));
  }

  it('reads the business key of the first detail item that has one', () => {
    expect(businessKey('{"detail":[{"msg":"x"},{"key":"a"},{"key":"b"}]}')).toBe('a');
    expect(businessKey('{"detail":{"key":"a"}}')).toBeNull();
    expect(businessKey('not json')).toBeNull();
    expect(businessKey('null')).toBeNull();
    expect(businessKey(undefined)).toBeNull();
  });
});
